// What the walk of the tree leaves out: one set of rules, which the walk
// of every system asks about each entry it lists. The walks differ in how
// they list folders and look at files, never in what they pass over.
#pragma once

#include "scan/ignore_matcher.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace scan_walk {

// Whether a folder holds an entry of the name given (links followed: a
// dangling one does not count, nor one that cannot be looked at).
using HoldsEntry = std::function<bool(std::string_view name)>;

// True when `holds` finds an entry that marks its folder as the root of an
// earlier scan (its state file or a quarantine folder), asked in a fixed order.
bool holds_earlier_root_marker(const HoldsEntry& holds);

class WalkRules {
 public:
  // Earlier scan roots are passed over unless `enter_earlier_roots`; their
  // bookkeeping is left out either way.
  WalkRules(const std::vector<std::string>& patterns, bool enter_earlier_roots);

  // Whether the walk enters the subfolder `name` of the folder at
  // `folder_rel`: never a quarantine folder, nor the folder of a copy of
  // the mover's (added to `copy_folders` by relative path), nor an earlier
  // scan root (asked of `subfolder_holds`, and added to `earlier_roots`),
  // nor one the ignore patterns name.
  bool enters_folder(std::string_view folder_rel, std::string_view name, const HoldsEntry& subfolder_holds,
                     std::vector<std::string>& earlier_roots, std::vector<std::string>& copy_folders) const;

  // Whether the walk passes over the file `name` of the folder at
  // `folder_rel` by its name alone: the program's own files, a temporary
  // file of ours in the root, a quarantine name, or one the patterns name.
  // Safe to ask from several threads at once.
  bool leaves_out_file(std::string_view folder_rel, std::string_view name) const;

 private:
  IgnoreMatcher ignore_;
  bool enter_earlier_roots_;
};

}  // namespace scan_walk
