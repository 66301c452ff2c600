#include "scan/walk_rules.h"

#include "os/file_io.h"
#include "quarantine/mover.h"
#include "scan/scanner_walk.h"
#include "util/well_known_names.h"

#include <array>

namespace scan_walk {

namespace {

// Entries that mark a folder as the root of an earlier scan, in test order.
constexpr std::array<std::string_view, 3> EARLIER_ROOT_MARKERS = {STATE_FILENAME, DUPS_DIRNAME, LEGACY_DUPS_DIRNAME};

// The program's own files, never scanned wherever they lie.
constexpr std::array<std::string_view, 3> BOOKKEEPING_NAMES = {STATE_FILENAME, HASH_CACHE_FILENAME, IGNORE_FILENAME};

bool is_bookkeeping_name(std::string_view name) {
  for (std::string_view b : BOOKKEEPING_NAMES)
    if (name == b) return true;
  return false;
}

// A name the saves of the state or the cache give their temporary files
// in the root, or the state's journal.
bool is_own_temp_name(std::string_view name) {
  return file_io::is_temp_name_of(name, STATE_TEMP_FILENAME) ||
         file_io::is_temp_name_of(name, STATE_JOURNAL_FILENAME) ||
         file_io::is_temp_name_of(name, HASH_CACHE_TEMP_FILENAME);
}

}  // namespace

bool holds_earlier_root_marker(const HoldsEntry& holds) {
  for (std::string_view marker : EARLIER_ROOT_MARKERS)
    if (holds(marker)) return true;
  return false;
}

WalkRules::WalkRules(const std::vector<std::string>& patterns, bool enter_earlier_roots)
    : ignore_(patterns), enter_earlier_roots_(enter_earlier_roots) {}

bool WalkRules::enters_folder(std::string_view folder_rel, std::string_view name, const HoldsEntry& subfolder_holds,
                              std::vector<std::string>& earlier_roots, std::vector<std::string>& copy_folders) const {
  if (is_dups_dirname(name)) return false;
  std::string rel = join_rel(folder_rel, name);
  // Half a copy at most, whatever the patterns say: named for the mover to
  // clear away, never offered as a file of the user's.
  if (is_copy_folder_name(name)) {
    copy_folders.push_back(std::move(rel));
    return false;
  }
  if (!enter_earlier_roots_ && holds_earlier_root_marker(subfolder_holds)) {
    earlier_roots.push_back(std::move(rel));
    return false;
  }
  return ignore_.empty() || !ignore_.matches(name, rel);
}

bool WalkRules::leaves_out_file(std::string_view folder_rel, std::string_view name) const {
  if (is_bookkeeping_name(name)) return true;
  // A save cut short leaves its temporary file in the root: ours, not the user's.
  if (folder_rel.empty() && is_own_temp_name(name)) return true;
  // Quarantine folders are never entered, so the name is the only
  // component of the relative path that can be a quarantine name.
  if (is_dups_dirname(name)) return true;
  return !ignore_.empty() && ignore_.matches(name, join_rel(folder_rel, name));
}

}  // namespace scan_walk
