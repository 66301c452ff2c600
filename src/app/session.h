// One run of the program after the root is chosen: scan under the
// spinner, group on a background worker while collecting what it finds,
// then walk the user through the groups and sum up.
#pragma once

#include "app/harvel.h"

#include <filesystem>

// Runs the session on `root` with the parsed options and returns the exit
// status. Failures that end the run (a problem file that cannot be moved,
// --rescan unable to delete the cache, a worker failure) escape as
// exceptions for harvel_main to report.
int run_session(const ParsedArgs& args, const std::filesystem::path& root);

// "Hashing files: {current}/{total} ({pct}%)"; the division comes first,
// so 29 of 100 shows 28 %.
std::string hash_progress_text(long long current, long long total);

// The collecting text for `n` groups found so far.
std::string analyzing_text(size_t n);
