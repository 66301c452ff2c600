// The run's messages (banner, summaries, warnings, errors), the folder
// prompt, and the texts they and the reports show numbers in.
#pragma once

#include "console/line_input.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

void show_banner(std::string_view version);
void show_scan_summary(long total_files, long unreadable, long zero_byte);
// A warning for a file the scan left unexamined where it is, and why.
void show_not_scanned(std::string_view shown_rel, std::string_view reason);
// `not_reviewed`: groups of a review ended early that were never shown; a
// line of its own when above 0. `pictures_over_bound`: see
// show_pictures_over_bound.
void show_final_summary(long processed, long deferred, long dismissed, long moved, long not_reviewed = 0,
                        long pictures_over_bound = 0);
// One dim line for the pictures compared by content only, being too large
// to decode (for their look); nothing when there are none.
void show_pictures_over_bound(long count);
// One dim line for the folders the scan passed over as earlier scan roots:
// how many, and the first few relative paths. Nothing when there are none.
void show_skipped_scan_roots(const std::vector<std::string>& rel_paths);
void show_no_dups();
void show_nothing_to_scan();
void show_error(std::string_view msg);
// Asks "Folder to scan: "; the answer comes back trimmed.
LineAnswer prompt_folder_line();

// 1204 as "1,204".
std::string count_text(std::int64_t n);
std::string human_size(std::int64_t n);
// The local calendar date "YYYY-MM-DD", or "????-??-??" for a time the
// conversion cannot represent.
std::string human_mtime(double mtime);
