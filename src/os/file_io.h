// Small file primitives for the program's own files and the few files it
// reads beside them (ignore list, version text): reads that never block and
// never take more than a stated size, replacement that a crash or a link at
// the name cannot turn into damage, and a lock that keeps two runs apart.
//
// The shared parts are file_io.cpp; the system's side is file_io-unix.cpp
// or file_io-win32.cpp. The descriptors handed out are the C library's
// (on Windows each holds a handle).
#pragma once

#include "os/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace file_io {

inline constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// Whether the last component of a name may be a link that is followed.
// The program's bookkeeping in the root is never reached through one; the
// user's own files (the ignore list in the home folder) may be.
enum class Links { follow, refuse };

// Why a file could not be used.
enum class ReadFailure {
  none,
  missing,      // nothing at the name
  not_regular,  // a folder, a pipe, a device, a socket (or a link, when refused)
  too_large,    // more bytes than the bound allows
  unreadable,   // the system refused to open or read it
};

// An open regular file and its size when opened, or why there is none.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  ReadFailure failure = ReadFailure::none;
  int error = 0;  // the errno behind `missing` and `unreadable`
  bool ok() const { return failure == ReadFailure::none; }
};

// Opens `path` for reading without ever waiting (a pipe at the name does
// not stall the open) and only when it is a regular file.
OpenedFile open_regular(const std::filesystem::path& path, Links links);

// Reads the rest of an open file into `out`, at most `max_bytes` of it;
// `size_hint` (the size when opened) saves reallocations. A file that
// holds more than the bound, or grows past it while read, is `too_large`.
ReadFailure read_bounded(int fd, std::uint64_t size_hint, std::uint64_t max_bytes, std::string& out,
                         int* error = nullptr);

// Moves an open file's position back to its start (for read_bounded after
// reads at offsets, which move it on some systems); false when refused.
bool seek_to_start(int fd);

// Reads up to `size` bytes at `offset` of an open file: how many it got
// (0 at the end), or -1 with errno set.
long long read_at(int fd, void* buf, std::size_t size, std::uint64_t offset);

// What the program compares of a file's status: its identity (device or
// volume, and file number), size, modification time and names.
struct OpenStatus {
  bool regular = false;
  bool folder = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t links = 0;
};
// Of an open file; no value when the system cannot tell.
std::optional<OpenStatus> status_of(int fd);
// Of the file at `path`, links followed; no value when it cannot be had.
std::optional<OpenStatus> status_of_path(const std::filesystem::path& path);

// Opens the existing entry at `path` without following a link there and
// without waiting on a pipe; no descriptor on failure (errno set).
enum class Access { read, read_write };
UniqueFd open_existing(const std::filesystem::path& path, Access access);
// The same for the entry `name` of the open folder `dir`.
UniqueFd open_existing_in(int dir, std::string_view name, Access access);

// A whole file read by the two steps above.
struct FileText {
  std::optional<std::string> content;  // no value: the file cannot be used
  ReadFailure failure = ReadFailure::none;
  int error = 0;
};
FileText read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes, Links links);

// "{path} is not a regular file" and the like, for messages.
std::string describe_failure(const FileText& read, const std::filesystem::path& path);

// Replaces the file at `target` by what `fill` writes into the descriptor
// of a fresh temporary file in the same folder, made exclusively at the
// name `temp` or, while that is taken, at the first free of
// "{temp}.1", "{temp}.2" ... (whatever holds a taken name, such as a user's
// file, a link or the leftover of a save cut short, is left as it is and
// never written through). It is flushed to disk, renamed over `target` and
// the folder flushed, so readers and a power loss see the whole old or the
// whole new file. A link or a second name at `target` is thereby replaced,
// and whatever it led to stays untouched. Throws OsError after removing
// the temporary file it made; `target` is then as it was.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                  const std::function<void(int fd)>& fill);
// The same in the open folder `dir`, for callers that reached it without
// following links; only the last names of `target` and `temp` are used
// there, the whole paths name them in errors.
void replace_file_in(int dir, const std::filesystem::path& target, const std::filesystem::path& temp,
                     const std::function<void(int fd)>& fill);
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view content);

// A new file of ours in the open folder `dir`, holding what `fill` wrote
// and flushed to disk before it gets its name: `base` or, while that is
// taken, the first free of the names temp_name_candidate makes of it
// (whatever holds a taken name is left as it is). Where the system can
// make a file without a name, a process killed meanwhile leaves nothing
// behind; elsewhere a file cut short may stay at the name. The folder is
// flushed, so the name lasts too. The file stays open for writing more.
// Throws OsError naming `shown` after removing what it made.
struct NewFile {
  UniqueFd fd;
  std::string name;     // the name it got in `dir`
  OpenStatus status{};  // its identity, for remove_own_in
};
NewFile create_file_in(int dir, const std::filesystem::path& shown, const std::function<void(int fd)>& fill);

// Puts the data written to an open file on disk (not necessarily its
// times). Throws OsError naming `path`.
void flush_data(int fd, const std::filesystem::path& path);

// Cuts an open file back to `size` bytes and flushes it. Best effort.
void cut_back(int fd, std::uint64_t size);

// Removes the entry `name` of the open folder `dir` while it is still the
// file `made` (same device or volume and file number); whatever else has
// taken the name stays. Best effort.
void remove_own_in(int dir, std::string_view name, const OpenStatus& made);

// The name a temporary file is tried at the `attempt`-th time (from 0):
// `base`, then "{base}.{attempt}". Beyond MAX_TEMP_NAME_ATTEMPTS taken
// names the save gives up (EEXIST).
inline constexpr int MAX_TEMP_NAME_ATTEMPTS = 1000;
std::string temp_name_candidate(std::string_view base, int attempt);
// True for `base`, the names temp_name_candidate makes of it and those
// save_temp_name makes of it.
bool is_temp_name_of(std::string_view name, std::string_view base);

// The name replace_file gives the new file before it is renamed over the
// target, the `attempt`-th time (from 0): "{base}.{pid}-{attempt}", with
// this process's number. A save killed between the two steps leaves a file
// at such a name; the number tells a later run that its maker is gone.
std::string save_temp_name(std::string_view base, int attempt);
// The process number in a name save_temp_name makes of `base`; none for
// any other name.
std::optional<unsigned long> save_temp_maker(std::string_view name, std::string_view base);
// Run before a process's first save in a folder (first_save_at): the
// regular files (one name only) that saves of processes now gone left
// at save_temp_name's names in the open folder `dir` go. Nothing else is
// touched. Best effort. `base` is the last name of the save's `temp`.
void remove_left_save_temps(int dir, std::string_view base);
// True the first time a process asks about `temp` (a folder and a base
// name), so that the sweep above runs once there, before the first save.
bool first_save_at(const std::filesystem::path& temp);

// Writes all of `data` at `offset` of an open file, advancing `offset`.
// Throws OsError naming `path`.
void write_all_at(int fd, std::string_view data, std::int64_t& offset, const std::filesystem::path& path);

// Writes all of `data` at the descriptor's position (its end, for a file
// opened to append). Throws OsError naming `path`.
void write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Appends `line` (a whole line, its line end included) to the regular file
// `name` in the open folder `dir`, creating it when absent. Refused with
// OsError, writing nothing: a link at the name (ELOOP), anything but a
// regular file (EINVAL), a file with a second name elsewhere (EMLINK),
// whose writes could land outside the folder. A file that does not end in
// a line end (a line cut short by an earlier crash) first gets one, so the
// new line stands on its own. With `Flush::now` the line is on disk before
// the call returns. A failed or short write is cut back to the file's
// earlier end, so the file never ends in part of a line. `shown` names it
// in errors.
enum class Flush { now, later };
void append_line(int dir, std::string_view name, std::string_view line, const std::filesystem::path& shown,
                 Flush flush = Flush::now);
// Puts what was written to the file `name` of the open folder `dir` on
// disk. Best effort.
void flush_file_in(int dir, std::string_view name);

// Makes the entries of the folder open at `dir` (a rename or a new name in
// it) durable. Best effort: some file systems cannot flush a folder, and
// the change has happened either way.
void flush_folder(int dir);

// Removes the file (never a folder) at `path`; nothing there is no
// failure. Throws OsError.
void remove_file(const std::filesystem::path& path);

// True when this process may create and rename entries in `folder`.
bool may_write_in(const std::filesystem::path& folder);

// An exclusive lock on a folder, taken without waiting and held for the
// life of the object. Advisory: it keeps apart the runs of this program.
class FolderLock {
 public:
  enum class Status {
    held,
    busy,         // another process holds it
    unavailable,  // the folder cannot be opened or locked here; nothing to keep apart
  };
  explicit FolderLock(const std::filesystem::path& folder);
  Status status() const { return status_; }

 private:
  UniqueFd fd_;
  std::shared_ptr<void> system_lock_;  // where the lock is an object of its own (Windows)
  Status status_ = Status::unavailable;
};

}  // namespace file_io
