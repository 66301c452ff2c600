/*
 * Opens, creates and examines entries below an already open directory, refusing symbolic links in
 * the folder parts of a relative path. open_dir splits the path with components, tries a single
 * openat2 call for all of it, and otherwise opens one folder at a time, each relative to the
 * descriptor before it. make_dirs walks the same way and creates folders as it goes. These
 * functions throw on failure, while stat_at turns an OsError back into errno for callers that test
 * a result.
 */
#include "beneath.h"

#include "os_error.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

namespace beneath {

namespace {

// O_NOFOLLOW guards only the last component of a path, so it covers a whole walk only because each
// openat gets a single name.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One kernel call for the whole path where the kernel offers it. No value
// when it does not (or refuses for a reason the walk does not share), so
// the caller walks instead.
std::optional<UniqueFd> open_dir_in_one_call(int dir, const std::string& rel) {
#ifdef SYS_openat2
  // A path this long does not fit the kernel's limit; the walk passes one name at a time and can
  // still open it.
  if (rel.size() >= PATH_MAX) return std::nullopt;
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // Absent from the kernel, filtered, or retry-worthy (a rename elsewhere
  // on the file system): the walk gives the same answer by other means.
  if (errno == ENOSYS || errno == EPERM || errno == EAGAIN || errno == E2BIG || errno == EINVAL) return std::nullopt;
  throw last_os_error(rel);
#else
  (void)dir;
  (void)rel;
  return std::nullopt;
#endif
}

// Rebuilding the path drops empty parts, so "/a//b/" becomes "a/b"; RESOLVE_BENEATH would refuse
// the leading slash.
std::string joined(const std::vector<std::string_view>& parts) {
  std::string s;
  for (std::string_view p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

}  // namespace

// The parts are views into `rel`, whose text must outlive them.
std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "." || part == "..") throw os_error(EINVAL, std::string(rel));
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// "a/b/" gives "a" and "b", a bare "b" gives an empty folder, and "/" gives two empty views.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

UniqueFd open_child_dir(int dir, std::string_view name) {
  const std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), DIR_FLAGS));
  if (!fd.ok()) throw last_os_error(n);
  return fd;
}

UniqueFd open_dir(int dir, std::string_view rel) {
  const std::vector<std::string_view> parts = components(rel);
  if (parts.empty()) {
    UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) throw last_os_error(".");
    return fd;
  }
  if (std::optional<UniqueFd> fd = open_dir_in_one_call(dir, joined(parts))) return std::move(*fd);
  UniqueFd cur = open_child_dir(dir, parts.front());
  // The child is opened through the current descriptor before the assignment replaces it.
  for (size_t i = 1; i < parts.size(); ++i) cur = open_child_dir(cur.get(), parts[i]);
  return cur;
}

UniqueFd make_dirs(int dir, std::string_view rel) {
  UniqueFd cur(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) throw last_os_error(".");
  // The whole path is checked before the first mkdirat, so a ".." anywhere in it throws with
  // nothing created.
  for (std::string_view part : components(rel)) {
    const std::string name(part);
    // EEXIST may also mean a file or a link has that name; open_child_dir then refuses it.
    if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw last_os_error(name);
    cur = open_child_dir(cur.get(), part);
  }
  return cur;
}

bool stat_at(int dir, std::string_view rel, struct stat& st) {
  try {
    const auto [folder, name] = split_last(rel);
    if (name.empty()) {
      errno = EINVAL;
      return false;
    }
    UniqueFd fd = open_dir(dir, folder);
    // With no flags a link in the last name is followed, unlike in entry_status.
    return ::fstatat(fd.get(), std::string(name).c_str(), &st, 0) == 0;
  } catch (const OsError& e) {
    errno = e.code();
    return false;
  }
}

bool is_unreachable_error(int err) { return err == ELOOP || err == ENOTDIR || err == EXDEV; }

bool leads_nowhere(int err) { return is_absent_error(err) || is_unreachable_error(err); }

std::optional<struct stat> entry_status(int dir, const std::string& name, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (leads_nowhere(errno)) return std::nullopt;
  throw last_os_error(shown);
}

UniqueFd open_dir_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) throw last_os_error(path);
  return fd;
}

}  // namespace beneath
