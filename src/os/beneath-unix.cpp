#include "os/beneath.h"

#include "os/os_error.h"
#include "os/posix_stat.h"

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

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One kernel call for the whole path where the kernel offers it. No value
// when it does not (or refuses for a reason the walk does not share), so
// the caller walks instead.
std::optional<UniqueFd> open_dir_in_one_call(int dir, const std::string& rel) {
#ifdef SYS_openat2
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

std::string joined(const std::vector<std::string_view>& parts) {
  std::string s;
  for (std::string_view p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

}  // namespace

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
  for (size_t i = 1; i < parts.size(); ++i) cur = open_child_dir(cur.get(), parts[i]);
  return cur;
}

UniqueFd make_dirs(int dir, std::string_view rel) {
  UniqueFd cur(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) throw last_os_error(".");
  for (std::string_view part : components(rel)) {
    const std::string name(part);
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
    return ::fstatat(fd.get(), std::string(name).c_str(), &st, 0) == 0;
  } catch (const OsError& e) {
    errno = e.code();
    return false;
  }
}

std::optional<EntryFacts> facts_at(int dir, std::string_view rel) {
  struct stat st {};
  if (!stat_at(dir, rel, st)) return std::nullopt;
  return EntryFacts{static_cast<std::int64_t>(st.st_size), mtime_seconds(st), S_ISDIR(st.st_mode),
                    static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool entry_exists(int dir, std::string_view rel) {
  try {
    const auto [folder, name] = split_last(rel);
    if (name.empty()) return false;
    const UniqueFd parent = open_dir(dir, folder);
    struct stat st {};
    return ::fstatat(parent.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (const OsError&) {
    return false;
  }
}

std::optional<struct stat> entry_status(int dir, const std::string& name, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (leads_nowhere(errno)) return std::nullopt;
  throw last_os_error(shown);
}

UniqueFd open_dir_path(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) throw last_os_error(path);
  return fd;
}

}  // namespace beneath
