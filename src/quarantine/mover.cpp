#include "quarantine/mover.h"
#include "quarantine/mover_detail.h"
#include "quarantine/mover_os.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/platform.h"
#include "quarantine/move_log.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

namespace fs = std::filesystem;

namespace mover_detail {

namespace {

// Longest name most file systems take, in bytes.
constexpr std::size_t MAX_NAME = 255;

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

// "{stem}_{n}{suffix}" (the name itself for n = 0). A name too long for the
// file system keeps its number and suffix and gives up the end of its stem.
std::string collision_name(std::string_view name, long n) {
  if (n == 0) return std::string(name);
  const text::NameParts parts = text::split_name(name);
  const std::string tail = fmt::format("_{}{}", n, parts.suffix);
  if (parts.stem.size() + tail.size() <= MAX_NAME) return fmt::format("{}{}", parts.stem, tail);
  if (tail.size() < MAX_NAME) return std::string(cut_utf8(parts.stem, MAX_NAME - tail.size())) + tail;
  // A suffix that fills the name by itself: keep as much of it as fits.
  const std::string number = fmt::format("_{}", n);
  return std::string(cut_utf8(name, MAX_NAME - number.size())) + number;
}

OsError two_path_error(int err, const fs::path& src, const fs::path& dst) {
  return OsError(fmt::format("{}: {} -> {}", std::strerror(err), platform::path_text(src), platform::path_text(dst)),
                 err);
}

OsError could_not_move(const fs::path& src, const fs::path& dst, std::string_view why, int code) {
  return OsError(fmt::format("Could not move {} -> {}: {}", platform::path_text(src), platform::path_text(dst), why),
                 code);
}

OsError busy_error(std::string_view why, const fs::path& path) {
  return OsError(fmt::format("{}: {}", why, platform::path_text(path)), EBUSY);
}

MoveSource reach_source(int root_fd, const fs::path& dups_dir, std::string_view subdir, const fs::path& src,
                        std::string_view rel_path) {
  const std::vector<std::string_view> parts = beneath::components(rel_path);  // refuses "." and ".."
  if (parts.empty()) throw os_error(EINVAL, src);
  MoveSource source;
  source.natural = dups_dir;
  if (!subdir.empty()) source.natural /= platform::path_from_text(subdir);
  for (std::string_view part : parts) source.natural /= platform::path_from_text(part);

  const auto [src_folder, src_leaf] = beneath::split_last(rel_path);
  source.name = std::string(src_leaf);
  try {
    source.dir = beneath::open_dir(root_fd, src_folder);
    source.present = mover_os::entry_status(source.dir.get(), source.name, src.parent_path()).has_value();
  } catch (const OsError& e) {
    if (beneath::is_unreachable_error(e.code()))
      throw could_not_move(src, source.natural, "a folder on its path is no longer a folder of the tree", e.code());
    if (e.code() != ENOENT) throw;
  }

  if (!subdir.empty()) source.folder_parts.push_back(subdir);
  source.folder_parts.insert(source.folder_parts.end(), parts.begin(), parts.end() - 1);
  source.leaf = std::string(parts.back());
  return source;
}

}  // namespace mover_detail

std::optional<std::string> quarantine_folder_by_identity(const fs::path& folder) {
  // The first line is enough: every line names the same quarantine folder.
  constexpr std::size_t FIRST_LINE_BYTES = std::size_t{64} * 1024;
  const file_io::OpenedFile log =
      file_io::open_regular(folder / std::string(MOVE_LOG_FILENAME), file_io::Links::refuse);
  if (!log.ok()) return std::nullopt;
  std::string head(FIRST_LINE_BYTES, '\0');
  const long long got = file_io::read_at(log.fd.get(), head.data(), head.size(), 0);
  if (got <= 0) return std::nullopt;
  head.resize(static_cast<std::size_t>(got));
  const std::string_view line = std::string_view(head).substr(0, head.find('\n'));
  constexpr std::string_view ARROW = "\t->\t";
  const std::size_t arrow = line.find(ARROW);
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view dst = line.substr(arrow + ARROW.size());
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  const std::optional<file_io::OpenStatus> here = file_io::status_of_path(folder);
  if (!here) return std::nullopt;
  for (std::string_view name : ALL_DUPS_DIRNAMES) {
    const std::size_t at = dst.find(std::string(separator).append(name).append(separator));
    if (at == std::string_view::npos) continue;
    const std::optional<std::string> named = move_log::unescape_path(dst.substr(0, at + 1 + name.size()));
    if (!named) continue;
    const std::optional<file_io::OpenStatus> there = file_io::status_of_path(platform::path_from_text(*named));
    if (there && there->folder && there->device == here->device && there->inode == here->inode)
      return std::string(name);
  }
  return std::nullopt;
}

namespace {

// The next path of a chain of links, or no value when `p` is not a link.
std::optional<fs::path> next_in_link_chain(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
  fs::path target = fs::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return target.is_absolute() ? target : p.parent_path() / target;
}

}  // namespace

bool move_would_take_kept(const fs::path& moved, const fs::path& kept) {
  if (mover_os::one_file_at_two_paths(moved, kept)) return true;
  // The kernel gives up on chains longer than this, and so do we.
  constexpr int MAX_LINKS = 40;
  fs::path cur = kept;
  for (int i = 0; i <= MAX_LINKS; ++i) {
    if (mover_os::same_entry(moved, cur)) return true;
    std::optional<fs::path> next = next_in_link_chain(cur);
    if (!next) return false;
    cur = std::move(*next);
  }
  return false;
}

bool is_dups_dirname(std::string_view name) { return name == DUPS_DIRNAME || name == LEGACY_DUPS_DIRNAME; }

bool is_copy_folder_name(std::string_view name) { return mover_os::is_own_temporary(name); }

namespace {

// The file at a member's place is still the one the scan saw: same size
// and time, and the same file where the scan knew which.
bool as_scanned(const beneath::EntryFacts& now, const FileInfo& f) {
  if (now.is_folder || now.size != f.size || now.mtime != f.mtime) return false;
  return !f.scanned->known() || (now.device == f.scanned->device && now.number == f.scanned->number);
}

// What a repeated move found in the quarantine is this file, moved there
// before: the same file, or a copy of the same size and time on another
// file system. An older file that only has its name is not.
bool is_earlier_move_of(const beneath::EntryFacts& found, const FileInfo& f) {
  if (found.is_folder || found.size != f.size || found.mtime != f.mtime) return false;
  return !f.scanned->known() || found.device != f.scanned->device || found.number == f.scanned->number;
}

// A relative path's components joined by '/', as records hold them.
std::string rel_text(const fs::path& rel) {
  std::string out;
  for (const fs::path& part : rel) {
    if (!out.empty()) out += '/';
    out += platform::path_text(part);
  }
  return out;
}

}  // namespace

// A member of a group waited on screen while other programs went on
// working: it moves only while it is still what the scan saw, and only a
// move that happened counts as done.
fs::path Mover::move_to_dups(const FileInfo& file_info) {
  const fs::path src = file_info.path();
  if (!file_info.scanned) return move_into({}, src, file_info.rel_path).at;
  const fs::path natural = dups_dir / platform::path_from_text(platform::shown_rel(file_info.rel_path));
  const std::optional<beneath::EntryFacts> now = beneath::facts_at(root_fd(), file_info.rel_path);
  const bool gone = !now && !beneath::entry_exists(root_fd(), file_info.rel_path);
  if (!gone && !(now && as_scanned(*now, file_info)))
    throw mover_detail::could_not_move(src, natural, "it changed since the scan", EAGAIN);
  on_checked(src);
  // Gone when checked, the file was moved before or taken away: whatever
  // another program puts at its name from now on is not it, and stays.
  const Placement placed = gone ? earlier_move(src, file_info.rel_path) : move_into({}, src, file_info.rel_path);
  if (placed.found_by_name) {
    const std::string at_rel = rel_text(placed.at.lexically_relative(root));
    const std::optional<beneath::EntryFacts> found = beneath::facts_at(root_fd(), at_rel);
    if (!found || !is_earlier_move_of(*found, file_info))
      throw mover_detail::could_not_move(src, natural, "source missing and destination not found", ENOENT);
  }
  return placed.at;
}

fs::path Mover::move_unreadable(const fs::path& path, std::string_view rel_path) {
  return move_into(UNREADABLE_DIRNAME, path, rel_path).at;
}

fs::path Mover::move_zero_byte(const fs::path& path, std::string_view rel_path) {
  return move_into(ZERO_BYTE_DIRNAME, path, rel_path).at;
}

void Mover::refuse_after_log_failure() const {
  if (log_failure_) throw *log_failure_;
}

namespace mover_detail {

MoveLogFailure log_failure(const fs::path& log_path, const OsError& e) {
  std::string why;
  switch (e.code()) {
    case EMLINK:
      why = "it has a second name, a hard link that may lead outside the folder";
      break;
    case EINVAL:
    case ELOOP:
    case ENXIO:
      why = "not a regular file";
      break;
    default:
      why = std::strerror(e.code());
      break;
  }
  return MoveLogFailure(fmt::format("The move log {} cannot be written ({}); nothing is moved without its record, "
                                    "so nothing more moves in this run",
                                    platform::path_text(log_path), why),
                        e.code());
}

}  // namespace mover_detail

// ---- The move ----------------------------------------------------------------

namespace {

using mover_detail::collision_name;
using mover_detail::could_not_move;
using mover_detail::two_path_error;

bool entry_there(int dir, const std::string& name, const fs::path& where) {
  return mover_os::entry_status(dir, name, where).has_value();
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
    if (!entry_there(dir, candidate, where)) return {candidate, n};
  }
}

// Where an earlier move of `name` into `folder` ended: the name or one of
// its first collision names.
std::optional<fs::path> existing_in(int folder, const fs::path& folder_path, std::string_view name,
                                    bool top_of_quarantine = false) {
  for (long n = 0; n <= MAX_PROBED_COLLISION; ++n) {
    const std::string candidate = collision_name(name, n);
    if (mover_detail::is_reserved_name(candidate, top_of_quarantine)) continue;
    if (entry_there(folder, candidate, folder_path)) return folder_path / platform::path_from_text(candidate);
  }
  return std::nullopt;
}

// The folder for `parts` below the open folder `top`: each name, or the
// first of its collision names, that is a real folder (or, with `create`,
// free to become one). An entry of another kind, a link included, is
// passed over, so nothing earlier quarantined ever blocks a later move.
// No value when, without `create`, the folder does not exist.
std::optional<std::pair<UniqueFd, fs::path>> quarantine_folder(int top, fs::path path,
                                                               const std::vector<std::string_view>& parts,
                                                               bool create) {
  UniqueFd cur = mover_os::reopen_folder(top, path);
  for (std::string_view part : parts) {
    for (long n = 0;; ++n) {
      const std::string name = collision_name(part, n);
      const std::optional<mover_os::EntryStatus> st = mover_os::entry_status(cur.get(), name, path);
      if (!st) {
        if (!create) return std::nullopt;
        if (!mover_os::make_folder(cur.get(), name, path)) {
          --n;  // taken meanwhile: look at the same name again
          continue;
        }
      } else if (!st->is_folder) {
        continue;
      }
      UniqueFd next = mover_os::open_seen_folder(cur.get(), name, path);
      if (!next.ok()) continue;  // swapped for something else meanwhile
      cur = std::move(next);
      path /= platform::path_from_text(name);
      break;
    }
  }
  return std::make_pair(std::move(cur), std::move(path));
}

// Where an earlier move put the source `from` of `src`, by name only.
fs::path earlier_move_in(const UniqueFd& dups, const fs::path& dups_dir, const mover_detail::MoveSource& from,
                         const fs::path& src) {
  if (dups.ok())
    if (auto folder = quarantine_folder(dups.get(), dups_dir, from.folder_parts, false))
      if (auto found = existing_in(folder->first.get(), folder->second, from.leaf, from.folder_parts.empty()))
        return *found;
  throw could_not_move(src, from.natural, "source missing and destination not found", ENOENT);
}

// Puts a moved entry back at its place, if nothing has taken it meanwhile.
bool put_back(const Mover::Entry& moved, const Mover::Entry& place) {
  try {
    mover_os::rename_noreplace(moved, place);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

fs::path migrate_legacy_dups_dir(const fs::path& root) {
  fs::path hidden = root / DUPS_DIRNAME;
  fs::path legacy = root / LEGACY_DUPS_DIRNAME;
  const std::optional<mover_os::EntryStatus> legacy_status = mover_os::status_following(legacy);
  if (!legacy_status || !legacy_status->is_folder || mover_os::status_following(hidden)) return hidden;
  try {
    rename_noreplace(windows_safe(legacy), windows_safe(hidden));
    return hidden;
  } catch (const OsError&) {
    return legacy;
  }
}

Mover::Mover(fs::path root_path)
    : root(std::move(root_path)),
      dups_dir(migrate_legacy_dups_dir(root)),
      log_path_(dups_dir / MOVE_LOG_FILENAME),
      run_start_ns_(now_ns()) {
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
  if (!entry_there(src_dir.get(), std::string(src_name), src_path.parent_path())) throw os_error(ENOENT, src_path);
  UniqueFd dst_dir = beneath::make_dirs(root_fd(), dst_folder);
  const Entry src{src_dir.get(), std::string(src_name), src_path};
  const Entry dst{dst_dir.get(), std::string(dst_name), dst_path};
  try {
    rename_entry_noreplace(src, dst);
  } catch (const OsError& e) {
    if (e.code() != EXDEV) throw;
    const UniqueFd dups = ensure_dups_dir();
    mover_os::copy_across_recorded(e, src, dst, dst_folder, Entry{dups.get(), {}, dups_dir},
                                   {[&] { on_copied(src); }, [&] { on_placed(src); }});
  }
}

Mover::Placement Mover::earlier_move(const fs::path& src, std::string_view rel_path) {
  refuse_after_log_failure();
  const mover_detail::MoveSource from = mover_detail::reach_source(root_fd(), dups_dir, {}, src, rel_path);
  return {earlier_move_in(open_dups_dir_if_there(), dups_dir, from, src), true};
}

Mover::Placement Mover::move_into(std::string_view subdir, const fs::path& src, std::string_view rel_path) {
  refuse_after_log_failure();
  // The source, reached from the root without following links.
  const mover_detail::MoveSource from = mover_detail::reach_source(root_fd(), dups_dir, subdir, src, rel_path);
  // Asked again after it happened: the file is where an earlier move put it.
  if (!from.present) return {earlier_move_in(open_dups_dir_if_there(), dups_dir, from, src), true};

  UniqueFd dups = ensure_dups_dir();
  auto folder = quarantine_folder(dups.get(), dups_dir, from.folder_parts, true);
  const int dst_dir = folder->first.get();
  const fs::path& dst_folder = folder->second;
  const bool top = from.folder_parts.empty();
  // The names of our temporary copies are kept for them in the top level,
  // so that removing an interrupted run's copies never takes a user's file
  // of such a name: that file gets a collision name.
  const long first = top && mover_os::is_own_temporary(from.leaf) ? 1 : 0;
  auto [name, n] = first_free_name(dst_dir, from.leaf, first, dst_folder, top);
  const Entry source{from.dir.get(), from.name, src};
  const Entry scratch{dups.get(), {}, dups_dir};
  for (;;) {
    fs::path dst = dst_folder / platform::path_from_text(name);
    log_move(src, dst);
    try {
      const Entry target{dst_dir, name, dst};
      if (subdir.empty())
        put_in_place(source, target, scratch);
      else
        put_unused_in_place(source, target, scratch);
      return {dst};
    } catch (const OsError& e) {
      // Something took the name since it was chosen: take the next one.
      if (e.code() == EEXIST && entry_there(dst_dir, name, dst_folder)) {
        std::tie(name, n) = first_free_name(dst_dir, from.leaf, n + 1, dst_folder, top);
        continue;
      }
      if (!entry_there(from.dir.get(), from.name, src.parent_path()))
        if (auto found = existing_in(dst_dir, dst_folder, name)) return {*found, true};
      std::throw_with_nested(could_not_move(src, dst, e.what(), e.code()));
    }
  }
}

UniqueFd Mover::ensure_dups_dir() const {
  const std::string name = platform::path_text(dups_dir.filename());
  mover_os::make_folder(root_fd(), name, root);
  try {
    return mover_os::open_child_folder(root_fd(), name, dups_dir);
  } catch (const OsError& e) {
    // Something else holds the name: the creation is what failed.
    if (e.code() == ENOTDIR) throw os_error(EEXIST, dups_dir);
    throw;
  }
}

UniqueFd Mover::open_dups_dir_if_there() const {
  try {
    return mover_os::open_child_folder(root_fd(), platform::path_text(dups_dir.filename()), dups_dir);
  } catch (const OsError&) {
    return UniqueFd();
  }
}

void Mover::log_move(const fs::path& src, const fs::path& dst) {
  // No move without its whole line: the log is how the user, and a
  // restore, find every file again. A name may hold line breaks, tabs or
  // bytes that are not UTF-8; written escaped, each attempt stays one line
  // of valid UTF-8 in the log, and reads back into exactly the names moved.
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
  UniqueFd dir;
  try {
    dir = beneath::open_dir_path(dst.parent_path());
  } catch (const OsError&) {
    return std::nullopt;
  }
  return existing_in(dir.get(), dst.parent_path(), platform::path_text(dst.filename()));
}

void Mover::rename_entry_noreplace(const Entry& src, const Entry& dst) { mover_os::rename_noreplace(src, dst); }

void Mover::put_in_place(const Entry& src, const Entry& dst, const Entry& scratch) {
  try {
    rename_entry_noreplace(src, dst);
  } catch (const OsError& e) {
    if (e.code() != EXDEV) throw;
    mover_os::copy_across(e, src, dst, scratch, {[&] { on_copied(src); }, [&] { on_placed(src); }});
  }
}

void Mover::put_unused_in_place(const Entry& src, const Entry& dst, const Entry& scratch) {
  std::optional<OsError> across;  // the rename's failure, when the file must be copied
  {
    const std::unique_ptr<mover_os::UseGuard> guard = mover_os::guard_against_use(src, dst);
    if (!guard) return put_in_place(src, dst, scratch);
    try {
      rename_entry_noreplace(src, dst);
    } catch (const OsError& e) {
      if (e.code() != EXDEV) throw;
      across = e;  // copied below, under a guard of its own
    }
    if (!across) {
      // Someone began to open it during the rename: that open waits for
      // the guard and would find the quarantined file. It goes back first.
      if (guard->broken() && put_back(dst, src))
        throw mover_detail::busy_error("opened by another program while being moved", src.path);
      return;
    }
  }
  mover_os::copy_across(*across, src, dst, scratch, {[&] { on_copied(src); }, [&] { on_placed(src); }});
}

void Mover::remove_stale_temporaries(const std::vector<std::string>* met) const {
  // Only our own temporary names, only directly in the quarantine folder
  // (where every copy is made), only ones older than this run and made by
  // a process that is gone: a copy in progress is never taken away. Best
  // effort.
  try {
    const UniqueFd dups = open_dups_dir_if_there();
    if (!dups.ok()) return;
    for (const std::string& name : mover_os::stale_temporaries(dups.get(), run_start_ns_))
      mover_os::remove_temporary(root_fd(), dups.get(), name, met);
  } catch (const OsError&) {
  }
}

void Mover::remove_moved_copy_folders(const std::vector<std::string>& met) const { remove_stale_temporaries(&met); }
