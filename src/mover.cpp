#include "mover.h"
#include "unique_fd.h"

#include "move_log.h"
#include "os_error.h"
#include "scanner.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

OsError two_path_error(int err, const fs::path& src, const fs::path& dst) {
  return OsError(fmt::format("{}: {} -> {}", std::strerror(err), src.native(), dst.native()), err);
}

// Absence (also through a non-folder component or a link loop) is "no";
// any other failure, such as permission denied, is an error.
bool absent_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

bool exists_with(int (*status)(const char*, struct stat*), const fs::path& p, struct stat* st = nullptr) {
  struct stat local {};
  if (status(p.c_str(), st ? st : &local) == 0) return true;
  if (absent_errno(errno)) return false;
  throw last_os_error(p);
}

// Existence with links followed: a dangling link counts as nothing.
bool exists_follow(const fs::path& p) { return exists_with(::stat, p); }
// Existence of the entry itself: a dangling link counts.
bool exists_entry(const fs::path& p) { return exists_with(::lstat, p); }

bool is_dir_follow(const fs::path& p) {
  struct stat st {};
  return exists_with(::stat, p, &st) && S_ISDIR(st.st_mode);
}

// One folder; one that is already there (a link to a folder included) is fine.
void make_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == EEXIST && is_dir_follow(p)) return;
  throw os_error(err, p);
}

// The folder and every missing folder above it, without recursion.
void make_dirs(const fs::path& p) {
  std::vector<fs::path> missing;
  for (fs::path cur = p; !exists_follow(cur); cur = cur.parent_path()) {
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) make_dir(*it);
}

// Flushes a folder's entries to disk. Best effort: some file systems refuse
// fsync on folders, and the move is already complete without it.
void sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

fs::path with_collision_number(const fs::path& target, long n) {
  const std::string name = target.filename().native();
  const text::NameParts parts = text::split_name(name);
  return target.parent_path() / fmt::format("{}_{}{}", parts.stem, n, parts.suffix);
}

// The first name from the collision number `first` on at which no entry
// exists (number 0 is the target itself), with its number.
std::pair<fs::path, long> first_free_name(const fs::path& target, long first) {
  for (long n = first;; ++n) {
    fs::path candidate = n == 0 ? target : with_collision_number(target, n);
    // The entry itself counts, so a dangling link is never chosen (and
    // then refused by the final step) as a free name.
    if (!exists_entry(candidate)) return {candidate, n};
  }
}

// Creates a new entry at a fresh hidden name in `dir` through `create`
// (which returns 0 or an errno value) and returns its path.
template <class Create>
fs::path create_temp(const fs::path& dir, Create create) {
  static unsigned long counter = 0;
  for (;;) {
    fs::path p = dir / fmt::format(".tovrin-tmp-{}-{}", ::getpid(), counter++);
    int err = create(p);
    if (err == 0) return p;
    if (err != EEXIST) throw os_error(err, p);
  }
}

void write_all(int fd, const char* data, size_t size, const fs::path& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw last_os_error(what);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void copy_contents(int in, int out, const fs::path& src, const fs::path& dst) {
  std::vector<char> buf(1 << 18);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw last_os_error(src);
    if (n == 0) return;
    write_all(out, buf.data(), static_cast<size_t>(n), dst);
  }
}

// Runs `fill` on the freshly made temporary entry; removes it when that fails.
template <class Fill>
void fill_or_remove(const fs::path& tmp, Fill fill) {
  try {
    fill();
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void set_times(const fs::path& p, const struct stat& st, int flags) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, p.c_str(), times, flags) != 0) throw last_os_error(p);
}

fs::path copy_regular_to_temp(const fs::path& src, const fs::path& dir, bool follow_links) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW)));
  if (in.get() < 0) throw last_os_error(src);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw last_os_error(src);
  UniqueFd out;
  fs::path tmp = create_temp(dir, [&](const fs::path& p) {
    out.reset(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return out.get() >= 0 ? 0 : errno;
  });
  fill_or_remove(tmp, [&] {
    copy_contents(in.get(), out.get(), src, tmp);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw last_os_error(tmp);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) throw last_os_error(tmp);
    if (::fsync(out.get()) != 0) throw last_os_error(tmp);
    if (int err = out.close_checked()) throw os_error(err, tmp);
  });
  return tmp;
}

fs::path copy_link_to_temp(const fs::path& src, const struct stat& st, const fs::path& dir) {
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) throw last_os_error(src);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // the link grew since its status was read
  }
  fs::path tmp = create_temp(dir, [&](const fs::path& p) { return ::symlink(target.c_str(), p.c_str()) == 0 ? 0 : errno; });
  fill_or_remove(tmp, [&] { set_times(tmp, st, AT_SYMLINK_NOFOLLOW); });
  return tmp;
}

// Pipes, sockets and devices: a new node of the same kind; never opened,
// since opening a pipe with no writer would block.
fs::path copy_node_to_temp(const struct stat& st, const fs::path& dir) {
  fs::path tmp = create_temp(dir, [&](const fs::path& p) { return ::mknod(p.c_str(), st.st_mode, st.st_rdev) == 0 ? 0 : errno; });
  fill_or_remove(tmp, [&] {
    if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0) throw last_os_error(tmp);
    set_times(tmp, st, 0);
  });
  return tmp;
}

std::string log_line(const fs::path& src, const fs::path& dst) {
  // A name may hold line breaks, tabs or bytes that are not UTF-8; written
  // escaped, each attempt stays one line of valid UTF-8 in the log, and
  // reads back into exactly the names moved.
  return move_log::format_line(src, dst);
}

// A directory entry: the folder that holds it, by device and inode (links
// and mounts on the way resolved), and its name. No value when the folder
// cannot be looked at.
struct EntryId {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool operator==(const EntryId&) const = default;
};

std::optional<EntryId> entry_id(const fs::path& p) {
  struct stat st {};
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  if (::stat(parent.c_str(), &st) != 0) return std::nullopt;
  return EntryId{st.st_dev, st.st_ino, p.filename().native()};
}

// The next path of a link chain, or no value when `p` is not a link.
std::optional<fs::path> follow_once(const fs::path& p) {
  std::error_code ec;
  fs::path target = fs::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return target.is_absolute() ? target : p.parent_path() / target;
}

}  // namespace

bool is_dups_dirname(std::string_view name) { return name == DUPS_DIRNAME || name == LEGACY_DUPS_DIRNAME; }

fs::path migrate_legacy_dups_dir(const fs::path& root) {
  const fs::path hidden = root / DUPS_DIRNAME;
  const fs::path legacy = root / LEGACY_DUPS_DIRNAME;
  if (!is_dir_follow(legacy) || exists_follow(hidden)) return hidden;
  try {
    rename_noreplace(_windows_safe(legacy), _windows_safe(hidden));
    return hidden;
  } catch (const OsError&) {
    return legacy;
  }
}

fs::path _windows_safe(const fs::path& p) {
#ifdef _WIN32
  static const std::wstring prefix = L"\\\\?\\";
  if (p.native().rfind(prefix, 0) == 0) return p;
  return fs::path(prefix + fs::weakly_canonical(fs::absolute(p)).native());
#else
  return p;
#endif
}

void rename_noreplace(const fs::path& src, const fs::path& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) throw two_path_error(err, src, dst);
  // The file system lacks the flag. A hard link refuses to replace too.
  if (::link(src.c_str(), dst.c_str()) == 0) {
    if (::unlink(src.c_str()) == 0) return;
    err = errno;
    ::unlink(dst.c_str());
    throw two_path_error(err, src, dst);
  }
  err = errno;
  if (err == EEXIST || err == EXDEV || err == ENOENT) throw two_path_error(err, src, dst);
  // No hard links here either (or src is a folder): test, then rename,
  // which leaves only a short window.
  if (exists_entry(dst)) throw two_path_error(EEXIST, src, dst);
  if (::rename(src.c_str(), dst.c_str()) != 0) throw two_path_error(errno, src, dst);
}

fs::path copy_to_temp(const fs::path& src, const fs::path& dir, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(src.c_str(), &st) : ::lstat(src.c_str(), &st)) != 0) throw last_os_error(src);
  if (S_ISREG(st.st_mode)) return copy_regular_to_temp(src, dir, follow_links);
  if (S_ISLNK(st.st_mode)) return copy_link_to_temp(src, st, dir);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, src);
  return copy_node_to_temp(st, dir);
}

bool move_would_take_kept(const fs::path& moved, const fs::path& kept) {
  const std::optional<EntryId> moved_id = entry_id(moved);
  if (!moved_id) return false;
  // The kernel gives up on chains longer than this, and so do we.
  constexpr int MAX_LINKS = 40;
  fs::path cur = kept;
  for (int i = 0; i <= MAX_LINKS; ++i) {
    if (entry_id(cur) == moved_id) return true;
    std::optional<fs::path> next = follow_once(cur);
    if (!next) return false;
    cur = std::move(*next);
  }
  return false;
}

Mover::Mover(fs::path root_)
    : root(std::move(root_)), dups_dir(migrate_legacy_dups_dir(root)), _log_path(dups_dir / MOVE_LOG_FILENAME) {}

fs::path Mover::move_to_dups(const FileInfo& file_info) { return _move_into({}, file_info.path, file_info.rel_path); }

fs::path Mover::move_unreadable(const fs::path& path, std::string_view rel_path) {
  return _move_into(UNREADABLE_DIRNAME, path, rel_path);
}

fs::path Mover::move_zero_byte(const fs::path& path, std::string_view rel_path) {
  return _move_into(ZERO_BYTE_DIRNAME, path, rel_path);
}

fs::path Mover::_move_into(std::string_view subdir, const fs::path& src, std::string_view rel_path) {
  _ensure_dups_dir();
  fs::path dst = dups_dir;
  if (!subdir.empty()) dst /= subdir;
  // One component at a time, so the destination is in the platform's form.
  size_t start = 0;
  while (start <= rel_path.size()) {
    size_t end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    std::string_view part = rel_path.substr(start, end - start);
    // A "." or ".." would lead out of the quarantine folder.
    if (part == "." || part == "..") throw os_error(EINVAL, src);
    if (!part.empty()) dst /= part;
    start = end + 1;
  }
  return _move(src, dst);
}

void Mover::_ensure_dups_dir() const { make_dir(dups_dir); }

void Mover::_log_move(const fs::path& src, const fs::path& dst) const {
  // The log serves the user's reading only: failing to write it never stops a move.
  try {
    _ensure_dups_dir();
  } catch (const OsError&) {
    return;
  }
  UniqueFd fd(::open(_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return;
  const std::string line = log_line(src, dst);
  try {
    write_all(fd.get(), line.data(), line.size(), _log_path);
  } catch (const OsError&) {
  }
}

fs::path Mover::_resolve_collision(const fs::path& target) const { return first_free_name(target, 0).first; }

std::optional<fs::path> Mover::_existing_dest(const fs::path& dst) const {
  if (exists_follow(dst)) return dst;
  if (!exists_follow(dst.parent_path())) return std::nullopt;
  for (int n = 1; n <= MAX_PROBED_COLLISION; ++n) {
    fs::path candidate = with_collision_number(dst, n);
    if (exists_follow(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path Mover::_move(const fs::path& src, const fs::path& natural) {
  // The source's own entry: a dangling link is still a file to move.
  if (!exists_entry(src)) {
    if (auto found = _existing_dest(natural)) return *found;
    throw OsError(fmt::format("Could not move {} -> {}: source missing and destination not found", src.native(),
                              natural.native()),
                  ENOENT);
  }
  fs::path dst;
  long n = 0;
  std::tie(dst, n) = first_free_name(natural, 0);
  make_dirs(dst.parent_path());
  for (;;) {
    _log_move(src, dst);
    try {
      _put_in_place(src, dst);
      return dst;
    } catch (const OsError& e) {
      // Something took the name since it was chosen: take the next one.
      if (e.code() == EEXIST && exists_entry(dst)) {
        std::tie(dst, n) = first_free_name(natural, n + 1);
        continue;
      }
      if (!exists_entry(src))
        if (auto found = _existing_dest(dst)) return *found;
      std::throw_with_nested(
          OsError(fmt::format("Could not move {} -> {}: {}", src.native(), dst.native(), e.what()), e.code()));
    }
  }
}

void Mover::_rename_noreplace(const fs::path& src, const fs::path& dst) { rename_noreplace(src, dst); }

void Mover::_put_in_place(const fs::path& src, const fs::path& dst) {
  const fs::path safe_src = _windows_safe(src);
  const fs::path safe_dst = _windows_safe(dst);
  try {
    _rename_noreplace(safe_src, safe_dst);
  } catch (const OsError& e) {
    if (e.code() != EXDEV) throw;
    _copy_across(safe_src, safe_dst);
  }
}

// Across file systems: a complete, flushed copy is put in place without
// replacing anything, and only then is the source removed. Any failure
// leaves the source as it was and no copy behind.
void Mover::_copy_across(const fs::path& src, const fs::path& dst) {
  const fs::path tmp = copy_to_temp(src, dst.parent_path());
  try {
    rename_noreplace(tmp, dst);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_dir(dst.parent_path());
  if (::unlink(src.c_str()) != 0) {
    int err = errno;
    ::unlink(dst.c_str());
    throw os_error(err, src);
  }
}
