// File records and the tree scan.
#pragma once

#include "fingerprint/digest_text.h"
#include "os/file_change.h"
#include "util/well_known_names.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class Mover;

// The kinds of problem file, which the scan moves into the quarantine folder.
enum class ProblemKind { unreadable, zero_byte };

// The kind's name in reports and the quarantine subfolder it goes to:
// "unreadable" or "zero_byte".
std::string_view problem_kind_name(ProblemKind kind);

// Where records' paths start: the scan's root, shared by every record it
// makes (one path for a million records rather than one each), or a whole
// path of its own for a record made from one.
struct RecordOrigin {
  std::filesystem::path path;
  bool is_whole_path = false;  // false: `path` is the root, the record's path is below it
};

// One scannable file. `rel_path` is the raw bytes of the path below the
// root, components joined by '/' (see text.h for its text form). A record
// keeps no absolute path of its own: a tree of a million files is held in
// memory whole, and `path()` makes the path when it is needed.
// What the scan saw of a file beyond its size and time: its identity
// (device or volume, and file number), zero where the listing does not
// tell it (Windows).
struct ScanIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  bool known() const { return device != 0 || number != 0; }
  bool operator==(const ScanIdentity&) const = default;
};

struct FileInfo {
  std::string rel_path;
  std::int64_t size = 0;
  double mtime = 0.0;
  // Set by the scan. Before the file is moved, its size, time and (when
  // known) identity are checked against it; a record without it (made by
  // other means) is moved unchecked.
  std::optional<ScanIdentity> scanned;
  // As the scan saw it; not known where the listing does not tell it.
  FileChange change;
  // No value: not computed yet; empty: computing failed; else hex digits.
  DigestText sha256;
  std::optional<std::string> phash;
  std::string norm_name;

  // A record of the file at `path`. Completes norm_name from the stem of
  // `path` when it is empty.
  FileInfo(std::filesystem::path path, std::string rel_path, std::int64_t size, double mtime,
           const std::optional<std::string>& sha256 = std::nullopt, std::optional<std::string> phash = std::nullopt,
           std::string norm_name = {});
  // A record of the file at `rel_path` below the root that `origin` holds.
  // Completes norm_name from the stem of the last component.
  FileInfo(std::shared_ptr<const RecordOrigin> origin, std::string rel_path, std::int64_t size, double mtime);

  // The file's absolute path.
  std::filesystem::path path() const;

 private:
  std::shared_ptr<const RecordOrigin> origin_;
};

// The user's ignore file could not be used, so the shipped default was.
struct IgnoreFallback {
  std::string reason;         // what is wrong with the user's file, for the warning
  bool default_used = false;  // false: the default could not be read either, no patterns
};

// A problem file that a listing scan left where it is.
struct ProblemFile {
  ProblemKind kind;
  std::string rel_path;
};

// A file the scan could not look at because another program holds it
// (a lease, as a file server takes): neither a record nor a problem file.
struct PassedOver {
  std::string rel_path;
  std::string reason;
};

struct ScanResult {
  std::vector<FileInfo> files;
  // Filled by scan_tree_listing only, in walk order.
  std::vector<ProblemFile> problem_files;
  long unreadable_count = 0;
  long zero_byte_count = 0;
  // Problem files left where they are, and devices, sockets and pipes,
  // which are never moved.
  long skipped_move_count = 0;
  // Folders left out because they hold another scan's bookkeeping (earlier
  // scan roots), by relative path in walk order.
  std::vector<std::string> prior_scan_roots;
  // The folders of the mover's copies into the tree (in progress, or left
  // by a run cut short), never entered, by relative path in walk order.
  std::vector<std::string> copy_folders;
  // Files left where they are, unexamined, in walk order.
  std::vector<PassedOver> passed_over;
  std::optional<IgnoreFallback> ignore_fallback;
};

enum class ProblemMoveDecision { skip, abort, retry };
enum class ProblemMoveOutcome { moved, skipped };

// Called when moving a problem file fails: kind ("unreadable" or
// "zero_byte"), absolute path, relative path, the move's error.
using ProblemMoveHandler = std::function<ProblemMoveDecision(ProblemKind kind, const std::filesystem::path& path,
                                                             std::string_view rel_path, const std::exception& error)>;

// Raised when a problem-move handler answers "abort".
class ScanAborted : public std::runtime_error {
 public:
  explicit ScanAborted(const std::string& message = "scan aborted",
                       std::optional<std::filesystem::path> file = std::nullopt, std::exception_ptr error = nullptr)
      : std::runtime_error(message), path(std::move(file)), cause(std::move(error)) {}
  std::optional<std::filesystem::path> path;
  std::exception_ptr cause;
};

using ScanProgress = std::function<void(long visited)>;

// Walks the tree under `root` (absolute, resolved). Throws OsError when a
// problem move fails without a handler, ScanAborted on an "abort" answer.
// Folders scanned on their own before (earlier scan roots) are passed
// over, unless `include_earlier_roots`: then they are walked as any other
// folder, their state and cache files and quarantine folders still left out.
// What earlier runs left of the mover's copies where the walk met them goes
// afterwards (Mover::remove_moved_copy_folders).
ScanResult scan_tree(const std::filesystem::path& root, Mover& mover, const ScanProgress& progress_callback = {},
                     const std::optional<std::filesystem::path>& ignore_file = std::nullopt,
                     const ProblemMoveHandler& on_problem_move_error = {}, bool include_earlier_roots = false);

// The same walk, changing nothing: problem files are listed in
// `problem_files` (and counted by kind) instead of moved, and a missing
// user ignore file is not created (the shipped default applies).
ScanResult scan_tree_listing(const std::filesystem::path& root, const ScanProgress& progress_callback = {},
                             const std::optional<std::filesystem::path>& ignore_file = std::nullopt,
                             bool include_earlier_roots = false);

// The ignore patterns of `ignore_file`, or of the user's file (seeded from
// the shipped default when missing) when none is given; of the shipped
// default when the user's file cannot be used (no home folder, not a
// regular file, unreadable, larger than 64 MiB). Never waits on a pipe.
std::vector<std::string> load_ignore_patterns(const std::optional<std::filesystem::path>& ignore_file = std::nullopt);

// ---- Internals, declared for the tests ----

// Folder descriptors the walk keeps open at most (besides the root's);
// folders further up are reopened from an open ancestor when needed again.
inline constexpr std::size_t MAX_OPEN_FOLDERS = 48;

// Where the system lets the walk batch the system calls of many files
// (io_uring on Linux), it does unless `plain_only`; `files_probed` counts
// the files whose checks went through a batch. The checks run on the
// walk's thread and helpers side by side, or on `threads` alone;
// `helpers` helper threads, or the pipeline's own choice when 0; `helper_jobs` counts the jobs (a folder's files, up to
// a batch) the helpers ran. Tests set and read them.
struct BatchedFileChecks {
  enum class Threads { walk_and_helper, walk_only, helper_only };
  bool plain_only = false;
  Threads threads = Threads::walk_and_helper;
  unsigned helpers = 0;
  std::atomic<long> files_probed{0};
  std::atomic<long> helper_jobs{0};
};
BatchedFileChecks& batched_file_checks();

// Where the user's ignore file and its shipped default live. Settled on
// first use (the home folder is looked up once per process); tests point
// both elsewhere. No user file when the home folder is unknown.
struct IgnoreFileLocations {
  std::optional<std::filesystem::path> user_file;
  std::filesystem::path default_src;
};
IgnoreFileLocations& ignore_file_locations();

// The user's ignore file, first seeded from the default when it is missing.
std::optional<std::filesystem::path> ensure_user_ignore_file();

// The patterns to apply and, when the user's file was unusable, why.
struct IgnoreList {
  std::vector<std::string> patterns;
  std::optional<IgnoreFallback> fallback;
};
// Without `may_seed` (a run that writes nothing), a missing user file is
// not created: the shipped default applies as it would be seeded.
IgnoreList load_ignore_list(const std::optional<std::filesystem::path>& ignore_file, bool may_seed = true);

// The patterns of an ignore file's content, in file order.
std::vector<std::string> parse_ignore_text(std::string_view content);

// Shell-style wildcard match of the whole text: '*' crosses '/', '?',
// '[set]', '[!set]', no escape character, an unclosed '[' is literal.
bool wildcard_match(std::u32string_view pattern, std::u32string_view text);

// True when a pattern matches the entry's name or its relative path,
// both sides lower-cased.
bool is_ignored(std::string_view filename, std::string_view rel_path, const std::vector<std::string>& patterns);

// True when the folder holds an entry marking an earlier scan root.
bool is_prior_scan_root(const std::filesystem::path& dirpath);

// The relative path (components joined by '/') of a path under the root.
std::string to_posix_rel(const std::filesystem::path& root, const std::filesystem::path& path);

// Moves one problem file through `do_move`, consulting the handler when
// that fails: at most one retry; "abort" raises ScanAborted.
ProblemMoveOutcome run_problem_move(ProblemKind kind, const std::filesystem::path& path, std::string_view rel,
                                    const std::function<void()>& do_move,
                                    const ProblemMoveHandler& on_problem_move_error);
