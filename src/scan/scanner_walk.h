// The tree walk's shared parts: what the walk of each system
// (scanner-unix.cpp, scanner-win32.cpp) decides the same way.
#pragma once

#include "scan/scanner.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace scan_walk {

// The relative path of `name` in the folder at `folder_rel`.
std::string join_rel(std::string_view folder_rel, std::string_view name);

// A zero-byte or unreadable file (`kind`): moved by `mover` into its
// folder, with `handler` asked what to do when the move fails, or listed
// in `result` when there is no mover; counted either way unless skipped.
void settle_problem(ScanResult& result, Mover* mover, const ProblemMoveHandler& handler, ProblemKind kind,
                    const std::filesystem::path& path, const std::string& rel);

class WalkRules;

// Walks the tree under `root`, passing over what `rules` leave out:
// problem files moved by `mover` (listed when there is none), records of
// the scannable files in walk order.
ScanResult walk_tree(const std::filesystem::path& root, Mover* mover, const ScanProgress& progress,
                     const ProblemMoveHandler& handler, const WalkRules& rules);

}  // namespace scan_walk
