/*
 * Looks at, reads and removes entries below open folder descriptors through POSIX calls, for a
 * restore that puts quarantined files back. A relative path is split at its last component: the
 * folder before it is opened through beneath, and the last name is then used against that
 * descriptor, so a link there is not followed. Nothing is kept between calls, and a descriptor
 * closes with its UniqueFd unless it is returned.
 */
#include "quarantine/restore_os.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/folder_reader.h"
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
    // Any other error goes up to the caller, so that a failed look is not taken for an absent
    // entry.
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
  // The kind is tested on the open descriptor, not on the name, so the file tested is the one
  // returned even if the name is swapped meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw last_os_error(shown);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, shown);
  return fd;
}

// Repeats because read may give fewer bytes than asked. True with *got below size means the file
// ended early; on false, errno is as read left it.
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

// The kind of a status's entry.
EntryKind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryKind::folder;
    case S_IFLNK:
      return EntryKind::link;
    case S_IFIFO:
      return EntryKind::pipe;
    case S_IFSOCK:
      return EntryKind::socket;
    case S_IFCHR:
      return EntryKind::char_device;
    case S_IFBLK:
      return EntryKind::block_device;
    default:
      return EntryKind::file;
  }
}

}  // namespace

std::optional<EntryFacts> entry_facts(int base, std::string_view rel, const fs::path& shown) {
  const std::optional<struct stat> st = entry_status(base, rel, shown);
  if (!st) return std::nullopt;
  return EntryFacts{kind_of(st->st_mode), static_cast<std::uint64_t>(st->st_size),
                    static_cast<std::uint64_t>(st->st_rdev)};
}

UniqueFd open_file(int base, std::string_view rel, const fs::path& shown) { return open_regular(base, rel, shown); }

std::optional<std::string> link_target(int base, std::string_view rel, const fs::path&) {
  UniqueFd parent = open_parent(base, rel);
  std::string target(4096, '\0');
  // readlinkat writes no terminating null, so its count sets the length: a target of 12 bytes
  // leaves a string of 12.
  const ssize_t n = ::readlinkat(parent.get(), last_name(rel).c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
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
  // Restore::run appends to this log later, and a second hard link would carry those lines into a
  // file known by another name; it answers EMLINK by stopping.
  if (st.st_nlink > 1) throw os_error(EMLINK, shown);
  if (static_cast<std::uint64_t>(st.st_size) > MAX_LOG_BYTES) throw os_error(EFBIG, shown);
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  if (!read_fully(fd.get(), content.data(), content.size(), &got)) throw last_os_error(shown);
  // Shorter than st_size when the file shrank after fstat; bytes added since are not read.
  content.resize(got);
  return content;
}

std::vector<std::string> subfolders(int fd) {
  std::vector<std::string> names;
  for (NamedEntry& e : entries_of(fd)) {
    // Some file systems report DT_UNKNOWN, and only then is the status asked for. A link to a
    // folder is left out either way.
    struct stat st {};
    if (e.type == DT_DIR ||
        (e.type == DT_UNKNOWN && ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
      names.push_back(std::move(e.name));
  }
  return names;
}

void remove_folder_if_empty(int fd, const std::string& name) {
  ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // fails, as it should, when not empty
}

}  // namespace restore_os
