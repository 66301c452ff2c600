// Undoing moves: files go from the quarantine folder back to where the
// move log says they came from.
//
// The log is the record: for each file in the quarantine folder the latest
// line naming it wins, so a file moved, restored and moved again comes back
// once, to where it was last moved from; a move back is appended to the log
// in the same format (quarantine path, then original path), so a second
// restore finds nothing left to do. Nothing is ever overwritten: an
// original path that is taken keeps what it holds, and the quarantined copy
// stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One file the log says is in the quarantine folder, and where it was.
struct QuarantinedFile {
  std::string quarantined_rel;  // below the quarantine folder, '/'-separated raw bytes
  std::string original_rel;     // below the root
  bool operator==(const QuarantinedFile&) const = default;
};

// Tells whether a path below the quarantine folder is there (not following
// links); used to choose among the readings of an ambiguous log line.
using QuarantineProbe = std::function<bool(const std::string& quarantined_rel)>;

// The files the log text still has in the quarantine, in the order of
// their latest lines. `root` is the scan root as the log names it.
// Lines the log holds that cannot be read are counted in `unreadable_lines`.
// `earlier_root`, when given, tells of another root text the log names
// whether it is this root as it was named when those lines were written
// (renamed since, or its disk mounted elsewhere): its lines then count as
// this root's, their paths read below the root they name.
using EarlierRootProbe = std::function<bool(const std::string& root_text)>;
std::vector<QuarantinedFile> files_to_restore(std::string_view log_text, const std::filesystem::path& root,
                                              const QuarantineProbe& exists, long* unreadable_lines = nullptr,
                                              const EarlierRootProbe& earlier_root = {});

// True when `quarantined_rel` is where the mover may have put a file from
// `original_rel`: the same path, under a problem-file folder, and in either
// case perhaps with a collision number in the name.
bool is_quarantine_place_of(std::string_view quarantined_rel, std::string_view original_rel);

// True when `pattern` (ignore-pattern wildcards, letter case ignored)
// matches the whole relative path.
bool restore_pattern_matches(std::string_view pattern, std::string_view rel_path);

struct RestoreTotals {
  long restored = 0;
  long already_there = 0;  // the original path holds the same content; the copy stays
  long conflicts = 0;      // the original path holds other content; the copy stays
  long missing = 0;        // no longer in the quarantine folder
  long failed = 0;         // a move back that failed
};

// Restores from the quarantine folder of `root` the files whose original
// relative path matches `only` (all when absent), printing a line for
// each and a summary. Returns the exit status: 0 when nothing failed.
int run_restore(const std::filesystem::path& root, const std::optional<std::string>& only);
