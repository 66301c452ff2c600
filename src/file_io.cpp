/*
 * Reads and replaces files through POSIX descriptors. Reading opens a path without blocking,
 * checks on the open descriptor that it is a regular file, then reads it up to a byte limit, and
 * hands failures back as values. Writing builds a new file beside the target, flushes and closes
 * it, and renames it over the target name, so a reader sees the old file or the new one and never
 * a part; its failures are thrown. A folder can also be locked through a descriptor of its own.
 */
#include "file_io.h"

#include "os_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

namespace file_io {

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{1} << 16;

// ELOOP counts as not_regular only when links are refused; when they are followed it means a chain
// of links that cannot be resolved, so the file is unreadable.
ReadFailure failure_of_open_errno(int err, Links links) {
  if (is_absent_error(err)) return ReadFailure::missing;
  // O_NOFOLLOW reports a link at the name as ELOOP.
  if (err == ELOOP && links == Links::refuse) return ReadFailure::not_regular;
  return ReadFailure::unreadable;
}

// A new, empty file `name` in `dir` that nobody else can have a name for yet.
UniqueFd create_fresh(int dir, const std::string& name, const fs::path& shown) {
  // Clears away a leftover from an interrupted run; ENOENT is the usual case. O_EXCL below then
  // fails if the name has come back in between, so an existing file is never opened for writing.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) throw last_os_error(shown);
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.ok()) throw last_os_error(shown);
  return fd;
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
  // Asks the descriptor, not the path, so the file checked is the very one that is read later,
  // even if the name is changed meanwhile.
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

// The size is only a hint: reading goes on until end of file or past the bound. A file of exactly
// max_bytes is accepted. On failure `out` is empty, and `error` is set only when a read fails, not
// for too_large.
ReadFailure read_bounded(int fd, std::uint64_t size_hint, std::uint64_t max_bytes, std::string& out, int* error) {
  out.clear();
  if (size_hint > max_bytes) return ReadFailure::too_large;
  // One byte past the expected end tells a file that grew from one that did not.
  out.resize(static_cast<std::size_t>(size_hint) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) break;
      // At least doubles the buffer, so a growing file costs few copies. With a hint of 100 the
      // buffer starts at 101 bytes; once full it grows to 101 + 65536 = 65637, or to 151 if
      // max_bytes is 150.
      const std::uint64_t grown = got + std::max(got, READ_CHUNK);
      // One byte past the bound is enough to tell a file that is too large.
      out.resize(static_cast<std::size_t>(max_bytes < grown ? max_bytes + 1 : grown));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno;
      out.clear();
      return ReadFailure::unreadable;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    out.clear();
    out.shrink_to_fit();
    return ReadFailure::too_large;
  }
  out.resize(got);
  return ReadFailure::none;
}

FileText read_regular_file(const fs::path& path, std::uint64_t max_bytes, Links links) {
  FileText result;
  OpenedFile file = open_regular(path, links);
  if (!file.ok()) {
    result.failure = file.failure;
    result.error = file.error;
    return result;
  }
  std::string text;
  result.failure = read_bounded(file.fd.get(), file.size, max_bytes, text, &result.error);
  if (result.failure == ReadFailure::none) result.content = std::move(text);
  return result;
}

// Needs `read.error` only for unreadable, where it supplies the system's own message; a read that
// did not fail gives the bare path.
std::string describe_failure(const FileText& read, const fs::path& path) {
  switch (read.failure) {
    case ReadFailure::none:
      break;
    case ReadFailure::missing:
      return path.native() + " does not exist";
    case ReadFailure::not_regular:
      return path.native() + " is not a regular file";
    case ReadFailure::too_large:
      return path.native() + " is too large";
    case ReadFailure::unreadable:
      return os_error(read.error, path).what();
  }
  return path.native();
}

// A short write is carried on from where it stopped: if 4 of 10 bytes go out, 6 remain and
// `offset` has moved by 4. The caller's `offset` thus ends just past the data, ready for the next
// piece, while the descriptor's own position stays put.
void write_all_at(int fd, std::string_view data, off_t& offset, const fs::path& path) {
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

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void flush_folder(int dir) { ::fsync(dir); }

// Only the file names of `target` and `temp` are used, both inside `dir`; the full paths serve
// error messages. Whatever `fill` throws reaches the caller after the temporary file is removed,
// with the target untouched.
void replace_file_in(int dir, const fs::path& target, const fs::path& temp, const std::function<void(int fd)>& fill) {
  const std::string target_name = target.filename().native();
  const std::string temp_name = temp.filename().native();
  try {
    UniqueFd fd = create_fresh(dir, temp_name, temp);
    fill(fd.get());
    // The data must be on disk before the rename; otherwise a crash could leave the target name on
    // an empty or partial file. Closing comes first too, so that an error it reports still stops
    // the rename.
    if (::fsync(fd.get()) != 0) throw last_os_error(temp);
    fd.close_or_throw(temp);
    if (::renameat(dir, temp_name.c_str(), dir, target_name.c_str()) != 0) throw last_os_error(target);
  } catch (...) {
    ::unlinkat(dir, temp_name.c_str(), 0);  // leaves a folder in the way alone
    throw;
  }
  // The rename is an entry in the folder, so it is the folder that has to be flushed for the new
  // name to last through a crash.
  flush_folder(dir);
}

void replace_file(const fs::path& target, const fs::path& temp, const std::function<void(int fd)>& fill) {
  const fs::path folder = target.parent_path();
  // A bare name such as "a.txt" has an empty parent, which stands for the current folder.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) throw last_os_error(folder);
  replace_file_in(dir.get(), target, temp, fill);
}

void replace_file(const fs::path& target, const fs::path& temp, std::string_view content) {
  replace_file(target, temp, [&](int fd) {
    off_t offset = 0;
    write_all_at(fd, content, offset, temp);
  });
}

// The lock belongs to the open descriptor and lasts until that is closed. LOCK_NB makes a lock
// held elsewhere show as busy at once instead of waiting; any other failure leaves the status at
// its initial value.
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
