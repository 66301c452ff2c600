/*
 * Suggests which member of a duplicate group to keep, and words the reason for it.
 * suggest_for_group turns each file, or each folder of a folder group, into a candidate, and
 * suggest_keeper passes these through an ordered list of tests, dropping those below the best rank
 * until one is left. The test that leaves a single candidate becomes the reason. Candidates are
 * tracked by index, so the suggestion counts in the order of the group's files or folders.
 * Preferred folders are indices too: keeper_reason_text needs the same list that the suggestion
 * was made with.
 */
#include "review/keeper.h"

#include "fingerprint/hasher.h"
#include "group/matcher.h"
#include "group/matcher_rules.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <algorithm>
#include <functional>

namespace {

// A test ranks candidates: a higher rank is better.
using Rank = std::function<double(const KeeperCandidate&)>;

struct Test {
  KeeperReason reason;
  Rank rank;
};

// Members of no preferred folder rank below those of every one.
double preference_rank(const KeeperCandidate& c) {
  // Negated so that an earlier folder ranks higher: index 0 gives 0, index 2 gives -2.
  return c.preferred_folder ? -static_cast<double>(*c.preferred_folder) : -1e18;
}

// The order is the priority: a later test only decides among candidates that tied in all the
// earlier ones.
std::vector<Test> tests_for(GroupKind kind) {
  std::vector<Test> tests;
  tests.push_back({KeeperReason::preferred_folder, preference_rank});
  if (kind == GroupKind::visual) {
    tests.push_back({KeeperReason::largest_picture, [](const KeeperCandidate& c) {
                       return c.picture ? static_cast<double>(c.picture->count()) : -1.0;
                     }});
    // A grey copy of the same size holds less of the picture.
    tests.push_back({KeeperReason::colour_picture,
                     [](const KeeperCandidate& c) { return c.in_colour.value_or(false) ? 1.0 : 0.0; }});
    tests.push_back({KeeperReason::larger_file, [](const KeeperCandidate& c) { return static_cast<double>(c.size); }});
  }
  tests.push_back(
      {KeeperReason::no_copy_marker, [](const KeeperCandidate& c) { return c.has_copy_marker ? 0.0 : 1.0; }});
  tests.push_back({KeeperReason::oldest, [](const KeeperCandidate& c) { return -c.mtime; }});
  tests.push_back(
      {KeeperReason::shortest_path, [](const KeeperCandidate& c) { return -static_cast<double>(c.path_length); }});
  return tests;
}

// Keeps the best-ranked of `alive` (indices into `all`).
std::vector<std::size_t> best_of(const std::vector<std::size_t>& alive, const std::vector<KeeperCandidate>& all,
                                 const Rank& rank) {
  // `alive` must not be empty. The best is itself one of the ranks, so the exact comparison below
  // finds it again, as long as `rank` gives the same value each time.
  double best = rank(all[alive.front()]);
  for (std::size_t i : alive) best = std::max(best, rank(all[i]));
  std::vector<std::size_t> kept;
  for (std::size_t i : alive)
    if (rank(all[i]) == best) kept.push_back(i);
  return kept;
}

}  // namespace

GroupKind group_kind(const DupGroup& group) {
  switch (group.reason) {
    case GroupReason::phash:
    case GroupReason::turned:
    case GroupReason::cropped:
      return GroupKind::visual;
    default:
      return GroupKind::other;
  }
}

KeeperSuggestion suggest_keeper(GroupKind kind, const std::vector<KeeperCandidate>& candidates) {
  std::vector<std::size_t> alive(candidates.size());
  for (std::size_t i = 0; i < alive.size(); ++i) alive[i] = i;
  // An empty list also gives index 0, so a caller must not use it without checking that there are
  // candidates.
  if (alive.size() <= 1) return {0, KeeperReason::first_listed};
  for (const Test& test : tests_for(kind)) {
    // Three pictures of 12, 12 and 3 million pixels, in no preferred folder, all pass the first
    // test; the second drops the last one. If both others are in colour, the larger file wins.
    alive = best_of(alive, candidates, test.rank);
    if (alive.size() == 1) {
      const KeeperCandidate& c = candidates[alive.front()];
      const bool by_folder = test.reason == KeeperReason::preferred_folder;
      return {alive.front(), test.reason, by_folder ? c.preferred_folder.value_or(0) : 0};
    }
  }
  // Tied in every test: the indices stay in ascending order, so the front is the earliest listed.
  return {alive.front(), KeeperReason::first_listed};
}

KeeperCandidate keeper_candidate(const FileInfo& file, std::optional<image::PixelSize> picture,
                                 const PreferredFolders& preferred) {
  const std::string_view name = text::last_component(file.rel_path);
  std::optional<std::size_t> folder;
  // The first matching entry wins, even if a later one is longer. The match is on plain text: an
  // entry without a final slash would also match a sibling whose name begins alike.
  for (std::size_t i = 0; i < preferred.size() && !folder; ++i)
    if (file.rel_path.starts_with(preferred[i])) folder = i;
  return {picture,
          file.size,
          has_copy_marker(text::split_name(name).stem),
          file.mtime,
          text::decode(file.rel_path).size(),
          folder,
          std::nullopt};
}

namespace {

// A copied folder as a candidate: its own name and place, its oldest file.
KeeperCandidate folder_candidate(const DupGroup& group, std::size_t k, const PreferredFolders& preferred) {
  // The files lie in runs, one per folder: with 3 files per folder, folder 1 has files 3 to 5.
  const std::string& folder = group.folders[k];
  const std::size_t n = group.files_per_folder();
  KeeperCandidate c;
  // The final slash is cut off first, or the last component would be empty.
  const std::string_view name = text::last_component(std::string_view(folder).substr(0, folder.size() - 1));
  c.has_copy_marker = has_copy_marker(name);
  c.mtime = n > 0 ? group.files[k * n]->mtime : 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    c.size += group.files[k * n + j]->size;
    c.mtime = std::min(c.mtime, group.files[k * n + j]->mtime);
  }
  c.path_length = text::decode(folder).size();
  for (std::size_t i = 0; i < preferred.size() && !c.preferred_folder; ++i)
    if (folder.starts_with(preferred[i])) c.preferred_folder = i;
  return c;
}

}  // namespace

KeeperSuggestion suggest_for_group(const DupGroup& group, const PreferredFolders& preferred, const PictureOf& picture,
                                   const ColourOf& colour) {
  std::vector<KeeperCandidate> candidates;
  if (group.is_folder_group()) {
    for (std::size_t k = 0; k < group.folders.size(); ++k) candidates.push_back(folder_candidate(group, k, preferred));
    // Folder candidates carry no picture facts, so the visual tests are left out.
    return suggest_keeper(GroupKind::other, candidates);
  }
  candidates.reserve(group.files.size());
  for (std::size_t i = 0; i < group.files.size(); ++i) {
    candidates.push_back(keeper_candidate(*group.files[i], picture ? picture(i) : std::nullopt, preferred));
    // Without `colour` the value stays unset for all, and the colour test ties.
    if (colour) candidates.back().in_colour = colour(i);
  }
  return suggest_keeper(group_kind(group), candidates);
}

std::string keeper_reason_text(const KeeperSuggestion& s, const PreferredFolders& preferred) {
  switch (s.reason) {
    case KeeperReason::preferred_folder:
      return "under " + (s.folder < preferred.size() ? preferred[s.folder] : std::string());
    case KeeperReason::largest_picture:
      return "largest picture";
    case KeeperReason::colour_picture:
      return "colour picture";
    case KeeperReason::larger_file:
      return "larger file";
    case KeeperReason::no_copy_marker:
      return "name without a copy marker";
    case KeeperReason::oldest:
      return "oldest";
    case KeeperReason::shortest_path:
      return "shortest path";
    case KeeperReason::first_listed:
      return "first listed";
  }
  return "first listed";
}
