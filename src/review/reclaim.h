// What keeping one member of a group really frees, and which members are
// one file under two names. A symbolic link frees nothing when it moves,
// nor does a second name (a hard link) of a file that keeps another; a
// file frees its bytes only once every one of its names leaves.
#pragma once

#include "review/keeper.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct DupGroup;

// For each member, the first member before it that is the same file (a
// hard link of it), if any. Links and members that cannot be looked at
// are no one's.
std::vector<std::optional<std::size_t>> same_file_as(const DupGroup& group);

// When `keeper` stays and every other member moves: the bytes each member
// frees (the keeper none, a file of several names its bytes once).
std::vector<std::int64_t> bytes_freed_by_member(const DupGroup& group, std::size_t keeper);
// Their sum.
std::int64_t bytes_freed(const DupGroup& group, std::size_t keeper);

// Bytes freed by keeping the suggested member.
std::int64_t bytes_freed_by_suggestion(const DupGroup& group, const PreferredFolders& preferred);

// Orders `groups` by the bytes keeping the suggested member frees, most
// first; groups that free as much keep their order.
void sort_largest_first(std::vector<DupGroup>& groups, const PreferredFolders& preferred);
