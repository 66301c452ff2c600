// File records and the tree scan.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class Mover;

inline constexpr std::string_view STATE_FILENAME = ".harvel_state.json";
inline constexpr std::string_view HASH_CACHE_FILENAME = ".harvel_hash_cache.json";
inline constexpr std::string_view IGNORE_FILENAME = ".mirn_ignore";

// One scannable file. `rel_path` is the raw bytes of the path below the
// root, components joined by '/' (see text.h for its text form).
struct FileInfo {
  std::filesystem::path path;
  std::string rel_path;
  std::int64_t size = 0;
  double mtime = 0.0;
  // No value: not computed yet; empty: computing failed; else hex digits.
  std::optional<std::string> sha256;
  std::optional<std::string> phash;
  std::string norm_name;

  // Completes norm_name from the stem of `path` when it is empty.
  FileInfo(std::filesystem::path path, std::string rel_path, std::int64_t size, double mtime,
           std::optional<std::string> sha256 = std::nullopt, std::optional<std::string> phash = std::nullopt,
           std::string norm_name = {});
};

struct ScanResult {
  std::vector<FileInfo> files;
  long unreadable_count = 0;
  long zero_byte_count = 0;
  long skipped_move_count = 0;
};

enum class ProblemMoveDecision { skip, abort, retry };

// Called when moving a problem file fails: kind ("unreadable" or
// "zero_byte"), absolute path, relative path, the move's error.
using ProblemMoveHandler = std::function<ProblemMoveDecision(
    std::string_view kind, const std::filesystem::path& path, std::string_view rel_path, const std::exception& error)>;

// Raised when a problem-move handler answers "abort".
class ScanAborted : public std::runtime_error {
 public:
  explicit ScanAborted(std::string message = "scan aborted", std::optional<std::filesystem::path> file = std::nullopt,
                       std::exception_ptr error = nullptr)
      : std::runtime_error(std::move(message)), path(std::move(file)), cause(std::move(error)) {}
  std::optional<std::filesystem::path> path;
  std::exception_ptr cause;
};

using ScanProgress = std::function<void(long visited)>;

// Walks the tree under `root` (absolute, resolved). Throws OsError when a
// problem move fails without a handler, ScanAborted on an "abort" answer.
ScanResult scan_tree(const std::filesystem::path& root, Mover& mover, const ScanProgress& progress_callback = {},
                     const std::optional<std::filesystem::path>& _ignore_file = std::nullopt,
                     const ProblemMoveHandler& on_problem_move_error = {});

// The ignore patterns of `ignore_file`, or of the user's file (seeded from
// the shipped default when missing) when none is given.
std::vector<std::string> load_ignore_patterns(const std::optional<std::filesystem::path>& ignore_file = std::nullopt);
