#include "quarantine/restore_os.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "quarantine/mover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace restore_os {

namespace {

// The folder that holds the last component of `rel`, below `base`.
UniqueFd open_parent(int base, std::string_view rel) { return beneath::open_dir(base, beneath::split_last(rel).first); }

std::string last_name(std::string_view rel) { return std::string(beneath::split_last(rel).second); }

// The status of the entry itself; no value when nothing is there (or the
// way there is not a plain folder).
std::optional<struct stat> entry_status(int base, std::string_view rel, const fs::path& shown) {
  try {
    UniqueFd parent = open_parent(base, rel);
    return beneath::entry_status(parent.get(), last_name(rel), shown);
  } catch (const OsError& e) {
    if (beneath::leads_nowhere(e.code())) return std::nullopt;
    throw;
  }
}

// A regular file opened for reading: never a link, never blocking on a pipe.
UniqueFd open_regular(int base, std::string_view rel, const fs::path& shown) {
  UniqueFd parent = open_parent(base, rel);
  UniqueFd fd(
      ::openat(parent.get(), last_name(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) throw last_os_error(shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw last_os_error(shown);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, shown);
  return fd;
}

bool read_fully(int fd, char* buf, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::read(fd, buf + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

bool same_bytes(int a, int b) {
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  for (;;) {
    std::size_t got_a = 0, got_b = 0;
    if (!read_fully(a, buf_a.data(), buf_a.size(), &got_a) || !read_fully(b, buf_b.data(), buf_b.size(), &got_b))
      return false;
    if (got_a != got_b || std::memcmp(buf_a.data(), buf_b.data(), got_a) != 0) return false;
    if (got_a == 0) return true;
  }
}

std::optional<std::string> link_target(int base, std::string_view rel) {
  UniqueFd parent = open_parent(base, rel);
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(parent.get(), last_name(rel).c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

bool entry_exists(int base, std::string_view rel, const fs::path& shown) {
  return entry_status(base, rel, shown).has_value();
}

// True when the two entries hold the same thing: files with the same
// bytes, links with the same target, or pipes, sockets or devices of the
// same kind. What cannot be read counts as different.
bool same_content(int base_a, std::string_view rel_a, const fs::path& shown_a, int base_b, std::string_view rel_b,
                  const fs::path& shown_b) {
  try {
    const std::optional<struct stat> a = entry_status(base_a, rel_a, shown_a);
    const std::optional<struct stat> b = entry_status(base_b, rel_b, shown_b);
    if (!a || !b || (a->st_mode & S_IFMT) != (b->st_mode & S_IFMT)) return false;
    if (S_ISREG(a->st_mode)) {
      if (a->st_size != b->st_size) return false;
      UniqueFd fa = open_regular(base_a, rel_a, shown_a);
      UniqueFd fb = open_regular(base_b, rel_b, shown_b);
      return same_bytes(fa.get(), fb.get());
    }
    if (S_ISLNK(a->st_mode)) return link_target(base_a, rel_a) == link_target(base_b, rel_b);
    if (S_ISDIR(a->st_mode)) return false;
    return a->st_rdev == b->st_rdev;
  } catch (const OsError&) {
    return false;
  }
}

std::optional<std::string> read_log(int dups, const fs::path& shown) {
  UniqueFd fd(::openat(dups, std::string(MOVE_LOG_FILENAME).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error(shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw last_os_error(shown);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, shown);
  if (st.st_nlink > 1) throw os_error(EMLINK, shown);
  if (static_cast<std::uint64_t>(st.st_size) > MAX_LOG_BYTES) throw os_error(EFBIG, shown);
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  if (!read_fully(fd.get(), content.data(), content.size(), &got)) throw last_os_error(shown);
  content.resize(got);
  return content;
}

// Removes every empty folder below the folder open at `fd` (that folder
// itself stays), deepest first. A folder that is not empty, or that cannot
// be looked into, stays.
void remove_empty_folders(int fd) {
  std::vector<std::string> subfolders;
  {
    UniqueFd dup_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup_fd.ok()) return;
    DIR* dir = ::fdopendir(dup_fd.get());
    if (!dir) return;
    dup_fd.release();  // closedir closes it now
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (e->d_type == DT_DIR ||
          (e->d_type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
        subfolders.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : subfolders) {
    UniqueFd sub;
    try {
      sub = beneath::open_child_dir(fd, name);
    } catch (const OsError&) {
      continue;
    }
    remove_empty_folders(sub.get());
    sub.reset();
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // fails, as it should, when not empty
  }
}

}  // namespace restore_os
