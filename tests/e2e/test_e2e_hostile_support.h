// Shared by the hostile-tree and fault tests: building awkward trees, a full
// account of what a root holds (tree and quarantine together, at any path
// length), and the checks every run must pass whatever the tree held.
#pragma once

#include "e2e/e2e_runner.h"
#include "support/inventory.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace hostile {

using e2e::CACHE;
using e2e::DUPS;
using e2e::STATE;
inline constexpr uid_t NOBODY = 65534;

// The inventory of a root (testsupport::Inventory), under its old names.
using testsupport::difference;
using testsupport::Inventory;
using testsupport::take_inventory;

// Every line of the move log names a destination that exists, or its
// source is still there (a move cut short after its line was written).
void expect_log_consistent(const std::filesystem::path& root, const Inventory& now);

// No control character or invalid byte from a file name reached the
// terminal raw: the only escape sequences are the program's own styling
// and line clearing, there is no BEL, TAB or stray byte, and none of
// `names` (raw) appears in the output.
void expect_no_raw_controls(const std::string& out, const std::vector<std::string>& names = {});

// Creates every folder of `rel` below `root` and writes the file, one
// component at a time, so any depth works.
void write_deep(const std::filesystem::path& root, const std::string& rel, const std::string& content);

// The folder and everything below it belong to `uid`.
void chown_tree(const std::filesystem::path& root, uid_t uid);

// A run of the program on `root` under a terminal with `answers` typed one
// per action prompt as each appears (unused ones are never typed).
struct ReviewOptions {
  std::vector<std::string> answers;
  std::vector<e2e::Step> script;
  bool as_nobody = false;  // the program runs as uid/gid 65534
  // A shell command run first in a private mount namespace ("$ROOT" names
  // the root), then the program in the same namespace.
  std::string mount_first;
  unsigned short cols = 200;
};
e2e::RunResult review(const std::filesystem::path& root, const ReviewOptions& options);

// The members of each group shown, as the display lists them.
std::vector<std::vector<std::string>> shown_groups(const std::string& out);

}  // namespace hostile
