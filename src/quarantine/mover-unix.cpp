#include "os/file_io.h"
#include "quarantine/mover.h"
#include "quarantine/mover_detail.h"
#include "quarantine/mover_os.h"

#include "os/beneath.h"
#include "os/folder_reader.h"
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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

using mover_detail::two_path_error;

namespace {

// The status of the entry `name` in the folder `dir` itself (a link is not
// followed); no value when there is none.
std::optional<struct stat> entry_status(int dir, const std::string& name, const fs::path& where) {
  return beneath::entry_status(dir, name, where / name);
}

// Removes the entry `name` of `dir` when it is still the file `st` describes.
void remove_if_same(int dir, const std::string& name, const struct stat& st) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino)
    ::unlinkat(dir, name.c_str(), 0);
}

// After `dst` was made a hard link of `src`, the name `src` goes, but only
// while it still names the file linked: what another program put there
// meanwhile stays, and the file linked is in its place either way. 0 or
// errno (and then no link left).
int drop_linked_source(int src_dir, const char* src, int dst_dir, const char* dst) {
  struct stat linked {
  }, named{};
  if (::fstatat(dst_dir, dst, &linked, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (::fstatat(src_dir, src, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != linked.st_dev ||
      named.st_ino != linked.st_ino)
    return 0;
  if (::unlinkat(src_dir, src, 0) == 0 || errno == ENOENT) return 0;
  const int err = errno;
  remove_if_same(dst_dir, dst, linked);
  return err;
}

// Renames without ever replacing an entry at the destination; 0 or errno.
int rename_noreplace_at(int src_dir, const char* src, int dst_dir, const char* dst) {
  if (::renameat2(src_dir, src, dst_dir, dst, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // The file system lacks the flag. A hard link refuses to replace too.
  if (::linkat(src_dir, src, dst_dir, dst, 0) == 0) return drop_linked_source(src_dir, src, dst_dir, dst);
  err = errno;
  if (err == EEXIST || err == EXDEV || err == ENOENT) return err;
  // No hard links here either (or a folder): test, then rename, which
  // leaves only a short window.
  struct stat st {};
  if (::fstatat(dst_dir, dst, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(src_dir, src, dst_dir, dst) == 0 ? 0 : errno;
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

std::int64_t ns_of(const struct timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// What a record of a copy in progress begins with; the rest of its line is
// the copy's folder, relative to the root. Its name is COPY_RECORD_PREFIX
// and a temporary name of the process that made it.
constexpr std::string_view COPY_RECORD_HEAD = "copy in progress\t";
constexpr std::size_t MAX_COPY_RECORD_BYTES = std::size_t{64} * 1024;

// A private folder for one copy into the tree, made in `dir` (at `rel`
// below the root) under a fresh temporary name that a record file in the
// quarantine folder names before the folder exists. Both go when the copy
// is over, whatever became of it.
class CopyRecord {
 public:
  CopyRecord(int dups, const fs::path& dups_path, int dir, const std::string& rel, const fs::path& dir_path)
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
  for (NamedEntry& e : entries_of(dir)) names.push_back(std::move(e.name));
  return names;
}

// What became of a copy's folder that the sweep went to remove.
enum class CopyFolderFate {
  gone,       // removed, or never made
  stays,      // its maker still at work, a folder mounted read-only, something not ours in it
  not_there,  // nothing at its place, or the way there is no longer plain folders
};

// Removes a copy's folder left by a process that is gone, and what our own
// copy made in it; reached from the root without following links.
CopyFolderFate remove_copy_folder(int root, const std::string& rel) {
  try {
    const auto [parent_rel, name] = beneath::split_last(rel);
    const std::string folder_name(name);
    if (!file_copy::is_temp_name(folder_name)) return CopyFolderFate::gone;  // never one of ours
    if (file_copy::temp_maker_alive(folder_name)) return CopyFolderFate::stays;
    const UniqueFd parent = beneath::open_dir(root, parent_rel);
    const UniqueFd folder = beneath::open_child_dir(parent.get(), folder_name);
    for (const std::string& n : names_in(folder.get()))
      if (file_copy::is_temp_name(n)) ::unlinkat(folder.get(), n.c_str(), 0);
    if (::unlinkat(parent.get(), folder_name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
      return CopyFolderFate::gone;
    return CopyFolderFate::stays;
  } catch (const OsError& e) {
    return beneath::leads_nowhere(e.code()) ? CopyFolderFate::not_there : CopyFolderFate::stays;
  }
}

// True once the copy's folder that a record names (at `rel`) is gone, so
// that the record may go: removed at its place, or, when it is not there,
// after a scan (`met`: the copies' folders the walk came upon) at the one
// place the walk met a folder of its unique name; met nowhere, it is
// nowhere in the tree the walk went. Before a scan, or when two folders
// bear the name (no telling which is ours), the record stays.
bool copy_folder_removed(int root, const std::string& rel, const std::vector<std::string>* met) {
  const CopyFolderFate fate = remove_copy_folder(root, rel);
  if (fate != CopyFolderFate::not_there) return fate == CopyFolderFate::gone;
  if (!met) return false;
  const std::string_view unique_name = beneath::split_last(rel).second;
  const std::string* moved = nullptr;
  for (const std::string& m : *met) {
    if (beneath::split_last(m).second != unique_name) continue;
    if (moved) return false;
    moved = &m;
  }
  return !moved || remove_copy_folder(root, *moved) != CopyFolderFate::stays;
}

}  // namespace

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

namespace mover_os {

namespace {

// The write lease that keeps other programs out, on a descriptor of its own.
class LeaseGuard : public UseGuard {
 public:
  LeaseGuard(UniqueFd fd, const fs::path& path) : fd_(std::move(fd)), lease_(fd_.get(), path) {}
  bool held() const { return lease_.held(); }
  bool broken() const override { return lease_.broken(); }

 private:
  UniqueFd fd_;
  file_copy::WriteLease lease_;
};

UniqueFd open_folder_entry(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::optional<EntryStatus> entry_status(int dir, const std::string& name, const fs::path& where) {
  const std::optional<struct stat> st = ::entry_status(dir, name, where);
  if (!st) return std::nullopt;
  return EntryStatus{S_ISDIR(st->st_mode)};
}

std::optional<EntryStatus> status_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return EntryStatus{S_ISDIR(st.st_mode)};
  // Absence, also through a non-folder or a link loop, is "nothing"; any
  // other failure, such as permission denied, is an error.
  if (beneath::leads_nowhere(errno)) return std::nullopt;
  throw last_os_error(path);
}

UniqueFd reopen_folder(int dir, const fs::path& where) {
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) throw last_os_error(where);
  return fd;
}

bool make_folder(int dir, const std::string& name, const fs::path& where) {
  if (::mkdirat(dir, name.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  throw last_os_error(where / name);
}

UniqueFd open_child_folder(int dir, const std::string& name, const fs::path& shown) {
  UniqueFd fd = open_folder_entry(dir, name);
  if (!fd.ok()) throw last_os_error(shown);
  return fd;
}

UniqueFd open_seen_folder(int dir, const std::string& name, const fs::path& where) {
  UniqueFd fd = open_folder_entry(dir, name);
  if (!fd.ok() && !beneath::is_unreachable_error(errno)) throw last_os_error(where / name);
  return fd;
}

void rename_noreplace(const Entry& src, const Entry& dst) {
  if (int err = rename_noreplace_at(src.dir, src.name.c_str(), dst.dir, dst.name.c_str()))
    throw two_path_error(err, src.path, dst.path);
}

void copy_across(const OsError&, const Entry& src, const Entry& dst, const Entry& scratch, const CopySteps& steps) {
  ::copy_across(src, dst, scratch, steps.copied, steps.placed);
}

void copy_across_recorded(const OsError&, const Entry& src, const Entry& dst, std::string_view dst_folder_rel,
                          const Entry& dups, const CopySteps& steps) {
  const CopyRecord record(dups.dir, dups.path, dst.dir, std::string(dst_folder_rel), dst.path.parent_path());
  const Entry scratch{record.folder(), {}, record.folder_path()};
  ::copy_across(src, dst, scratch, steps.copied, steps.placed);
}

std::unique_ptr<UseGuard> guard_against_use(const Entry& src, const Entry&) {
  struct stat st {};
  if (::fstatat(src.dir, src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw last_os_error(src.path);
  // A link is never held open (opening it opens its target), and moving it
  // leaves the target where it is; nodes are not the scan's to move.
  if (!S_ISREG(st.st_mode)) return nullptr;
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
  auto guard = std::make_unique<LeaseGuard>(std::move(fd), src.path);
  if (!guard->held()) throw file_copy::busy_error("cannot tell whether another program has it open", src.path);
  return guard;
}

bool one_file_at_two_paths(const fs::path& moved, const fs::path& kept) { return ::same_single_file(moved, kept); }

bool same_entry(const fs::path& a, const fs::path& b) {
  const std::optional<EntryId> id = entry_id(a);
  return id && entry_id(b) == id;
}

bool is_own_temporary(std::string_view name) { return file_copy::is_temp_name(name); }

std::vector<std::string> stale_temporaries(int dups, std::int64_t run_start_ns) {
  std::vector<std::string> stale;
  for (std::string& name : names_in(dups)) {
    const std::string_view maker = std::string_view(name).starts_with(COPY_RECORD_PREFIX)
                                       ? std::string_view(name).substr(COPY_RECORD_PREFIX.size())
                                       : std::string_view(name);
    if (!file_copy::is_temp_name(maker) || file_copy::temp_maker_alive(maker)) continue;
    struct stat st {};
    if (::fstatat(dups, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ns_of(st.st_ctim) < run_start_ns)
      stale.push_back(std::move(name));
  }
  return stale;
}

void remove_temporary(int root, int dups, const std::string& name, const std::vector<std::string>* met_copy_folders) {
  if (name.starts_with(COPY_RECORD_PREFIX))
    if (const std::optional<std::string> copy = recorded_copy_folder(dups, name.c_str()))
      if (!copy_folder_removed(root, *copy, met_copy_folders)) return;  // the record names what is left
  ::unlinkat(dups, name.c_str(), 0);
}

}  // namespace mover_os
