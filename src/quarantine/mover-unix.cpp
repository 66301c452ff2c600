#include "os/file_io.h"
#include "quarantine/mover.h"
#include "quarantine/mover_detail.h"

#include "os/beneath.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "quarantine/file_copy.h"
#include "quarantine/move_log.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

using mover_detail::collision_name;
using mover_detail::could_not_move;
using mover_detail::MoveSource;
using mover_detail::reach_source;
using mover_detail::two_path_error;

namespace {

bool exists_with(int (*status)(const char*, struct stat*), const fs::path& p, struct stat* st = nullptr) {
  struct stat local {};
  if (status(p.c_str(), st ? st : &local) == 0) return true;
  // Absence, also through a non-folder or a link loop, is "no"; any
  // other failure, such as permission denied, is an error.
  if (beneath::leads_nowhere(errno)) return false;
  throw last_os_error(p);
}

// Existence with links followed: a dangling link counts as nothing.
bool exists_follow(const fs::path& p) { return exists_with(::stat, p); }

bool is_dir_follow(const fs::path& p) {
  struct stat st {};
  return exists_with(::stat, p, &st) && S_ISDIR(st.st_mode);
}

// The status of the entry `name` in the folder `dir` itself (a link is not
// followed); no value when there is none.
std::optional<struct stat> entry_status(int dir, const std::string& name, const fs::path& where) {
  return beneath::entry_status(dir, name, where / name);
}

// The first name from collision number `first` on at which the folder
// `dir` holds no entry (a dangling link counts as one), with its number.
// At the top of the quarantine folder the log's name is never given out,
// even while no log exists yet.
std::pair<std::string, long> first_free_name(int dir, std::string_view name, long first, const fs::path& where,
                                             bool top_of_quarantine = false) {
  for (long n = first;; ++n) {
    std::string candidate = collision_name(name, n);
    if (mover_detail::is_reserved_name(candidate, top_of_quarantine)) continue;
    if (!entry_status(dir, candidate, where)) return {candidate, n};
  }
}

// Renames without ever replacing an entry at the destination; 0 or errno.
int rename_noreplace_at(int src_dir, const char* src, int dst_dir, const char* dst) {
  if (::renameat2(src_dir, src, dst_dir, dst, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // The file system lacks the flag. A hard link refuses to replace too.
  if (::linkat(src_dir, src, dst_dir, dst, 0) == 0) {
    if (::unlinkat(src_dir, src, 0) == 0) return 0;
    err = errno;
    ::unlinkat(dst_dir, dst, 0);
    return err;
  }
  err = errno;
  if (err == EEXIST || err == EXDEV || err == ENOENT) return err;
  // No hard links here either (or a folder): test, then rename, which
  // leaves only a short window.
  struct stat st {};
  if (::fstatat(dst_dir, dst, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(src_dir, src, dst_dir, dst) == 0 ? 0 : errno;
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

// One file, not a second name of it: a bind mount of a single file shows
// the same device and inode at two paths while the file has one link.
bool same_single_file(const fs::path& moved, const fs::path& kept) {
  struct stat m {
  }, k{};
  if (::lstat(moved.c_str(), &m) != 0 || ::stat(kept.c_str(), &k) != 0) return false;
  return S_ISREG(m.st_mode) && m.st_dev == k.st_dev && m.st_ino == k.st_ino && m.st_nlink == 1;
}

bool same_moment(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The entry at `src` is still the file that was copied, unchanged.
void expect_unchanged(const Mover::Entry& src, int fd, const struct stat& before) {
  struct stat now {
  }, named{};
  if (::fstat(fd, &now) != 0) throw last_os_error(src.path);
  if (::fstatat(src.dir, src.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != before.st_dev ||
      named.st_ino != before.st_ino)
    throw file_copy::busy_error("replaced while being copied", src.path);
  if (now.st_size != before.st_size || !same_moment(now.st_mtim, before.st_mtim) ||
      !same_moment(now.st_ctim, before.st_ctim))
    throw file_copy::busy_error("changed while being copied", src.path);
}

// Removes the entry `name` of `dir` when it is still the file `st` describes.
void remove_if_same(int dir, const std::string& name, const struct stat& st) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino)
    ::unlinkat(dir, name.c_str(), 0);
}

// A copy made at a temporary name in `scratch`, removed again unless it
// was put in place and kept.
class PlacedCopy {
 public:
  PlacedCopy(const Mover::Entry& scratch, std::string tmp_name) : scratch_(scratch), tmp_(std::move(tmp_name)) {
    if (::fstatat(scratch_.dir, tmp_.c_str(), &st_, AT_SYMLINK_NOFOLLOW) != 0)
      throw last_os_error(scratch_.path / tmp_);
  }
  ~PlacedCopy() {
    if (kept_) return;
    if (dst_)
      remove_if_same(dst_->dir, dst_->name, st_);
    else
      ::unlinkat(scratch_.dir, tmp_.c_str(), 0);
  }
  PlacedCopy(const PlacedCopy&) = delete;
  PlacedCopy& operator=(const PlacedCopy&) = delete;

  void put_at(const Mover::Entry& dst) {
    if (int err = rename_noreplace_at(scratch_.dir, tmp_.c_str(), dst.dir, dst.name.c_str()))
      throw two_path_error(err, scratch_.path / tmp_, dst.path);
    dst_ = &dst;
    file_io::flush_folder(dst.dir);
  }
  void keep() { kept_ = true; }

 private:
  const Mover::Entry& scratch_;
  std::string tmp_;
  struct stat st_ {};
  const Mover::Entry* dst_ = nullptr;
  bool kept_ = false;
};

// The source's entry goes; the copy stays only when it does. Another
// program may have put something of its own at the name since the source
// was checked (and the copy put in place and flushed meanwhile): the entry
// is checked to be the file copied (`copied`) on its folder's descriptor
// immediately before it is removed, and anything else stays. (Renaming it
// aside first would leave the source under a temporary name whenever the
// process is killed in between, where no later run can tell it from a
// user's file.)
void remove_source(const Mover::Entry& src, const struct stat& copied, PlacedCopy& copy,
                   const std::function<void()>& placed) {
  placed();
  struct stat now {};
  if (::fstatat(src.dir, src.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != copied.st_dev ||
      now.st_ino != copied.st_ino)
    throw file_copy::busy_error("replaced while being moved", src.path);
  if (::unlinkat(src.dir, src.name.c_str(), 0) != 0) throw last_os_error(src.path);
  copy.keep();
}

void copy_regular_across(const Mover::Entry& src, const Mover::Entry& dst, const Mover::Entry& scratch,
                         const std::function<void()>& copied, const std::function<void()>& placed) {
  UniqueFd in(::openat(src.dir, src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.ok()) throw last_os_error(src.path);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw last_os_error(src.path);
  if (!S_ISREG(st.st_mode)) throw file_copy::busy_error("replaced while being copied", src.path);
  std::string tmp_name;
  UniqueFd out = file_copy::create_temp_file(scratch.dir, tmp_name, scratch.path);
  PlacedCopy copy(scratch, tmp_name);
  const fs::path tmp_path = scratch.path / tmp_name;
  file_copy::copy_contents(in.get(), out.get(), st.st_size, src.path, tmp_path);
  file_copy::copy_attributes(in.get(), out.get(), st, tmp_path);
  if (::fsync(out.get()) != 0) throw last_os_error(tmp_path);
  out.close_or_throw(tmp_path);
  copied();
  // From here until the source is gone nobody else may have it open: a
  // program writing to it would write into a file that is about to vanish.
  const file_copy::WriteLease lease(in.get(), src.path);
  expect_unchanged(src, in.get(), st);
  copy.put_at(dst);
  if (lease.broken()) throw file_copy::busy_error("opened by another program while being moved", src.path);
  remove_source(src, st, copy, placed);
}

void copy_link_across(const Mover::Entry& src, const struct stat& st, const Mover::Entry& dst,
                      const Mover::Entry& scratch, const std::function<void()>& copied,
                      const std::function<void()>& placed) {
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(src.dir, src.name.c_str(), target.data(), target.size());
    if (n < 0) throw last_os_error(src.path);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // the link grew since its status was read
  }
  std::string tmp_name;
  for (;;) {
    tmp_name = file_copy::temp_name();
    if (::symlinkat(target.c_str(), scratch.dir, tmp_name.c_str()) == 0) break;
    if (errno != EEXIST) throw last_os_error(scratch.path / tmp_name);
  }
  PlacedCopy copy(scratch, tmp_name);
  file_copy::copy_link_attributes(scratch.dir, tmp_name, st, scratch.path / tmp_name);
  copied();
  struct stat now {};
  if (::fstatat(src.dir, src.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev || !same_moment(now.st_ctim, st.st_ctim))
    throw file_copy::busy_error("replaced while being copied", src.path);
  copy.put_at(dst);
  remove_source(src, st, copy, placed);
}

// Pipes, sockets and devices: a new node of the same kind; never opened,
// since opening a pipe with no writer would block.
void copy_node_across(const Mover::Entry& src, const struct stat& st, const Mover::Entry& dst,
                      const Mover::Entry& scratch, const std::function<void()>& placed) {
  std::string tmp_name;
  for (;;) {
    tmp_name = file_copy::temp_name();
    if (::mknodat(scratch.dir, tmp_name.c_str(), st.st_mode, st.st_rdev) == 0) break;
    if (errno != EEXIST) throw last_os_error(scratch.path / tmp_name);
  }
  PlacedCopy copy(scratch, tmp_name);
  if (::fchmodat(scratch.dir, tmp_name.c_str(), st.st_mode & 07777, 0) != 0)
    throw last_os_error(scratch.path / tmp_name);
  copy.put_at(dst);
  remove_source(src, st, copy, placed);
}

// Across file systems: a complete, flushed copy is put in place without
// replacing anything, and only then is the source removed, provided it is
// still the file copied, unchanged and open nowhere else. Any failure
// leaves the source as it was and no copy behind.
void copy_across(const Mover::Entry& src, const Mover::Entry& dst, const Mover::Entry& scratch,
                 const std::function<void()>& copied, const std::function<void()>& placed) {
  struct stat st {};
  if (::fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw last_os_error(src.path);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, src.path);
  // The temporary copy must share the destination's file system.
  struct stat scratch_st {
  }, dst_st{};
  const bool scratch_fits =
      ::fstat(scratch.dir, &scratch_st) == 0 && ::fstat(dst.dir, &dst_st) == 0 && scratch_st.st_dev == dst_st.st_dev;
  const Mover::Entry beside{dst.dir, {}, dst.path.parent_path()};
  const Mover::Entry& where = scratch_fits ? scratch : beside;
  if (S_ISREG(st.st_mode))
    copy_regular_across(src, dst, where, copied, placed);
  else if (S_ISLNK(st.st_mode))
    copy_link_across(src, st, dst, where, copied, placed);
  else
    copy_node_across(src, st, dst, where, placed);
}

std::int64_t now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t ns_of(const struct timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

std::string text_of(std::string_view s) { return std::string(s); }

// The folder for `parts` below the open folder `top`: each name, or the
// first of its collision names, that is a real folder (or, with `create`,
// free to become one). An entry of another kind, a link included, is
// passed over, so nothing earlier quarantined ever blocks a later move.
// No value when, without `create`, the folder does not exist.
std::optional<std::pair<UniqueFd, fs::path>> quarantine_folder(int top, fs::path path,
                                                               const std::vector<std::string_view>& parts,
                                                               bool create) {
  UniqueFd cur(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) throw last_os_error(path);
  for (std::string_view part : parts) {
    for (long n = 0;; ++n) {
      const std::string name = collision_name(part, n);
      std::optional<struct stat> st = entry_status(cur.get(), name, path);
      if (!st) {
        if (!create) return std::nullopt;
        if (::mkdirat(cur.get(), name.c_str(), 0777) != 0) {
          if (errno == EEXIST) {
            --n;  // taken meanwhile: look at the same name again
            continue;
          }
          throw last_os_error(path / name);
        }
      } else if (!S_ISDIR(st->st_mode)) {
        continue;
      }
      UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) {
        if (beneath::is_unreachable_error(errno)) continue;  // swapped for something else meanwhile
        throw last_os_error(path / name);
      }
      cur = std::move(next);
      path /= name;
      break;
    }
  }
  return std::make_pair(std::move(cur), std::move(path));
}

// Where an earlier move of `name` into `folder` ended: the name or one of
// its first collision names.
std::optional<fs::path> existing_in(int folder, const fs::path& folder_path, std::string_view name,
                                    bool top_of_quarantine = false) {
  for (long n = 0; n <= MAX_PROBED_COLLISION; ++n) {
    const std::string candidate = collision_name(name, n);
    if (mover_detail::is_reserved_name(candidate, top_of_quarantine)) continue;
    if (entry_status(folder, candidate, folder_path)) return folder_path / candidate;
  }
  return std::nullopt;
}

// What a record of a copy in progress begins with; the rest of its line is
// the copy's folder, relative to the root. Its name is COPY_RECORD_PREFIX
// and a temporary name of the process that made it.
constexpr std::string_view COPY_RECORD_HEAD = "copy in progress\t";
constexpr std::size_t MAX_COPY_RECORD_BYTES = 64 * 1024;

// A private folder for one copy into the tree, made in `dir` (at `rel`
// below the root) under a fresh temporary name that a record file in the
// quarantine folder names before the folder exists. Both go when the copy
// is over, whatever became of it.
class CopyRecord {
 public:
  CopyRecord(int dups, const fs::path& dups_path, int dir, std::string rel, fs::path dir_path)
      : dups_(dups), dir_(dir) {
    for (;;) {
      name_ = file_copy::temp_name();
      if (!entry_status(dir, name_, dir_path)) break;
    }
    std::string folder_rel = rel.empty() ? name_ : rel + "/" + name_;
    UniqueFd out;
    while (!out.ok()) {
      record_ = std::string(COPY_RECORD_PREFIX) + file_copy::temp_name();
      out.reset(::openat(dups, record_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.ok() && errno != EEXIST) throw last_os_error(dups_path / record_);
    }
    try {
      const std::string line = std::string(COPY_RECORD_HEAD) + folder_rel + "\n";
      file_io::write_all(out.get(), line, dups_path / record_);
      if (::fsync(out.get()) != 0) throw last_os_error(dups_path / record_);
      out.close_or_throw(dups_path / record_);
      if (::mkdirat(dir, name_.c_str(), 0700) != 0) throw last_os_error(dir_path / name_);
    } catch (...) {
      ::unlinkat(dups, record_.c_str(), 0);
      throw;
    }
    folder_ = UniqueFd(::openat(dir, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    folder_path_ = dir_path / name_;
    if (!folder_.ok()) {
      const OsError e = last_os_error(folder_path_);
      ::unlinkat(dir, name_.c_str(), AT_REMOVEDIR);
      ::unlinkat(dups, record_.c_str(), 0);
      throw e;
    }
  }
  ~CopyRecord() {
    folder_.reset();
    ::unlinkat(dir_, name_.c_str(), AT_REMOVEDIR);  // empty: the copy was put in place or removed
    ::unlinkat(dups_, record_.c_str(), 0);
  }
  CopyRecord(const CopyRecord&) = delete;
  CopyRecord& operator=(const CopyRecord&) = delete;

  int folder() const { return folder_.get(); }
  const fs::path& folder_path() const { return folder_path_; }

 private:
  int dups_, dir_;
  std::string name_, record_;
  UniqueFd folder_;
  fs::path folder_path_;
};

// The copy's folder that the record `name` in the quarantine folder names,
// when it is a record of a copy: relative to the root.
std::optional<std::string> recorded_copy_folder(int dups, const char* name) {
  UniqueFd fd(::openat(dups, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string text;
  if (file_io::read_bounded(fd.get(), 0, MAX_COPY_RECORD_BYTES, text) != file_io::ReadFailure::none)
    return std::nullopt;
  if (!text.starts_with(COPY_RECORD_HEAD) || !text.ends_with('\n')) return std::nullopt;
  return text.substr(COPY_RECORD_HEAD.size(), text.size() - COPY_RECORD_HEAD.size() - 1);
}

// The names the open folder `dir` lists; none when it cannot be listed.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  UniqueFd listing_fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listing_fd.ok()) return names;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (!listing) return names;
  listing_fd.release();  // closedir closes it now
  while (const dirent* e = ::readdir(listing))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(listing);
  return names;
}

// Removes a copy's folder left by a process that is gone, and what our own
// copy made in it; reached from the root without following links.
void remove_copy_folder(int root, const std::string& rel) {
  try {
    const auto [parent_rel, name] = beneath::split_last(rel);
    const std::string folder_name(name);
    if (!file_copy::is_temp_name(folder_name) || file_copy::temp_maker_alive(folder_name)) return;
    const UniqueFd parent = beneath::open_dir(root, parent_rel);
    const UniqueFd folder = beneath::open_child_dir(parent.get(), folder_name);
    for (const std::string& n : names_in(folder.get()))
      if (file_copy::is_temp_name(n)) ::unlinkat(folder.get(), n.c_str(), 0);
    ::unlinkat(parent.get(), folder_name.c_str(), AT_REMOVEDIR);
  } catch (const OsError&) {
  }
}

}  // namespace

fs::path migrate_legacy_dups_dir(const fs::path& root) {
  fs::path hidden = root / DUPS_DIRNAME;
  fs::path legacy = root / LEGACY_DUPS_DIRNAME;
  if (!is_dir_follow(legacy) || exists_follow(hidden)) return hidden;
  try {
    rename_noreplace(windows_safe(legacy), windows_safe(hidden));
    return hidden;
  } catch (const OsError&) {
    return legacy;
  }
}

fs::path windows_safe(const fs::path& p) { return p; }

void rename_noreplace(const fs::path& src, const fs::path& dst) {
  if (int err = rename_noreplace_at(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str())) throw two_path_error(err, src, dst);
}

fs::path copy_to_temp(const fs::path& src, const fs::path& dir, bool follow_links) {
  UniqueFd dir_fd = beneath::open_dir_path(dir.native());
  const Mover::Entry scratch{dir_fd.get(), {}, dir};
  struct stat st {};
  if ((follow_links ? ::stat(src.c_str(), &st) : ::lstat(src.c_str(), &st)) != 0) throw last_os_error(src);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, src);
  if (!S_ISREG(st.st_mode)) {
    // A link or a node: made again beside the destination, then handed over.
    UniqueFd src_dir = beneath::open_dir_path(src.parent_path().empty() ? "." : src.parent_path().native());
    std::string name;
    for (;;) {
      name = file_copy::temp_name();
      int rc = -1;
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(src, ec);
        if (ec) throw os_error(ec.value(), src);
        rc = ::symlinkat(target.c_str(), dir_fd.get(), name.c_str());
      } else {
        rc = ::mknodat(dir_fd.get(), name.c_str(), st.st_mode, st.st_rdev);
      }
      if (rc == 0) break;
      if (errno != EEXIST) throw last_os_error(dir / name);
    }
    try {
      if (S_ISLNK(st.st_mode))
        file_copy::copy_link_attributes(dir_fd.get(), name, st, dir / name);
      else if (::fchmodat(dir_fd.get(), name.c_str(), st.st_mode & 07777, 0) != 0)
        throw last_os_error(dir / name);
    } catch (...) {
      ::unlinkat(dir_fd.get(), name.c_str(), 0);
      throw;
    }
    return dir / name;
  }
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (!in.ok()) throw last_os_error(src);
  if (::fstat(in.get(), &st) != 0) throw last_os_error(src);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, src);
  std::string name;
  UniqueFd out = file_copy::create_temp_file(dir_fd.get(), name, dir);
  fs::path tmp = dir / name;
  try {
    file_copy::copy_contents(in.get(), out.get(), st.st_size, src, tmp);
    file_copy::copy_attributes(in.get(), out.get(), st, tmp);
    if (::fsync(out.get()) != 0) throw last_os_error(tmp);
    out.close_or_throw(tmp);
  } catch (...) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    throw;
  }
  return tmp;
}

bool move_would_take_kept(const fs::path& moved, const fs::path& kept) {
  if (same_single_file(moved, kept)) return true;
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

Mover::Mover(fs::path root_path)
    : root(std::move(root_path)),
      dups_dir(migrate_legacy_dups_dir(root)),
      log_path_(dups_dir / MOVE_LOG_FILENAME),
      run_start_ns_(now_ns()) {
  remove_stale_temporaries();
}

int Mover::root_fd() const {
  if (!root_fd_.ok()) root_fd_ = beneath::open_dir_path(root.native());
  return root_fd_.get();
}

void Mover::move_noreplace_beneath(std::string_view src_rel, std::string_view dst_rel) {
  const auto [src_folder, src_name] = beneath::split_last(src_rel);
  const auto [dst_folder, dst_name] = beneath::split_last(dst_rel);
  const fs::path src_path = root / src_rel, dst_path = root / dst_rel;
  if (beneath::components(src_rel).empty() || beneath::components(dst_rel).empty())
    throw two_path_error(EINVAL, src_path, dst_path);
  UniqueFd src_dir = beneath::open_dir(root_fd(), src_folder);
  if (!entry_status(src_dir.get(), text_of(src_name), src_path.parent_path())) throw os_error(ENOENT, src_path);
  UniqueFd dst_dir = beneath::make_dirs(root_fd(), dst_folder);
  const Entry src{src_dir.get(), text_of(src_name), src_path};
  const Entry dst{dst_dir.get(), text_of(dst_name), dst_path};
  try {
    rename_entry_noreplace(src, dst);
    return;
  } catch (const OsError& e) {
    if (e.code() != EXDEV) throw;
  }
  // The copy is made in a folder of our own beside its place, named first
  // in a record in the quarantine folder: a copy cut short by a kill is
  // then found, and removed, by the next run.
  UniqueFd dups = ensure_dups_dir();
  const CopyRecord record(dups.get(), dups_dir, dst_dir.get(), std::string(dst_folder), dst_path.parent_path());
  const Entry scratch{record.folder(), {}, record.folder_path()};
  copy_across(
      src, dst, scratch, [&] { on_copied(src); }, [&] { on_placed(src); });
}

fs::path Mover::move_into(std::string_view subdir, const fs::path& src, std::string_view rel_path) {
  refuse_after_log_failure();
  // The source, reached from the root without following links.
  const MoveSource from = reach_source(root_fd(), dups_dir, subdir, src, rel_path,
                                       [](int dir, const std::string& name, const fs::path& where) {
                                         return entry_status(dir, name, where).has_value();
                                       });
  if (!from.present) {
    // Asked again after it happened: the file is where an earlier move put it.
    UniqueFd dups(::openat(root_fd(), dups_dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dups.ok())
      if (auto folder = quarantine_folder(dups.get(), dups_dir, from.folder_parts, false))
        if (auto found = existing_in(folder->first.get(), folder->second, from.leaf, from.folder_parts.empty()))
          return *found;
    throw could_not_move(src, from.natural, "source missing and destination not found", ENOENT);
  }

  UniqueFd dups = ensure_dups_dir();
  auto folder = quarantine_folder(dups.get(), dups_dir, from.folder_parts, true);
  const int dst_dir = folder->first.get();
  const fs::path& dst_folder = folder->second;
  const bool top = from.folder_parts.empty();
  // The names of our temporary copies are kept for them in the top level,
  // so that removing an interrupted run's copies never takes a user's file
  // of such a name: that file gets a collision name.
  const long first = top && file_copy::is_temp_name(from.leaf) ? 1 : 0;
  auto [name, n] = first_free_name(dst_dir, from.leaf, first, dst_folder, top);
  const Entry source{from.dir.get(), from.name, src};
  const Entry scratch{dups.get(), {}, dups_dir};
  for (;;) {
    fs::path dst = dst_folder / name;
    log_move(src, dst);
    try {
      const Entry target{dst_dir, name, dst};
      if (subdir.empty())
        put_in_place(source, target, scratch);
      else
        put_unused_in_place(source, target, scratch);
      return dst;
    } catch (const OsError& e) {
      // Something took the name since it was chosen: take the next one.
      if (e.code() == EEXIST && entry_status(dst_dir, name, dst_folder)) {
        std::tie(name, n) = first_free_name(dst_dir, from.leaf, n + 1, dst_folder, top);
        continue;
      }
      if (!entry_status(from.dir.get(), from.name, src.parent_path()))
        if (auto found = existing_in(dst_dir, dst_folder, name)) return *found;
      std::throw_with_nested(could_not_move(src, dst, e.what(), e.code()));
    }
  }
}

UniqueFd Mover::ensure_dups_dir() const {
  const std::string name = dups_dir.filename().native();
  if (::mkdirat(root_fd(), name.c_str(), 0777) != 0 && errno != EEXIST) throw last_os_error(dups_dir);
  UniqueFd fd(::openat(root_fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok()) return fd;
  // Something else holds the name: the creation is what failed.
  if (errno == ENOTDIR) throw os_error(EEXIST, dups_dir);
  throw last_os_error(dups_dir);
}

void Mover::log_move(const fs::path& src, const fs::path& dst) {
  // No move without its whole line: the log is how the user, and a
  // restore, find every file again.
  try {
    UniqueFd dups = ensure_dups_dir();
    file_io::append_line(dups.get(), MOVE_LOG_FILENAME, log_line(src, dst), log_path_);
  } catch (const OsError& e) {
    log_failure_ = mover_detail::log_failure(log_path_, e);
    throw *log_failure_;
  }
}

fs::path Mover::resolve_collision(const fs::path& target) const {
  UniqueFd dir = beneath::open_dir_path(target.parent_path().native());
  return target.parent_path() / first_free_name(dir.get(), target.filename().native(), 0, target.parent_path()).first;
}

std::optional<fs::path> Mover::existing_dest(const fs::path& dst) const {
  UniqueFd dir(::open(dst.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  return existing_in(dir.get(), dst.parent_path(), dst.filename().native());
}

void Mover::rename_entry_noreplace(const Entry& src, const Entry& dst) {
  if (int err = rename_noreplace_at(src.dir, src.name.c_str(), dst.dir, dst.name.c_str()))
    throw two_path_error(err, src.path, dst.path);
}

void Mover::put_in_place(const Entry& src, const Entry& dst, const Entry& scratch) {
  try {
    rename_entry_noreplace(src, dst);
  } catch (const OsError& e) {
    if (e.code() != EXDEV) throw;
    copy_across(
        src, dst, scratch, [&] { on_copied(src); }, [&] { on_placed(src); });
  }
}

void Mover::put_unused_in_place(const Entry& src, const Entry& dst, const Entry& scratch) {
  struct stat st {};
  if (::fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw last_os_error(src.path);
  // A link is never held open (opening it opens its target), and moving it
  // leaves the target where it is; nodes are not the scan's to move.
  if (!S_ISREG(st.st_mode)) return put_in_place(src, dst, scratch);
  {
    // The system grants a write lease only while no other descriptor of
    // the file is open anywhere, and while it is held nobody else's open
    // of the file completes: it both checks and keeps others out.
    UniqueFd fd(::openat(src.dir, src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) {
      if (errno == EAGAIN) throw file_copy::busy_error("still open in another program", src.path);
      throw file_copy::busy_error(
          fmt::format("cannot tell whether another program has it open ({})", std::strerror(errno)), src.path);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw last_os_error(src.path);
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
      throw file_copy::busy_error("replaced while being moved", src.path);
    const file_copy::WriteLease lease(fd.get(), src.path);
    if (!lease.held()) throw file_copy::busy_error("cannot tell whether another program has it open", src.path);
    bool renamed = true;
    try {
      rename_entry_noreplace(src, dst);
    } catch (const OsError& e) {
      if (e.code() != EXDEV) throw;
      renamed = false;  // copied below, under a lease of its own
    }
    if (renamed) {
      // Someone began to open it during the rename: that open waits for
      // the lease and would find the quarantined file. It goes back first.
      if (lease.broken() && rename_noreplace_at(dst.dir, dst.name.c_str(), src.dir, src.name.c_str()) == 0)
        throw file_copy::busy_error("opened by another program while being moved", src.path);
      return;
    }
  }
  copy_across(
      src, dst, scratch, [&] { on_copied(src); }, [&] { on_placed(src); });
}

void Mover::remove_stale_temporaries() const {
  // Only our own temporary names, only directly in the quarantine folder
  // (where every copy is made), only ones older than this run and made by
  // a process that is gone: a copy in progress is never taken away. Best
  // effort.
  try {
    UniqueFd dups(::openat(root_fd(), dups_dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dups.ok()) return;
    UniqueFd listing_fd(::fcntl(dups.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing_fd.ok()) return;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (!listing) return;
    listing_fd.release();  // closedir closes it now
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      const std::string_view maker =
          name.starts_with(COPY_RECORD_PREFIX) ? name.substr(COPY_RECORD_PREFIX.size()) : name;
      if (!file_copy::is_temp_name(maker) || file_copy::temp_maker_alive(maker)) continue;
      struct stat st {};
      if (::fstatat(dups.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
          ns_of(st.st_ctim) < run_start_ns_)
        stale.emplace_back(e->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
      if (name.starts_with(COPY_RECORD_PREFIX))
        if (const std::optional<std::string> copy = recorded_copy_folder(dups.get(), name.c_str()))
          remove_copy_folder(root_fd(), *copy);
      ::unlinkat(dups.get(), name.c_str(), 0);
    }
  } catch (const OsError&) {
  }
}
