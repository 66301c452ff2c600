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

std::vector<Test> tests_for(GroupKind kind) {
  std::vector<Test> tests;
  if (kind == GroupKind::visual) {
    tests.push_back({KeeperReason::largest_picture,
                     [](const KeeperCandidate& c) { return c.picture ? static_cast<double>(c.picture->count()) : -1.0; }});
    tests.push_back({KeeperReason::larger_file, [](const KeeperCandidate& c) { return static_cast<double>(c.size); }});
  }
  tests.push_back({KeeperReason::no_copy_marker, [](const KeeperCandidate& c) { return c.has_copy_marker ? 0.0 : 1.0; }});
  tests.push_back({KeeperReason::oldest, [](const KeeperCandidate& c) { return -c.mtime; }});
  tests.push_back(
      {KeeperReason::shortest_path, [](const KeeperCandidate& c) { return -static_cast<double>(c.path_length); }});
  return tests;
}

// Keeps the best-ranked of `alive` (indices into `all`).
std::vector<std::size_t> best_of(const std::vector<std::size_t>& alive, const std::vector<KeeperCandidate>& all,
                                 const Rank& rank) {
  double best = rank(all[alive.front()]);
  for (std::size_t i : alive) best = std::max(best, rank(all[i]));
  std::vector<std::size_t> kept;
  for (std::size_t i : alive)
    if (rank(all[i]) == best) kept.push_back(i);
  return kept;
}

}  // namespace

GroupKind group_kind(const DupGroup& group) {
  return group.reason == GroupReason::phash ? GroupKind::visual : GroupKind::other;
}

KeeperSuggestion suggest_keeper(GroupKind kind, const std::vector<KeeperCandidate>& candidates) {
  std::vector<std::size_t> alive(candidates.size());
  for (std::size_t i = 0; i < alive.size(); ++i) alive[i] = i;
  if (alive.size() <= 1) return {0, KeeperReason::first_listed};
  for (const Test& test : tests_for(kind)) {
    alive = best_of(alive, candidates, test.rank);
    if (alive.size() == 1) return {alive.front(), test.reason};
  }
  return {alive.front(), KeeperReason::first_listed};
}

KeeperCandidate keeper_candidate(const FileInfo& file, std::optional<image::PixelSize> picture) {
  const std::string_view name = text::last_component(file.rel_path);
  return {picture, file.size, has_copy_marker(text::split_name(name).stem), file.mtime,
          text::decode(file.rel_path).size()};
}
