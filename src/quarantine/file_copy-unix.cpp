/*
 * Makes the copy of one file in stages that a caller strings together: a fresh temporary file, the
 * contents, then the attributes. The functions work on open descriptors or on a name within an
 * open folder, so the paths passed along serve only the error messages. Failures throw OsError,
 * but extended attributes and ownership are best effort. Temporary names carry the maker's process
 * number, which lets a later run tell leftovers from work in progress. The write lease stands
 * apart from the copying and guards the source while its holder finishes the move.
 */
#include "os/file_io.h"
#include "quarantine/file_copy.h"

#include "os/os_error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace fs = std::filesystem;

namespace file_copy {

namespace {

// Earlier versions named their copies ".tovrin-tmp-...", and put a user's
// file of such a name into the quarantine as it was: those names prove
// nothing, so they are never taken for ours.
constexpr std::string_view TEMP_PREFIX = ".tovrin-part-";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Copies [from, to) by plain reads and writes. False when the source ended first.
bool copy_range_by_reading(int in, int out, off_t from, off_t to, const fs::path& src, const fs::path& dst) {
  std::vector<char> buf(1 << 18);
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(buf.size())));
    ssize_t n = ::pread(in, buf.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw last_os_error(src);
    if (n == 0) return false;
    // Written at the offset it was read from, so a short read only makes the loop take another
    // turn.
    file_io::write_all_at(out, {buf.data(), static_cast<size_t>(n)}, from, dst);
  }
  return true;
}

// Copies [from, to) in the kernel where it can, else by reading.
bool copy_range(int in, int out, off_t from, off_t to, const fs::path& src, const fs::path& dst) {
  while (from < to) {
    // The call advances these two and not `from`, so a retry after EINTR starts again at the same
    // place.
    loff_t in_off = from, out_off = from;
    ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, static_cast<size_t>(to - from), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The kernel cannot copy between these two files; reading takes over at `from`, and what was
      // already copied stays.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
        return copy_range_by_reading(in, out, from, to, src, dst);
      throw last_os_error(src);
    }
    if (n == 0) return false;
    from += n;
  }
  return true;
}

void copy_xattrs(int in, int out) {
  // Best effort throughout: a file system without them, or names only the
  // system may set, leave the copy without those attributes.
  ssize_t len = ::flistxattr(in, nullptr, 0);
  if (len <= 0) return;
  std::vector<char> names(static_cast<size_t>(len));
  len = ::flistxattr(in, names.data(), names.size());
  if (len <= 0) return;
  std::vector<char> value;
  // The list holds the names back to back, each ended by a NUL, hence the + 1 when stepping to the
  // next.
  for (size_t pos = 0; pos < static_cast<size_t>(len);) {
    const char* name = names.data() + pos;
    pos += std::char_traits<char>::length(name) + 1;
    ssize_t vlen = ::fgetxattr(in, name, nullptr, 0);
    if (vlen < 0) continue;
    value.resize(static_cast<size_t>(vlen));
    vlen = ::fgetxattr(in, name, value.data(), value.size());
    if (vlen < 0) continue;
    (void)::fsetxattr(out, name, value.data(), static_cast<size_t>(vlen), 0);
  }
}

}  // namespace

std::string temp_name() {
  static std::atomic<unsigned long> counter{0};
  return fmt::format("{}{}-{}", TEMP_PREFIX, ::getpid(), counter++);
}

bool is_temp_name(std::string_view name) {
  if (name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX) return false;
  name.remove_prefix(TEMP_PREFIX.size());
  // Splits at the first dash: "12-3" passes, while "12-" and "12-3-4" fail on their second part.
  const size_t dash = name.find('-');
  return dash != std::string_view::npos && all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
}

bool temp_maker_alive(std::string_view name) {
  name.remove_prefix(std::min(name.size(), TEMP_PREFIX.size()));
  const std::string digits(name.substr(0, name.find('-')));
  // Nine digits reach at most 999999999, which fits pid_t and keeps stol from throwing.
  if (digits.empty() || digits.size() > 9) return false;  // beyond any process number
  const pid_t pid = static_cast<pid_t>(std::stol(digits));
  // Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
  // user. Zero is refused because kill would take it for the caller's own process group. A number
  // since reused by another process counts as alive.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

UniqueFd create_temp_file(int dir, std::string& name, const fs::path& where) {
  for (;;) {
    name = temp_name();
    // O_EXCL makes the test for a free name and the creation one step. Mode 0600 keeps the
    // contents private until copy_attributes sets the final mode.
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok()) return fd;
    if (errno != EEXIST) throw last_os_error(where / name);
  }
}

// Expects `out` to be new and empty, since holes are made by not writing there. With data at
// 0-4096 and 8192-12288 of a 12288-byte file, two ranges are copied and the 4096 bytes between are
// skipped.
void copy_contents(int in, int out, off_t size, const fs::path& src, const fs::path& dst) {
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) throw last_os_error(src);
      data = pos;  // holes are not reported here: copy everything
    } else {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) hole = size;
    }
    // The file may have grown since `size` was read; nothing past it is copied.
    hole = std::min(hole, size);
    if (data >= size) break;
    if (!copy_range(in, out, data, hole, src, dst)) break;
    pos = hole;
  }
  // Sets the length even when the file ends in a hole, where no write reaches `size`.
  if (::ftruncate(out, size) != 0) throw last_os_error(dst);
}

void copy_attributes(int in, int out, const struct stat& st, const fs::path& dst) {
  const bool as_root = ::geteuid() == 0;
  (void)::fchown(out, as_root ? st.st_uid : static_cast<uid_t>(-1), st.st_gid);
  // Reads back what the ownership became, since the change above may have been refused; the mode
  // below depends on it.
  struct stat now {};
  if (::fstat(out, &now) != 0) throw last_os_error(dst);
  // Comes before the final mode, as a read-only mode such as 0400 could make the system refuse
  // user attributes.
  copy_xattrs(in, out);
  mode_t mode = st.st_mode & 07777;
  // Set-ID bits must not act for a different owner: 06755 becomes 0755 here, while a changed group
  // alone turns it into 04755. The mode is set after the ownership because a change of owner can
  // clear these bits.
  if (now.st_uid != st.st_uid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (now.st_gid != st.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  if (::fchmod(out, mode) != 0) throw last_os_error(dst);
  // Set after the contents are written, since a later write would move the modification time
  // again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) throw last_os_error(dst);
}

void copy_link_attributes(int dir, const std::string& name, const struct stat& st, const fs::path& dst) {
  if (::geteuid() == 0) (void)::fchownat(dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw last_os_error(dst);
}

// SIGIO is ignored before the lease is asked for, because a break may follow at once and the
// signal's default action ends the process. That setting is process-wide, so overlapping leases
// must end in the reverse order of their making. `fd` is not owned and must stay open as long as
// the lease.
WriteLease::WriteLease(int fd, const fs::path& path) : fd_(fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGIO, &ignore, &old_action_);
  if (::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) {
    held_ = true;
    return;
  }
  // Kept before sigaction can change errno. The old action is restored here because the destructor
  // does not run when a constructor throws, and does nothing when no lease is held.
  const int err = errno;
  ::sigaction(SIGIO, &old_action_, nullptr);
  if (err == EAGAIN || err == EBUSY) throw busy_error("still open in another program", path);
}

WriteLease::~WriteLease() {
  if (!held_) return;
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  ::sigaction(SIGIO, &old_action_, nullptr);
}

// Once a break has begun, the system reports the type the lease must drop to, so anything but
// F_WRLCK counts, a failed query included. Without a lease the answer is false, which says nothing
// about other users of the file.
bool WriteLease::broken() const { return held_ && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }

OsError busy_error(std::string_view why, const fs::path& path) {
  return OsError(fmt::format("{}: {}", why, path.native()), EBUSY);
}

}  // namespace file_copy
