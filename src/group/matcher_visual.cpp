/*
 * Links images through fingerprints already present in `prints` and turns the linked clusters into
 * groups. Both tiers take the same path: `entries_of` keeps the files that have a print,
 * `edges_between` reduces their close hash values to one edge per pair of images, and `groups_of`
 * has `capped_clusters` cut the graph into clusters of bounded size. Edges and clusters speak of
 * positions in the entries vector, so that vector must stay unchanged until the positions are
 * turned back into files.
 */
#include "group/matcher_visual.h"

#include "group/matcher_phash.h"
#include "group/matcher_rules.h"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>

namespace {

// Disjoint sets over the positions 0 to n - 1, each its own root at first. Which member ends up as
// root depends on the order of the unions, so callers may compare roots but not read an order from
// them.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void unite(std::size_t a, std::size_t b) { parent_[find(a)] = find(b); }

 private:
  std::vector<std::size_t> parent_;
};

// Components of `members` (ascending) under the edges within `threshold`
// that join two of them; singles left out.
std::vector<std::vector<std::size_t>> components(const std::vector<std::size_t>& members,
                                                 const std::vector<VisualEdge>& edges, int threshold, std::size_t n) {
  std::vector<bool> inside(n, false);
  for (std::size_t m : members) inside[m] = true;
  Forest forest(n);
  for (const VisualEdge& e : edges)
    if (e.distance <= threshold && inside[e.a] && inside[e.b]) forest.unite(e.a, e.b);
  // Slots are numbered as roots first appear among the ascending members, which gives the promised
  // order whatever the roots are. Edges 0-3 and 1-2 leave roots 3 and 2, yet the result is {0, 3},
  // {1, 2}.
  std::map<std::size_t, std::size_t> slot_of_root;
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t m : members) {
    const auto [it, fresh] = slot_of_root.try_emplace(forest.find(m), out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(m);
  }
  // Only now, since the slots are indices into `out` and an earlier removal would shift them.
  std::erase_if(out, [](const auto& c) { return c.size() < 2; });
  return out;
}

// Greedy pairing: the closest edge goes first, and each member is used at most once. With edges
// 0-1 at 1, 1-2 at 2 and 2-3 at 3, all within `strict`, it yields {0, 1} and {2, 3}; 1-2 is passed
// over because 1 is taken. A member whose partners are all taken is left out.
void closest_pairs(const std::vector<std::size_t>& members, const std::vector<VisualEdge>& edges, int strict,
                   std::size_t n, std::vector<std::vector<std::size_t>>& out) {
  std::vector<bool> inside(n, false), used(n, false);
  for (std::size_t m : members) inside[m] = true;
  std::vector<std::tuple<int, std::size_t, std::size_t>> candidates;
  for (const VisualEdge& e : edges)
    if (e.distance <= strict && inside[e.a] && inside[e.b]) candidates.emplace_back(e.distance, e.a, e.b);
  // Equal distances fall back to the positions, so the result does not depend on the order of the
  // edges.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [d, a, b] : candidates) {
    if (used[a] || used[b]) continue;
    used[a] = used[b] = true;
    out.push_back({a, b});
  }
}

struct Entry {
  FileInfo* file;
  // Points into the caller's map, which must outlive the entry.
  const phash::VisualPrint* print;
};

std::vector<Entry> entries_of(const std::vector<FileInfo*>& files, const VisualPrints& prints) {
  std::vector<Entry> entries;
  for (FileInfo* f : files)
    if (const auto it = prints.find(f); it != prints.end()) entries.push_back({f, &it->second});
  return entries;
}

// Every pair of different entries some of whose `Count` values (picked by
// `value`) lie within `threshold`, with the smallest such distance, unless
// their perceptual hashes are close (tier 6's business) or `skip` says so.
template <std::size_t Count, class Value, class Skip>
std::vector<VisualEdge> edges_between(const std::vector<Entry>& entries, int threshold, Value value, Skip skip) {
  std::vector<std::uint64_t> values;
  std::vector<std::pair<std::size_t, std::size_t>> owner;  // (entry, which value)
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t k = 0; k < Count; ++k)
      if (const std::optional<std::uint64_t> v = value(*entries[i].print, k)) {
        values.push_back(*v);
        owner.emplace_back(i, k);
      }
  // One pair of images can meet through several of its values; the ordered map merges these and
  // also gives the edges a fixed order, which the search does not.
  std::map<std::pair<std::size_t, std::size_t>, int> best;
  for_each_close_pair(values, threshold, [&](std::size_t p, std::size_t q, int d) {
    auto [i, ki] = owner[p];
    auto [j, kj] = owner[q];
    if (i == j || skip(ki, kj)) return;
    if (std::popcount(entries[i].print->turned[0] ^ entries[j].print->turned[0]) <= PHASH_THRESHOLD) return;
    const auto key = std::minmax(i, j);
    const auto [it, fresh] = best.try_emplace(key, d);
    if (!fresh) it->second = std::min(it->second, d);
  });
  std::vector<VisualEdge> edges;
  edges.reserve(best.size());
  for (const auto& [pair, d] : best) edges.push_back({pair.first, pair.second, d});
  return edges;
}

std::vector<DupGroup> groups_of(const std::vector<Entry>& entries, const std::vector<VisualEdge>& edges, int threshold,
                                GroupReason reason) {
  std::vector<DupGroup> groups;
  for (const auto& cluster : capped_clusters(entries.size(), edges, threshold, MAX_PHASH_GROUP_SIZE)) {
    DupGroup group{Tier::possible, reason, {}};
    for (std::size_t i : cluster) group.files.push_back(entries[i].file);
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace

std::vector<std::vector<std::size_t>> capped_clusters(std::size_t n, const std::vector<VisualEdge>& edges,
                                                      int threshold, int max_group) {
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  // A threshold of 6 gives 3; a threshold of 1 would halve to 0 and is kept at 1.
  const int strict = std::max(1, threshold / 2);
  const auto fits = [&](const std::vector<std::size_t>& c) {
    // A negative limit counts as 0; cast directly, it would become a huge size that everything
    // fits.
    return c.size() <= static_cast<std::size_t>(std::max(0, max_group));
  };
  std::vector<std::vector<std::size_t>> out;
  for (const auto& component : components(all, edges, threshold, n)) {
    if (fits(component)) {
      out.push_back(component);
      continue;
    }
    // Members with no link at the strict threshold drop out here, as `components` leaves out
    // singles.
    for (const auto& part : components(component, edges, strict, n)) {
      if (fits(part))
        out.push_back(part);
      else
        closest_pairs(part, edges, strict, n, out);
    }
  }
  return out;
}

std::vector<DupGroup> tier_turned(const std::vector<FileInfo*>& files, const VisualPrints& prints) {
  const std::vector<Entry> entries = entries_of(files, prints);
  if (entries.size() < 2) return {};
  // Two pictures in the same orientation are tier 6's comparison.
  const auto edges = edges_between<phash::ORIENTATIONS>(
      entries, TURNED_THRESHOLD,
      [](const phash::VisualPrint& p, std::size_t o) -> std::optional<std::uint64_t> { return p.turned[o]; },
      [](std::size_t oa, std::size_t ob) { return oa == ob; });
  return groups_of(entries, edges, TURNED_THRESHOLD, GroupReason::turned);
}

std::vector<DupGroup> tier_cropped(const std::vector<FileInfo*>& files, const VisualPrints& prints) {
  const std::vector<Entry> entries = entries_of(files, prints);
  if (entries.size() < 2) return {};
  const auto edges = edges_between<phash::CENTRE_SIDES.size()>(
      entries, CENTRE_THRESHOLD,
      [](const phash::VisualPrint& p, std::size_t k) -> std::optional<std::uint64_t> {
        // Left in, the marker would match itself at distance 0 and link images that merely lack a
        // region.
        if (p.centre[k] == phash::NO_CENTRE) return std::nullopt;
        return p.centre[k];
      },
      [](std::size_t, std::size_t) { return false; });
  return groups_of(entries, edges, CENTRE_THRESHOLD, GroupReason::cropped);
}
