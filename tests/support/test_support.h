// Small helpers shared by the tests: temporary folders, file contents,
// captured console output and child processes. What talks to the system
// is test_support-unix.cpp or test_support-win32.cpp.
#pragma once

#include "os/file_change.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"

namespace testsupport {

// True where the tests can stage the POSIX situations of a hostile tree:
// pipes and devices in a folder, symbolic links made without privileges,
// permissions that bind another user, processes forked mid-test, mount
// namespaces. Windows has none of these in that form.
inline constexpr bool POSIX = std::filesystem::path::preferred_separator == '/';

// Skips the rest of a test that stages such a situation, saying why.
#define TOVRIN_SKIP_UNLESS_POSIX(why) \
  if (!testsupport::POSIX) GTEST_SKIP() << "POSIX only: " << (why)

// The SHA-256 of `bytes` in lower-case hex, from the system's own library
// (OpenSSL, CNG) in one call: a reference for the program's streamed digest.
std::string reference_sha256(std::string_view bytes);

// True when the tests run with the superuser's rights (never on Windows).
bool is_superuser();

// Makes the user nobody the owner of `path`. POSIX only (std::logic_error
// elsewhere).
void give_to_nobody(const std::filesystem::path& path);

// The longest path the system's plain calls take (PATH_MAX, MAX_PATH).
inline constexpr std::size_t SYSTEM_PATH_LIMIT = POSIX ? 4096 : 260;

// Makes `depth` nested folders named `name` under `base` and a file
// "f.txt" holding "x" in each, though the full paths exceed the system's
// limit. Returns the relative paths of the files, top first.
std::vector<std::string> make_deep_chain(const std::filesystem::path& base, int depth, const std::string& name);

// Makes the folders `folders` nested under `base` and an empty file
// `file` in the last, and tells whether `rel` (components joined by '/')
// names an entry below `base`, though the full paths exceed the system's
// limit.
void make_deep_file(const std::filesystem::path& base, const std::vector<std::string>& folders,
                    const std::string& file);
bool exists_deep(const std::filesystem::path& base, const std::string& rel);

// The names in the folder `dir`, in the order the system lists them,
// whatever the length of its path.
std::vector<std::string> names_in_listing_order(const std::filesystem::path& dir);

// A listening-socket entry (POSIX only, std::logic_error elsewhere).
void make_socket(const std::filesystem::path& path);

// True when the system lets this process set up an io_uring ring.
bool system_allows_io_uring();

// From now on, in this process and the threads and children it starts,
// the system refuses io_uring (as a container's seccomp filter does);
// false when the filter could not be set (not Linux, no seccomp).
bool refuse_io_uring();

// A character or block device node; false when the system refuses (not
// root, or no such nodes).
enum class DeviceKind { character, block };
bool make_device(const std::filesystem::path& path, DeviceKind kind);

// True when the entry at `path` (not followed) is a device node.
bool is_device(const std::filesystem::path& path, DeviceKind kind);

// Mounts a file system of `type` (proc, sysfs, tmpfs...) at `folder`, with
// mount `options` ("size=64k") when given; false when the system refuses.
// Inside run_in_mount_namespace only.
bool mount_file_system(const std::string& type, const std::filesystem::path& folder, const std::string& options = {});

// Runs `body` while descriptors run short: every free slot below the
// highest descriptor in use is taken, the limit allows three more, and a
// thread keeps taking the last free one. The body's result, or 70 when
// the limit cannot be set. POSIX only (std::logic_error elsewhere); call
// it in run_in_child.
int run_short_of_descriptors(const std::function<int()>& body);

// The bytes the file at `path` takes on disk (holes take none). POSIX
// only (std::logic_error elsewhere), as are the three below.
std::uint64_t allocated_bytes(const std::filesystem::path& path);

// Sets the extended attribute `name`; false when the file system has none.
bool set_xattr(const std::filesystem::path& path, const std::string& name, const std::string& value);
// The extended attribute's value; no value when there is none.
std::optional<std::string> get_xattr(const std::filesystem::path& path, const std::string& name);

// The owning user and group numbers of the entry at `path` (followed).
std::pair<unsigned, unsigned> owner_of(const std::filesystem::path& path);

// Mounts the entry at `source` over `target` (a bind mount); false when
// the system refuses. Inside run_in_mount_namespace only.
bool bind_mount(const std::filesystem::path& source, const std::filesystem::path& target);

// From now on this process may write no file beyond `bytes` (a write
// across the bound is cut short, the next one fails), as on a full disk;
// false when the limit cannot be set. Call it in run_in_child. POSIX only
// (std::logic_error elsewhere).
bool limit_file_size(std::uint64_t bytes);

// A named pipe (FIFO) at `path`; std::logic_error where there are none.
void make_fifo(const std::filesystem::path& path);

// A write lease on the file at `path`, held the way a file server holds
// one for its client: while it is held, other non-blocking opens of the
// file fail with EAGAIN and blocking ones wait. Nothing is held where the
// system offers no leases (`held` false); SIGIO, the notice of a break,
// is ignored meanwhile.
class WriteLeaseHolder {
 public:
  explicit WriteLeaseHolder(const std::filesystem::path& path);
  ~WriteLeaseHolder();
  WriteLeaseHolder(const WriteLeaseHolder&) = delete;
  WriteLeaseHolder& operator=(const WriteLeaseHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The modification time of the entry at `path` itself (a link is not
// followed), in nanoseconds since 1970, and setting it.
std::int64_t mtime_ns(const std::filesystem::path& path);
void set_mtime_ns(const std::filesystem::path& path, std::int64_t ns);

// The file number and status-change time of the file at `path` as the scan
// records them (not known where the scan does not record them).
FileChange change_of_file(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Keeps the file at `path` open with no sharing while the object lives,
// so that every other open of it fails: how a file is unreadable on
// Windows (held by another program) whoever the user is. Windows only
// (std::logic_error elsewhere, where a dangling link or permissions do it).
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const std::filesystem::path& path);
  ~ExclusiveHold();
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  void* handle_ = nullptr;
};

// Opens the existing file at `path` as the C library's descriptor, the
// kind the program's file primitives take: -1 when it cannot.
// `reading_without_waiting` gives up at once where another program's hold
// on the file would make the open wait (a lease on Linux).
enum class OpenFor { reading, reading_without_waiting, writing, appending };
int open_fd(const std::filesystem::path& path, OpenFor purpose);

// `path` in the form the system takes as it is: the extended-length form
// on Windows (no length limit, names with trailing dots or blanks kept),
// `path` itself elsewhere.
std::filesystem::path exact_path(const std::filesystem::path& path);

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// `lf_text` with every line end in the platform's form, as the program
// writes its text files.
std::string with_line_ends(std::string_view lf_text);

// Installs a console that keeps what the code under test prints in a
// string, `width` columns wide and styled or plain, for the lifetime of the
// object; the previous console comes back afterwards.
class CapturedConsole {
 public:
  explicit CapturedConsole(bool styled = false, int width = 80);
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  const std::string& text() const { return text_; }
  // Forgets what was captured; only while nothing else writes.
  void clear() { text_.clear(); }

 private:
  std::string text_;
  std::unique_ptr<Console> previous_;
};

// Runs `body` in a child process as the unprivileged user nobody, so that
// permissions apply (the tests run as root), and returns the child's exit
// status: the body's result, 90 when the privileges could not be dropped,
// 91 when the body threw, 92 when the child did not exit normally. POSIX
// only (std::logic_error elsewhere), as is command_as_nobody.
int run_as_nobody(const std::function<int()>& body);

// The command line that runs `command` (a program and its arguments) as
// the user nobody, through setpriv, for tests that start a program.
std::vector<std::string> command_as_nobody(const std::vector<std::string>& command);

// Runs `body` in a child process stopped after `timeout_s` seconds, its
// address space bounded to 4 GiB (but not under a sanitizer, which
// reserves more), so that code that would block or read without end fails
// the test instead of stopping it; returns its exit status like
// run_as_nobody. A body that uses EXPECT
// macros returns testing::Test::HasFailure() so the failure counts.
// Without fork (Windows) the body runs in this process, unbounded.
int run_in_child(const std::function<int()>& body, unsigned timeout_s = 120);

// The same in a child process with a private mount namespace (mounts
// made there vanish with it), stopped after `timeout_s` seconds, and
// returns the child's exit status like run_as_nobody, or
// NO_MOUNT_NAMESPACE when the system does not allow one (not root, no
// namespaces, not Linux). A body that uses EXPECT macros returns
// testing::Test::HasFailure() so the failure reaches the parent. With
// `or_user_namespace`, a user without the right to mount gets a user
// namespace of its own for it where the system allows one: the body may
// mount, and the programs it starts still run with that user's rights.
inline constexpr int NO_MOUNT_NAMESPACE = 77;
int run_in_mount_namespace(const std::function<int()>& body, unsigned timeout_s = 120, bool or_user_namespace = false);

}  // namespace testsupport
