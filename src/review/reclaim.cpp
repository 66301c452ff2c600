/*
 * Works out how many bytes leave the disk when one member of a group stays, by comparing the
 * files' identities instead of their paths. The per-member figures are the base: the sum adds them
 * up, the suggested member from the keeper rule picks which sum counts for a group, and the sort
 * ranks groups by it. Folder groups are split into one small group per file position and go
 * through the same count.
 */
#include "review/reclaim.h"

#include "group/matcher.h"
#include "os/platform.h"
#include "scan/scanner.h"

#include <algorithm>
#include <numeric>

namespace {

// One entry per member, in the group's order, so indexes into the two match.
std::vector<std::optional<platform::FileIdentity>> identities(const DupGroup& group) {
  std::vector<std::optional<platform::FileIdentity>> ids;
  ids.reserve(group.files.size());
  for (const FileInfo* f : group.files) ids.push_back(platform::file_identity(f->path()));
  return ids;
}

// A member without an identity matches nothing, not even itself, and neither does a link.
bool same(const std::optional<platform::FileIdentity>& a, const std::optional<platform::FileIdentity>& b) {
  return a && b && !a->is_link && !b->is_link && a->same_file(*b);
}

}  // namespace

std::vector<std::optional<std::size_t>> same_file_as(const DupGroup& group) {
  if (group.is_folder_group()) return std::vector<std::optional<std::size_t>>(group.files.size());
  const auto ids = identities(group);
  std::vector<std::optional<std::size_t>> marks(ids.size());
  // The inner loop stops at the first match, so three names of one file at 0, 1 and 2 give none, 0
  // and 0.
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = 0; j < i && !marks[i]; ++j)
      if (same(ids[i], ids[j])) marks[i] = j;
  return marks;
}

std::vector<std::int64_t> bytes_freed_by_member(const DupGroup& group, std::size_t keeper) {
  if (group.is_folder_group()) {
    // Each file with its copies in the other folders, the kept folder's staying.
    const std::size_t n = group.files_per_folder();
    std::vector<std::int64_t> freed(group.files.size(), 0);
    for (std::size_t j = 0; j < n; ++j) {
      DupGroup copies{group.tier, GroupReason::sha256, {}, {}};
      // Files lie folder by folder, n to each: with n = 3, file 1 of folder 2 is at 2 * 3 + 1 = 7.
      // `keeper` is a folder's index here.
      for (std::size_t k = 0; k < group.folders.size(); ++k) copies.files.push_back(group.files[k * n + j]);
      const std::vector<std::int64_t> each = bytes_freed_by_member(copies, keeper);
      for (std::size_t k = 0; k < each.size(); ++k) freed[k * n + j] = each[k];
    }
    return freed;
  }
  const auto ids = identities(group);
  // A kept link keeps the file it leads to.
  const std::optional<platform::FileIdentity> kept = platform::file_identity(group.files[keeper]->path(), true);
  std::vector<std::int64_t> freed(ids.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i == keeper || !ids[i] || ids[i]->is_link) continue;
    if (kept && kept->same_file(*ids[i])) continue;
    std::uint64_t names_moving = 0;
    bool counted_before = false;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (j == keeper || !same(ids[i], ids[j])) continue;
      ++names_moving;
      counted_before = counted_before || j < i;
    }
    // The count includes the member itself. With three links and two names moving, 2 < 3 and
    // nothing is freed; with two links, the first name gets the size and the second 0.
    if (!counted_before && names_moving >= ids[i]->links) freed[i] = group.files[i]->size;
  }
  return freed;
}

std::int64_t bytes_freed(const DupGroup& group, std::size_t keeper) {
  std::int64_t sum = 0;
  for (std::int64_t n : bytes_freed_by_member(group, keeper)) sum += n;
  return sum;
}

std::int64_t bytes_freed_by_suggestion(const DupGroup& group, const PreferredFolders& preferred) {
  if (group.files.empty()) return 0;
  return bytes_freed(group, suggest_for_group(group, preferred).index);
}

void sort_largest_first(std::vector<DupGroup>& groups, const PreferredFolders& preferred) {
  std::vector<std::int64_t> freed;
  freed.reserve(groups.size());
  for (const DupGroup& g : groups) freed.push_back(bytes_freed_by_suggestion(g, preferred));
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The figures are indexed by original position, so the groups move only after the sort.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return freed[a] > freed[b]; });
  std::vector<DupGroup> sorted;
  sorted.reserve(groups.size());
  for (std::size_t i : order) sorted.push_back(std::move(groups[i]));
  groups = std::move(sorted);
}
