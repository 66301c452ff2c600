#include "os/file_io.h"

#include "os/folder_reader.h"
#include "os/os_error.h"
#include "os/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace fs = std::filesystem;

namespace file_io {

namespace {
OpenStatus status_from(const struct stat& st) {
  return {S_ISREG(st.st_mode),
          S_ISDIR(st.st_mode),
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_nlink)};
}
}  // namespace

namespace {

ReadFailure failure_of_open_errno(int err, Links links) {
  if (is_absent_error(err)) return ReadFailure::missing;
  // O_NOFOLLOW reports a link at the name as ELOOP.
  if (err == ELOOP && links == Links::refuse) return ReadFailure::not_regular;
  return ReadFailure::unreadable;
}

// How the names tried for a new file are made of its base name.
using NameMaker = std::string (*)(std::string_view base, int attempt);

// A new, empty file of ours in `dir`, at the first free name `names`
// makes of `base` (`name` receives it); nothing that held a name is touched.
UniqueFd create_exclusive(int dir, const std::string& base, NameMaker names, const fs::path& folder,
                          std::string& name) {
  for (int attempt = 0; attempt < MAX_TEMP_NAME_ATTEMPTS; ++attempt) {
    name = names(base, attempt);
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.ok()) return fd;
    if (errno != EEXIST) throw last_os_error(folder / name);
  }
  name.clear();
  throw os_error(EEXIST, folder / base);
}

// A file in `dir` without a name yet (none where the file system cannot
// make one): a save killed before it is named leaves nothing behind.
UniqueFd create_unnamed(int dir) { return UniqueFd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)); }

// Gives the unnamed file `fd` the first free name `names` makes of `base`
// in `dir` (`name` receives it): never one that something holds.
void name_unnamed(int fd, int dir, const std::string& base, NameMaker names, const fs::path& folder,
                  std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < MAX_TEMP_NAME_ATTEMPTS; ++attempt) {
    name = names(base, attempt);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) {
      const OsError failure = last_os_error(folder / name);
      name.clear();
      throw failure;
    }
  }
  name.clear();
  throw os_error(EEXIST, folder / base);
}

// Removes the entry `name` of `dir` while it is still the file `made`.
void remove_own(int dir, const std::string& name, const struct stat& made) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino)
    ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

OpenedFile open_regular(const fs::path& path, Links links) {
  OpenedFile out;
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // never wait on a pipe
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  out.fd.reset(::open(path.c_str(), flags));
  if (!out.fd.ok()) {
    out.error = errno;
    out.failure = failure_of_open_errno(out.error, links);
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.error = errno;
    out.failure = ReadFailure::unreadable;
  } else if (!S_ISREG(st.st_mode)) {
    out.failure = ReadFailure::not_regular;
  } else {
    out.size = static_cast<std::uint64_t>(st.st_size);
  }
  if (!out.ok()) out.fd.reset();
  return out;
}

void write_all_at(int fd, std::string_view data, std::int64_t& offset, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

namespace {

// True when the open file's last byte is a line end (or it is empty).
bool ends_with_line_end(int fd, off_t size) {
  if (size == 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, size - 1) == 1 && last == '\n';
}

}  // namespace

void append_line(int dir, std::string_view name, std::string_view line, const fs::path& shown, Flush flush) {
  const std::string n(name);
  UniqueFd fd(
      ::openat(dir, n.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.ok()) throw last_os_error(shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw last_os_error(shown);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, shown);
  if (st.st_nlink > 1) throw os_error(EMLINK, shown);
  std::string whole;
  if (!ends_with_line_end(fd.get(), st.st_size)) whole = "\n";
  whole += line;
  // The line's room is taken before any of it is written, so that a full
  // disk fails the append whole: a short write cut back below would leave
  // part of a line for good if the process were killed in between.
  if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(whole.size())) != 0 && errno == ENOSPC)
    throw os_error(ENOSPC, shown);
  try {
    write_all(fd.get(), whole, shown);
    if (flush == Flush::now && ::fdatasync(fd.get()) != 0) throw last_os_error(shown);
  } catch (const OsError&) {
    // Back to the last whole line; what was there before stays as it was.
    if (::ftruncate(fd.get(), st.st_size) == 0) ::fdatasync(fd.get());
    throw;
  }
}

void flush_file_in(int dir, std::string_view name) {
  const UniqueFd fd(
      ::openat(dir, std::string(name).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.ok()) ::fdatasync(fd.get());
}

void flush_folder(int dir) { ::fsync(dir); }

void replace_file_in(int dir, const fs::path& target, const fs::path& temp, const std::function<void(int fd)>& fill) {
  const std::string target_name = target.filename().native();
  const std::string base = temp.filename().native();
  std::string temp_name;
  if (first_save_at(temp)) remove_left_save_temps(dir, base);
  UniqueFd fd = create_unnamed(dir);
  const bool unnamed = fd.ok();
  if (!unnamed) fd = create_exclusive(dir, base, save_temp_name, temp.parent_path(), temp_name);
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0) {
    const OsError failure = last_os_error(temp);
    if (!unnamed) ::unlinkat(dir, temp_name.c_str(), 0);  // made a moment ago, by us
    throw failure;
  }
  try {
    fill(fd.get());
    if (::fsync(fd.get()) != 0) throw last_os_error(temp);
    if (unnamed) name_unnamed(fd.get(), dir, base, save_temp_name, temp.parent_path(), temp_name);
    const fs::path made_path = temp.parent_path() / temp_name;
    fd.close_or_throw(made_path);
    if (::renameat(dir, temp_name.c_str(), dir, target_name.c_str()) != 0) throw last_os_error(target);
  } catch (...) {
    if (!temp_name.empty()) remove_own(dir, temp_name, made);
    throw;
  }
  flush_folder(dir);
}

void remove_left_save_temps(int dir, std::string_view base) {
  for (const NamedEntry& entry : entries_of(dir)) {
    const std::string& name = entry.name;
    const std::optional<unsigned long> maker = save_temp_maker(name, base);
    if (!maker || *maker == platform::process_id() || platform::process_exists(*maker)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
      remove_own(dir, name, st);
  }
}

NewFile create_file_in(int dir, const fs::path& shown, const std::function<void(int fd)>& fill) {
  const std::string base = shown.filename().native();
  NewFile made;
  made.fd = create_unnamed(dir);
  const bool unnamed = made.fd.ok();
  if (!unnamed) made.fd = create_exclusive(dir, base, temp_name_candidate, shown.parent_path(), made.name);
  struct stat st {};
  try {
    if (::fstat(made.fd.get(), &st) != 0) throw last_os_error(shown);
    made.status = status_from(st);
    fill(made.fd.get());
    if (::fsync(made.fd.get()) != 0) throw last_os_error(shown);
    if (unnamed) name_unnamed(made.fd.get(), dir, base, temp_name_candidate, shown.parent_path(), made.name);
  } catch (...) {
    if (!made.name.empty()) {
      if (st.st_ino != 0)
        remove_own(dir, made.name, st);
      else
        ::unlinkat(dir, made.name.c_str(), 0);  // made a moment ago, by us
    }
    throw;
  }
  flush_folder(dir);
  return made;
}

void flush_data(int fd, const fs::path& path) {
  if (::fdatasync(fd) != 0) throw last_os_error(path);
}

void cut_back(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0) ::fdatasync(fd);
}

void remove_own_in(int dir, std::string_view name, const OpenStatus& made) {
  struct stat now {};
  const std::string n(name);
  if (::fstatat(dir, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(now.st_dev) == made.device && static_cast<std::uint64_t>(now.st_ino) == made.inode)
    ::unlinkat(dir, n.c_str(), 0);
}

void replace_file(const fs::path& target, const fs::path& temp, const std::function<void(int fd)>& fill) {
  const fs::path folder = target.parent_path();
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) throw last_os_error(folder);
  replace_file_in(dir.get(), target, temp, fill);
}

long long read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  ssize_t n;
  do n = ::pread(fd, buf, size, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

std::optional<OpenStatus> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return status_from(st);
}

std::optional<OpenStatus> status_of_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return status_from(st);
}

UniqueFd open_existing(const fs::path& path, Access access) {
  const int mode = access == Access::read ? O_RDONLY : O_RDWR;
  return UniqueFd(::open(path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

UniqueFd open_existing_in(int dir, std::string_view name, Access access) {
  const int mode = access == Access::read ? O_RDONLY : O_RDWR;
  return UniqueFd(::openat(dir, std::string(name).c_str(), mode | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw last_os_error(path);
}

bool may_write_in(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

FolderLock::FolderLock(const fs::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK)) {
  if (!fd_.ok()) return;
  int rc;
  do rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0)
    status_ = Status::held;
  else if (errno == EWOULDBLOCK)
    status_ = Status::busy;
}

}  // namespace file_io
