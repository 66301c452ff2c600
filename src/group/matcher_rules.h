// The name, size and content tier rules of the grouping engine. Internal to
// matcher (and its tests): the builders in matcher.h are the public entry.
//
// Every rule is a pure function: it reads the records, buckets them by a key
// in order of first appearance, and returns one group per accepted bucket,
// members in input order. It changes no record.
#pragma once

#include "group/matcher.h"

#include <string_view>
#include <vector>

struct FileInfo;

// The record's name: the last component of its absolute path.
std::string_view file_name(const FileInfo& file);

std::vector<DupGroup> tier1_sha256(const std::vector<FileInfo*>& files);
std::vector<DupGroup> tier2_name_size(const std::vector<FileInfo*>& files);
std::vector<DupGroup> tier3_name_mtime(const std::vector<FileInfo*>& files);
std::vector<DupGroup> tier7_same_name_diff_hash(const std::vector<FileInfo*>& files);
std::vector<DupGroup> tier4_norm_name(const std::vector<FileInfo*>& files);
std::vector<DupGroup> tier5_size_only(const std::vector<FileInfo*>& files);
