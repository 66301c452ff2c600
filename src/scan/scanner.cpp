#include "scan/scanner.h"
#include "scan/ignore_matcher.h"
#include "scan/scanner_walk.h"
#include "scan/walk_rules.h"

#include "fingerprint/hasher.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "quarantine/mover.h"
#include "util/text.h"
#include "util/thread_pool.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

FileInfo::FileInfo(std::filesystem::path the_path, std::string the_rel_path, std::int64_t the_size, double the_mtime,
                   const std::optional<std::string>& the_sha256, std::optional<std::string> the_phash,
                   std::string the_norm_name)
    : rel_path(std::move(the_rel_path)),
      size(the_size),
      mtime(the_mtime),
      sha256(the_sha256),
      phash(std::move(the_phash)),
      norm_name(std::move(the_norm_name)) {
  if (norm_name.empty()) norm_name = normalize_name(text::split_name(platform::path_text(the_path.filename())).stem);
  origin_ = std::make_shared<const RecordOrigin>(RecordOrigin{std::move(the_path), true});
}

FileInfo::FileInfo(std::shared_ptr<const RecordOrigin> origin, std::string the_rel_path, std::int64_t the_size,
                   double the_mtime)
    : rel_path(std::move(the_rel_path)), size(the_size), mtime(the_mtime), origin_(std::move(origin)) {
  norm_name = normalize_name(text::split_name(text::last_component(rel_path)).stem);
}

fs::path FileInfo::path() const {
  if (!origin_) return {};
  if (origin_->is_whole_path) return origin_->path;
  return origin_->path / platform::path_from_text(platform::shown_rel(rel_path));
}

namespace {

// The ignore file is read whole; beyond this it is no list of patterns.
constexpr std::uint64_t MAX_IGNORE_FILE_BYTES = std::uint64_t{64} << 20;

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// The end (one past the ']') of the bracket set opening at p[open], or
// npos when it is never closed. A ']' right after "[" or "[!" is a member.
size_t set_end(std::u32string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && p[j] == U'!') ++j;
  if (j < p.size() && p[j] == U']') ++j;
  while (j < p.size() && p[j] != U']') ++j;
  return j < p.size() ? j + 1 : std::u32string_view::npos;
}

bool set_matches(std::u32string_view p, size_t open, size_t end, char32_t c) {
  size_t k = open + 1;
  const size_t close = end - 1;
  const bool negated = p[k] == U'!';
  if (negated) ++k;
  bool found = false;
  while (k < close) {
    if (k + 2 < close && p[k + 1] == U'-') {  // a range, unless the '-' is last
      found = found || (p[k] <= c && c <= p[k + 2]);
      k += 3;
    } else {
      found = found || p[k] == c;
      ++k;
    }
  }
  return found != negated;
}

}  // namespace

namespace scan_walk {

std::string join_rel(std::string_view folder_rel, std::string_view name) {
  std::string rel;
  rel.reserve(folder_rel.size() + 1 + name.size());
  if (!folder_rel.empty()) {
    rel += folder_rel;
    rel += '/';
  }
  rel += name;
  return rel;
}

void settle_problem(ScanResult& result, Mover* mover, const ProblemMoveHandler& handler, ProblemKind kind,
                    const fs::path& path, const std::string& rel) {
  const bool unreadable = kind == ProblemKind::unreadable;
  if (!mover) {
    result.problem_files.push_back(ProblemFile{kind, rel});
    ++(unreadable ? result.unreadable_count : result.zero_byte_count);
    return;
  }
  auto do_move = [&] {
    if (unreadable)
      mover->move_unreadable(path, rel);
    else
      mover->move_zero_byte(path, rel);
  };
  if (run_problem_move(kind, path, rel, do_move, handler) == ProblemMoveOutcome::skipped)
    ++result.skipped_move_count;
  else if (unreadable)
    ++result.unreadable_count;
  else
    ++result.zero_byte_count;
}

}  // namespace scan_walk

using scan_walk::IgnoreMatcher;

BatchedFileChecks& batched_file_checks() {
  static BatchedFileChecks checks;
  return checks;
}

IgnoreFileLocations& ignore_file_locations() {
  static IgnoreFileLocations locations = [] {
    IgnoreFileLocations l;
    if (const auto& home = platform::home_dir()) l.user_file = *home / IGNORE_FILENAME;
    l.default_src = platform::data_dir() / DEFAULT_IGNORE_FILENAME;
    return l;
  }();
  return locations;
}

std::optional<fs::path> ensure_user_ignore_file() {
  const IgnoreFileLocations& where = ignore_file_locations();
  if (!where.user_file) return std::nullopt;
  const fs::path& user_file = *where.user_file;
  std::error_code ec;
  (void)fs::status(user_file, ec);
  if (!ec || ec != std::errc::no_such_file_or_directory) return user_file;
  // Seeded through a complete temporary copy that never replaces anything,
  // so a half-written list never passes for the user's file. Failure to
  // seed is silent: the scan then simply runs without patterns.
  try {
    const fs::path tmp = copy_to_temp(where.default_src, user_file.parent_path(), /*follow_links=*/true);
    try {
      rename_noreplace(tmp, user_file);
    } catch (const OsError&) {
      fs::remove(tmp, ec);
    }
  } catch (const OsError&) {
  }
  return user_file;
}

std::vector<std::string> parse_ignore_text(std::string_view content) {
  // Read leniently: bytes that are not UTF-8 are kept as they are, so a
  // stray byte spoils at most its own pattern, never the scan.
  std::u32string cps = text::decode(content);
  if (!cps.empty() && cps.front() == U'\uFEFF') cps.erase(0, 1);  // a byte-order mark some editors write
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start <= cps.size()) {
    size_t end = start;
    while (end < cps.size() && !is_line_break(cps[end])) ++end;
    std::string line = text::trim(text::encode(std::u32string_view(cps).substr(start, end - start)));
    if (!line.empty() && line.front() != '#') patterns.push_back(std::move(line));
    if (end < cps.size() && cps[end] == U'\r' && end + 1 < cps.size() && cps[end + 1] == U'\n') ++end;
    start = end + 1;
  }
  return patterns;
}

namespace {

// The content of an ignore file: non-blocking, regular files only (a link,
// such as a managed dotfile, is followed), and not beyond the bound.
file_io::FileText read_ignore_file(const fs::path& file) {
  return file_io::read_regular_file(file, MAX_IGNORE_FILE_BYTES, file_io::Links::follow);
}

}  // namespace

IgnoreList load_ignore_list(const std::optional<fs::path>& ignore_file, bool may_seed) {
  IgnoreList list;
  if (ignore_file) {
    const file_io::FileText read = read_ignore_file(*ignore_file);
    if (read.content) list.patterns = parse_ignore_text(*read.content);
    return list;
  }
  // An unusable user file falls back on the shipped default rather than on
  // no patterns at all, which would let in the insides of .git folders.
  IgnoreFallback fallback;
  bool not_seeded_yet = false;
  const std::optional<fs::path> user_file = may_seed ? ensure_user_ignore_file() : ignore_file_locations().user_file;
  if (user_file) {
    const file_io::FileText read = read_ignore_file(*user_file);
    if (read.content) {
      list.patterns = parse_ignore_text(*read.content);
      return list;
    }
    not_seeded_yet = !may_seed && read.failure == file_io::ReadFailure::missing;
    fallback.reason = file_io::describe_failure(read, *user_file);
  } else {
    fallback.reason = "the home folder is unknown";
  }
  const file_io::FileText default_read = read_ignore_file(ignore_file_locations().default_src);
  fallback.default_used = default_read.content.has_value();
  if (default_read.content) list.patterns = parse_ignore_text(*default_read.content);
  // A user file not made yet is no fault: the default is what it would hold.
  if (!(not_seeded_yet && fallback.default_used)) list.fallback = std::move(fallback);
  return list;
}

std::vector<std::string> load_ignore_patterns(const std::optional<fs::path>& ignore_file) {
  return load_ignore_list(ignore_file).patterns;
}

bool wildcard_match(std::u32string_view pattern, std::u32string_view text) {
  constexpr size_t NO_STAR = std::u32string_view::npos;
  size_t p = 0, t = 0;
  size_t star_p = NO_STAR, star_t = 0;  // where to resume after the last '*'
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char32_t pc = pattern[p];
      if (pc == U'*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      size_t next = p + 1;
      const size_t set = pc == U'[' ? set_end(pattern, p) : NO_STAR;
      bool hit;
      if (pc == U'?') {
        hit = true;
      } else if (set != NO_STAR) {
        hit = set_matches(pattern, p, set, text[t]);
        next = set;
      } else {
        hit = pc == text[t];
      }
      if (hit) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == NO_STAR) return false;
    p = star_p;  // let the last '*' take one more character
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool is_ignored(std::string_view filename, std::string_view rel_path, const std::vector<std::string>& patterns) {
  return IgnoreMatcher(patterns).matches(filename, rel_path);
}

std::string to_posix_rel(const fs::path& root, const fs::path& path) {
  std::string rel;
  for (const fs::path& part : path.lexically_relative(root)) {
    if (part == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += part.string();
  }
  return rel;
}

std::string_view problem_kind_name(ProblemKind kind) {
  return kind == ProblemKind::zero_byte ? ZERO_BYTE_DIRNAME : UNREADABLE_DIRNAME;
}

ProblemMoveOutcome run_problem_move(ProblemKind kind, const fs::path& path, std::string_view rel,
                                    const std::function<void()>& do_move,
                                    const ProblemMoveHandler& on_problem_move_error) {
  std::exception_ptr error;
  try {
    do_move();
    return ProblemMoveOutcome::moved;
  } catch (const OsError&) {
    if (!on_problem_move_error) throw;
    error = std::current_exception();
  }
  bool retried = false;
  for (;;) {
    ProblemMoveDecision decision;
    std::string message;
    try {
      std::rethrow_exception(error);
    } catch (const OsError& e) {
      message = e.what();
      decision = on_problem_move_error(kind, path, rel, e);
    }
    if (decision == ProblemMoveDecision::retry && !retried) {
      retried = true;
      try {
        do_move();
        return ProblemMoveOutcome::moved;
      } catch (const OsError&) {
        error = std::current_exception();
        continue;
      }
    }
    if (decision == ProblemMoveDecision::abort) throw ScanAborted(message, path, error);
    return ProblemMoveOutcome::skipped;
  }
}

ScanResult scan_tree(const fs::path& root, Mover& mover, const ScanProgress& progress_callback,
                     const std::optional<fs::path>& ignore_file, const ProblemMoveHandler& on_problem_move_error,
                     bool include_earlier_roots) {
  IgnoreList ignore = load_ignore_list(ignore_file);
  const scan_walk::WalkRules rules(ignore.patterns, include_earlier_roots);
  ScanResult result = scan_walk::walk_tree(root, &mover, progress_callback, on_problem_move_error, rules);
  mover.remove_moved_copy_folders(result.copy_folders);
  result.ignore_fallback = std::move(ignore.fallback);
  return result;
}

ScanResult scan_tree_listing(const fs::path& root, const ScanProgress& progress_callback,
                             const std::optional<fs::path>& ignore_file, bool include_earlier_roots) {
  IgnoreList ignore = load_ignore_list(ignore_file, /*may_seed=*/false);
  const scan_walk::WalkRules rules(ignore.patterns, include_earlier_roots);
  ScanResult result = scan_walk::walk_tree(root, nullptr, progress_callback, {}, rules);
  result.ignore_fallback = std::move(ignore.fallback);
  return result;
}
