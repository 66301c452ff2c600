// Read-only reports of what a review would show: --list for people,
// --json for scripts. They scan, hash and group exactly as a review does
// but change nothing in the tree: problem files are listed rather than
// moved, the hash cache is read but never written, the review state is
// read only, and no quarantine folder is made.
#pragma once

#include "app/harvel.h"
#include "group/matcher.h"
#include "review/keeper.h"
#include "scan/scanner.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Version of the JSON document that --json writes (its "version" member).
inline constexpr int REPORT_JSON_VERSION = 2;

// The groups a review of the root would show, in its order: the new groups
// in arrival order, then those deferred in an earlier review. Groups
// dismissed in an earlier review are left out.
struct ReviewPreview {
  ScanResult scan;
  std::vector<DupGroup> groups;  // members point into scan.files
  std::size_t first_deferred = 0;
  PreferredFolders preferred;  // --prefer, for the suggestions

  bool is_deferred(std::size_t index) const { return index >= first_deferred; }
};

// Progress texts for a spinner while the preview is made (may be empty).
using PreviewProgress = std::function<void(const std::string& text)>;

ReviewPreview preview_review(const ParsedArgs& args, const std::filesystem::path& root,
                             const PreviewProgress& progress = {});

// Bytes freed by keeping the suggested file of each "DEFINITE DUP" group:
// links and second names of a file that stays free nothing.
std::int64_t reclaimable_bytes(const std::vector<DupGroup>& groups, const PreferredFolders& preferred = {});

// The --list text, through the console.
void print_list(const ReviewPreview& preview);

// The --json document, one line end after it.
std::string report_json(const std::filesystem::path& root, const ReviewPreview& preview);

// The two commands; each returns the exit status.
int run_list(const ParsedArgs& args, const std::filesystem::path& root);
int run_json(const ParsedArgs& args, const std::filesystem::path& root);
