#include "quarantine/mover.h"
#include "quarantine/mover_detail.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "os/win32.h"
#include "quarantine/move_log.h"
#include "scan/scanner.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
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

constexpr DWORD FOLDER_ACCESS = FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;

// The status of the entry `name` in the folder `dir` itself (a reparse
// point is not followed); no value when there is none.
std::optional<win32::Facts> entry_status(int dir, const std::string& name, const fs::path& where) {
  const UniqueFd fd = win32::open(win32::child_path(dir, name), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) {
    const int err = win32::errno_of(GetLastError());
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw os_error(err, where / platform::path_from_text(name));
  }
  return win32::facts_of(win32::handle_of(fd.get()));
}

std::pair<std::string, long> first_free_name(int dir, std::string_view name, long first, const fs::path& where,
                                             bool top_of_quarantine = false) {
  for (long n = first;; ++n) {
    std::string candidate = collision_name(name, n);
    if (mover_detail::is_reserved_name(candidate, top_of_quarantine)) continue;
    if (!entry_status(dir, candidate, where)) return {candidate, n};
  }
}

// Renames the entry open at `src` (the very file, wherever its name went)
// to `dst`, never replacing an entry there: 0 or an errno value.
int rename_open_noreplace(HANDLE src, const std::wstring& dst) {
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + dst.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(dst.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, dst.data(), info->FileNameLength);
  if (SetFileInformationByHandle(src, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) return 0;
  return win32::errno_of(GetLastError());
}

// Renames `src` to `dst` by name, never replacing: 0 or an errno value.
int rename_path_noreplace(const std::wstring& src, const std::wstring& dst) {
  if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return win32::errno_of(GetLastError());
}

std::optional<fs::path> existing_in(int folder, const fs::path& folder_path, std::string_view name,
                                    bool top_of_quarantine = false) {
  for (long n = 0; n <= MAX_PROBED_COLLISION; ++n) {
    const std::string candidate = collision_name(name, n);
    if (mover_detail::is_reserved_name(candidate, top_of_quarantine)) continue;
    if (entry_status(folder, candidate, folder_path)) return folder_path / platform::path_from_text(candidate);
  }
  return std::nullopt;
}

UniqueFd open_folder_child(int dir, const std::string& name) {
  try {
    return beneath::open_child_dir(dir, name);
  } catch (const OsError&) {
    return UniqueFd();
  }
}

// The folder for `parts` below the open folder `top`: each name, or the
// first of its collision names, that is a real folder (or, with `create`,
// free to become one). An entry of another kind, a reparse point included,
// is passed over, so nothing earlier quarantined ever blocks a later move.
std::optional<std::pair<UniqueFd, fs::path>> quarantine_folder(int top, fs::path path,
                                                               const std::vector<std::string_view>& parts,
                                                               bool create) {
  UniqueFd cur = beneath::open_dir(top, "");
  for (std::string_view part : parts) {
    for (long n = 0;; ++n) {
      const std::string name = collision_name(part, n);
      std::optional<win32::Facts> st = entry_status(cur.get(), name, path);
      if (!st) {
        if (!create) return std::nullopt;
        const std::wstring full = win32::child_path(cur.get(), name);
        if (!CreateDirectoryW(full.c_str(), nullptr)) {
          if (GetLastError() == ERROR_ALREADY_EXISTS) {
            --n;  // taken meanwhile: look at the same name again
            continue;
          }
          throw win32::last_error(path / platform::path_from_text(name));
        }
      } else if (!st->is_folder() || st->is_reparse_point()) {
        continue;
      }
      UniqueFd next = open_folder_child(cur.get(), name);
      if (!next.ok()) continue;  // swapped for something else meanwhile
      cur = std::move(next);
      path /= platform::path_from_text(name);
      break;
    }
  }
  return std::make_pair(std::move(cur), std::move(path));
}

// A directory entry: the folder that holds it, by volume and file number
// (links on the way resolved), its name, and the identity of what the
// entry itself holds (a link not followed).
struct EntryId {
  std::uint64_t volume, index;
  std::wstring name;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held;
  bool operator==(const EntryId& o) const {
    if (volume != o.volume || index != o.index) return false;
    if (name == o.name) return true;
    // Names that differ only in case are one entry in a folder that ignores
    // case, and two in one that does not (made through WSL or wine): there
    // the two hold different files.
    return win32::same_path(name, o.name) && held && o.held && *held == *o.held;
  }
};

std::optional<EntryId> entry_id(const fs::path& p) {
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const UniqueFd fd = win32::open(win32::extended(parent), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::yes);
  if (!fd.ok()) return std::nullopt;
  const std::optional<win32::Facts> f = win32::facts_of(win32::handle_of(fd.get()));
  if (!f) return std::nullopt;
  EntryId id{f->volume, f->index, p.filename().native(), std::nullopt};
  const UniqueFd entry = win32::open(win32::extended(p), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::no);
  if (entry.ok())
    if (const std::optional<win32::Facts> e = win32::facts_of(win32::handle_of(entry.get())))
      id.held = std::make_pair(e->volume, e->index);
  return id;
}

std::optional<win32::Facts> facts_at_path(const fs::path& p, win32::Follow follow) {
  const UniqueFd fd = win32::open(win32::extended(p), FILE_READ_ATTRIBUTES, OPEN_EXISTING, follow);
  if (!fd.ok()) return std::nullopt;
  return win32::facts_of(win32::handle_of(fd.get()));
}

}  // namespace

fs::path migrate_legacy_dups_dir(const fs::path& root) {
  const fs::path hidden = root / DUPS_DIRNAME;
  const fs::path legacy = root / LEGACY_DUPS_DIRNAME;
  const std::optional<win32::Facts> legacy_facts = facts_at_path(legacy, win32::Follow::yes);
  if (!legacy_facts || !legacy_facts->is_folder() || facts_at_path(hidden, win32::Follow::yes)) return hidden;
  try {
    rename_noreplace(windows_safe(legacy), windows_safe(hidden));
    return hidden;
  } catch (const OsError&) {
    return legacy;
  }
}

fs::path windows_safe(const fs::path& p) { return fs::path(win32::extended(p)); }

void rename_noreplace(const fs::path& src, const fs::path& dst) {
  if (int err = rename_path_noreplace(win32::extended(src), win32::extended(dst))) throw two_path_error(err, src, dst);
}

fs::path copy_to_temp(const fs::path& src, const fs::path& dir, bool follow_links) {
  static std::atomic<unsigned long> counter{0};
  const std::optional<win32::Facts> f = facts_at_path(src, follow_links ? win32::Follow::yes : win32::Follow::no);
  if (!f) throw win32::last_error(src);
  if (f->is_folder()) throw os_error(EISDIR, src);
  for (;;) {
    const fs::path tmp = dir / fmt::format(".tovrin-tmp-{}-{}", GetCurrentProcessId(), counter++);
    DWORD flags = COPY_FILE_FAIL_IF_EXISTS;
    if (!follow_links) flags |= COPY_FILE_COPY_SYMLINK;
    if (CopyFileExW(win32::extended(src).c_str(), win32::extended(tmp).c_str(), nullptr, nullptr, nullptr, flags))
      return tmp;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) throw win32::error(err, src);
  }
}

bool move_would_take_kept(const fs::path& moved, const fs::path& kept) {
  // One file at two names of one link count: a second path to the same entry.
  const std::optional<win32::Facts> m = facts_at_path(moved, win32::Follow::no);
  const std::optional<win32::Facts> k = facts_at_path(kept, win32::Follow::yes);
  if (m && k && !m->is_folder() && m->same_file(*k) && m->links == 1) return true;
  const std::optional<EntryId> moved_id = entry_id(moved);
  if (!moved_id) return false;
  constexpr int MAX_LINKS = 40;
  fs::path cur = kept;
  for (int i = 0; i <= MAX_LINKS; ++i) {
    if (entry_id(cur) == moved_id) return true;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(cur, ec))) return false;
    fs::path target = fs::read_symlink(cur, ec);
    if (ec) return false;
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return false;
}

Mover::Mover(fs::path root_)
    : root(std::move(root_)),
      dups_dir(migrate_legacy_dups_dir(root)),
      log_path_(dups_dir / MOVE_LOG_FILENAME),
      run_start_ns_(0) {
  remove_stale_temporaries();
}

int Mover::root_fd() const {
  if (!root_fd_.ok()) root_fd_ = beneath::open_dir_path(root);
  return root_fd_.get();
}

void Mover::move_noreplace_beneath(std::string_view src_rel, std::string_view dst_rel) {
  const auto [src_folder, src_name] = beneath::split_last(src_rel);
  const auto [dst_folder, dst_name] = beneath::split_last(dst_rel);
  const fs::path src_path = root / platform::path_from_text(src_rel),
                 dst_path = root / platform::path_from_text(dst_rel);
  if (beneath::components(src_rel).empty() || beneath::components(dst_rel).empty())
    throw two_path_error(EINVAL, src_path, dst_path);
  UniqueFd src_dir = beneath::open_dir(root_fd(), src_folder);
  if (!entry_status(src_dir.get(), std::string(src_name), src_path.parent_path())) throw os_error(ENOENT, src_path);
  UniqueFd dst_dir = beneath::make_dirs(root_fd(), dst_folder);
  const Entry src{src_dir.get(), std::string(src_name), src_path};
  const Entry dst{dst_dir.get(), std::string(dst_name), dst_path};
  put_in_place(src, dst, dst);
}

fs::path Mover::move_into(std::string_view subdir, const fs::path& src, std::string_view rel_path) {
  refuse_after_log_failure();
  // The source, reached from the root without following links.
  const MoveSource from = reach_source(root_fd(), dups_dir, subdir, src, rel_path,
                                       [](int dir, const std::string& name, const fs::path& where) {
                                         return entry_status(dir, name, where).has_value();
                                       });
  const std::string dups_name = platform::path_text(dups_dir.filename());

  if (!from.present) {
    // Asked again after it happened: the file is where an earlier move put it.
    if (UniqueFd dups = open_folder_child(root_fd(), dups_name); dups.ok())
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
  auto [name, n] = first_free_name(dst_dir, from.leaf, 0, dst_folder, top);
  const Entry source{from.dir.get(), from.name, src};
  for (;;) {
    const fs::path dst = dst_folder / platform::path_from_text(name);
    log_move(src, dst);
    try {
      const Entry target{dst_dir, name, dst};
      if (subdir.empty())
        put_in_place(source, target, target);
      else
        put_unused_in_place(source, target, target);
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
  const std::string name = platform::path_text(dups_dir.filename());
  const std::wstring full = win32::child_path(root_fd(), name);
  if (!CreateDirectoryW(full.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw win32::last_error(dups_dir);
  try {
    return beneath::open_child_dir(root_fd(), name);
  } catch (const OsError& e) {
    // Something else holds the name: the creation is what failed.
    if (e.code() == ENOTDIR) throw os_error(EEXIST, dups_dir);
    throw;
  }
}

void Mover::log_move(const fs::path& src, const fs::path& dst) {
  // No move without its whole line, as on every system.
  try {
    UniqueFd dups = ensure_dups_dir();
    file_io::append_line(dups.get(), MOVE_LOG_FILENAME, move_log::format_line(src, dst), log_path_);
  } catch (const OsError& e) {
    log_failure_ = mover_detail::log_failure(log_path_, e);
    throw *log_failure_;
  }
}

fs::path Mover::resolve_collision(const fs::path& target) const {
  UniqueFd dir = beneath::open_dir_path(target.parent_path());
  return target.parent_path() /
         platform::path_from_text(
             first_free_name(dir.get(), platform::path_text(target.filename()), 0, target.parent_path()).first);
}

std::optional<fs::path> Mover::existing_dest(const fs::path& dst) const {
  try {
    UniqueFd dir = beneath::open_dir_path(dst.parent_path());
    return existing_in(dir.get(), dst.parent_path(), platform::path_text(dst.filename()));
  } catch (const OsError&) {
    return std::nullopt;
  }
}

void Mover::rename_entry_noreplace(const Entry& src, const Entry& dst) {
  // The source is opened itself (a link as the link), its identity read,
  // and the open file renamed: a file swapped in at the name after the
  // checks is never the one moved. Both paths are in the extended-length
  // form, and the destination folder was reached without any reparse point.
  const std::wstring from = win32::child_path(src.dir, src.name);
  const std::wstring to = win32::child_path(dst.dir, dst.name);
  UniqueFd fd = win32::open(from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) throw two_path_error(win32::errno_of(GetLastError()), src.path, dst.path);
  const HANDLE h = win32::handle_of(fd.get());
  const std::optional<win32::Facts> before = win32::facts_of(h);
  if (!before) throw two_path_error(win32::errno_of(GetLastError()), src.path, dst.path);
  if (before->is_folder() && !before->is_reparse_point()) throw two_path_error(EISDIR, src.path, dst.path);
  // The name must still lead to the file opened.
  const std::optional<win32::Facts> named = entry_status(src.dir, src.name, src.path.parent_path());
  if (!named || !named->same_file(*before)) throw two_path_error(EBUSY, src.path, dst.path);
  int err = rename_open_noreplace(h, to);
  if (err == EINVAL || err == EIO) {
    // A system without renames by handle: by name, still never replacing.
    fd.reset();
    err = rename_path_noreplace(from, to);
  }
  if (err != 0) throw two_path_error(err, src.path, dst.path);
}

void Mover::put_in_place(const Entry& src, const Entry& dst, const Entry&) {
  // A move never leaves the volume: the quarantine is inside the root, and
  // a folder of another volume is only reachable through a mount point,
  // which the walk never enters. EXDEV from here stays an error.
  rename_entry_noreplace(src, dst);
}

void Mover::put_unused_in_place(const Entry& src, const Entry& dst, const Entry& scratch) {
  // A handle that shares nothing but deletion is refused while any other
  // program has the file open to read, write or delete it, and while it is
  // held nobody else can open it so; the rename's own handle (delete
  // access) is still let in. Sharing is checked only for a handle that
  // asks for data or delete access, hence DELETE here.
  const UniqueFd guard = win32::open(win32::child_path(src.dir, src.name), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     OPEN_EXISTING, win32::Follow::no, 0, FILE_SHARE_DELETE);
  if (!guard.ok()) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
      throw OsError(fmt::format("still open in another program: {}", platform::path_text(src.path)), EBUSY);
    throw two_path_error(win32::errno_of(err), src.path, dst.path);
  }
  put_in_place(src, dst, scratch);
}

// The Windows mover never makes temporary copies: there is nothing of an
// earlier run's to remove.
void Mover::remove_stale_temporaries() const {}
