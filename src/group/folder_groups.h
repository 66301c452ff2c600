// Folders that are copies of each other: the same files, by content, at
// the same relative paths below each, and nothing else. One question for
// a whole copied folder instead of one per file.
#pragma once

#include "group/matcher.h"

#include <vector>

struct FileInfo;

// The groups of identical folders among the records of a scan (every
// record's digest known for a folder to count), largest folders only: a
// folder whose parent is identical to another is part of the parent's
// group. A folder of a single file is left to that file's own group.
// Folders in order of their first record; tier "DEFINITE DUP".
std::vector<DupGroup> identical_folder_groups(std::vector<FileInfo>& files);

// Takes the files of `folder_groups` out of the other `groups`; a group
// left with fewer than two members goes.
void leave_out_folder_files(std::vector<DupGroup>& groups, const std::vector<DupGroup>& folder_groups);
