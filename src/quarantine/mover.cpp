#include "quarantine/mover.h"
#include "quarantine/mover_detail.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/platform.h"
#include "quarantine/move_log.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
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

MoveSource reach_source(int root_fd, const fs::path& dups_dir, std::string_view subdir, const fs::path& src,
                        std::string_view rel_path, const EntryPresent& present) {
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
    source.present = present(source.dir.get(), source.name, src.parent_path());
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

bool is_dups_dirname(std::string_view name) { return name == DUPS_DIRNAME || name == LEGACY_DUPS_DIRNAME; }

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
  if (!file_info.scanned) return move_into({}, src, file_info.rel_path);
  const fs::path natural = dups_dir / platform::path_from_text(platform::shown_rel(file_info.rel_path));
  const std::optional<beneath::EntryFacts> now = beneath::facts_at(root_fd(), file_info.rel_path);
  const bool gone = !now && !beneath::entry_exists(root_fd(), file_info.rel_path);
  if (!gone && !(now && as_scanned(*now, file_info)))
    throw mover_detail::could_not_move(src, natural, "it changed since the scan", EAGAIN);
  fs::path at = move_into({}, src, file_info.rel_path);
  if (gone) {
    const std::string at_rel = rel_text(at.lexically_relative(root));
    const std::optional<beneath::EntryFacts> found = beneath::facts_at(root_fd(), at_rel);
    if (!found || !is_earlier_move_of(*found, file_info))
      throw mover_detail::could_not_move(src, natural, "source missing and destination not found", ENOENT);
  }
  return at;
}

fs::path Mover::move_unreadable(const fs::path& path, std::string_view rel_path) {
  return move_into(UNREADABLE_DIRNAME, path, rel_path);
}

fs::path Mover::move_zero_byte(const fs::path& path, std::string_view rel_path) {
  return move_into(ZERO_BYTE_DIRNAME, path, rel_path);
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
