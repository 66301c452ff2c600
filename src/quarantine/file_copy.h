// The pieces of a faithful copy of one file onto another file system:
// temporary names of our own, contents with their holes, owner, mode,
// times and extended attributes, and a write lease that tells whether any
// other program has the file open.
#pragma once

#include "os/unique_fd.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace file_copy {

// A fresh temporary name of this program: ".tovrin-part-{pid}-{n}". In the
// quarantine folder's top level no other entry ever gets such a name.
std::string temp_name();
// True for names of that pattern only.
bool is_temp_name(std::string_view name);
// True when the process that made the temporary name `name` (of that
// pattern) may still be at work: it exists, here or as another user's.
bool temp_maker_alive(std::string_view name);

// Creates a new regular file at a fresh temporary name in the folder `dir`
// (never through a link); `name` receives the name. `where` names the
// folder in errors.
UniqueFd create_temp_file(int dir, std::string& name, const std::filesystem::path& where);

// Copies the first `size` bytes of `in` to `out`, leaving holes where the
// source has them; `out` ends `size` bytes long. Stops early when the
// source got shorter (the caller's checks then notice).
void copy_contents(int in, int out, off_t size, const std::filesystem::path& src, const std::filesystem::path& dst);

// Owner and group (the owner only as root; set-user/group-ID bits dropped
// when the owner or group could not be kept), extended attributes where
// the file system takes them, permission bits and timestamps of `st` onto
// `out`. `in` is the source, for its extended attributes.
void copy_attributes(int in, int out, const struct stat& st, const std::filesystem::path& dst);

// The same for a link made at `name` in `dir`: owner as root, timestamps.
void copy_link_attributes(int dir, const std::string& name, const struct stat& st, const std::filesystem::path& dst);

// A write lease on an open file: granted only while no other descriptor
// of the file is open anywhere, and broken (reported by `broken`) as soon
// as someone opens it. SIGIO, the lease's notice, is ignored while it is
// held, so a break never ends the process.
class WriteLease {
 public:
  // Throws OsError EBUSY when another program has the file open. Where
  // leases are not offered (some file systems, a file of another user
  // without the right to lease it) nothing is held and `held` is false.
  WriteLease(int fd, const std::filesystem::path& path);
  ~WriteLease();
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;

  bool held() const { return held_; }
  // True when somebody opened (or truncated) the file since the lease was taken.
  bool broken() const;

 private:
  int fd_;
  bool held_ = false;
  struct sigaction old_action_ {};
};

// The error of a file that another program holds open or changed meanwhile.
OsError busy_error(std::string_view why, const std::filesystem::path& path);

}  // namespace file_copy
