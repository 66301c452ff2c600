#include "group/matcher_phash.h"

#include "fingerprint/hasher.h"
#include "group/matcher_rules.h"
#include "scan/scanner.h"

#include <algorithm>
#include <bit>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace {

constexpr int BITS = 64;
// Below this many hashes, or at thresholds so large that blocks would be
// only a few bits wide, trying every pair is cheaper than the block index.
constexpr std::size_t BLOCK_INDEX_MIN_SIZE = 64;
constexpr int BLOCK_INDEX_MAX_THRESHOLD = 15;
// How often (in hashes visited) the block search tells how far it is.
constexpr std::size_t WORK_REPORT_STEP = 4096;

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];  // path halving
      x = parent_[x];
    }
    return x;
  }
  void unite(std::size_t a, std::size_t b) { parent_[find(a)] = find(b); }

 private:
  std::vector<std::size_t> parent_;
};

// Reports the rows of a row-by-row comparison of n hashes as the real
// search gets through its work, so the numbers are those of the plain
// algorithm while the pace follows the actual work.
class RowProgress {
 public:
  RowProgress(long long n, const ProgressCallback& callback) : n_(n), total_(n * (n - 1) / 2), callback_(callback) {}

  void advance_to(double fraction) {
    long long limit = fraction >= 1.0 ? total_ : static_cast<long long>(fraction * static_cast<double>(total_));
    while (next_row_ < n_ && compared_after(next_row_) <= limit) report(next_row_++);
  }
  void finish() { advance_to(1.0); }

 private:
  // Pairs compared once row i is done: (n-1) + (n-2) + ... + (n-1-i).
  long long compared_after(long long i) const { return (i + 1) * (n_ - 1) - i * (i + 1) / 2; }
  void report(long long i) const {
    if (callback_) callback_(compared_after(i), total_);
  }

  long long n_;
  long long total_;
  const ProgressCallback& callback_;
  long long next_row_ = 0;
};

struct Block {
  int shift;
  std::uint64_t mask;  // already shifted into place
};

// `count` blocks of nearly equal width that together cover all 64 bits.
std::vector<Block> split_into_blocks(int count) {
  std::vector<Block> blocks;
  int start = 0;
  for (int b = 0; b < count; ++b) {
    int width = BITS / count + (b < BITS % count ? 1 : 0);
    std::uint64_t low = width == BITS ? ~0ULL : ((1ULL << width) - 1);
    blocks.push_back({start, low << start});
    start += width;
  }
  return blocks;
}

void every_pair(const std::vector<std::uint64_t>& values, int threshold,
                const std::function<void(std::size_t, std::size_t, int)>& fn,
                const std::function<void(double)>& on_work) {
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      int d = std::popcount(values[i] ^ values[j]);
      if (d <= threshold) fn(i, j, d);
    }
    if (on_work && (i + 1) % WORK_REPORT_STEP == 0) on_work(static_cast<double>(i + 1) / static_cast<double>(n));
  }
}

// Pigeonhole search: pairs within distance t agree on one of t + 1 blocks.
// A pair that agrees on several blocks is taken only at the first of them.
void pairs_by_blocks(const std::vector<std::uint64_t>& values, int threshold,
                     const std::function<void(std::size_t, std::size_t, int)>& fn,
                     const std::function<void(double)>& on_work) {
  const std::size_t n = values.size();
  const std::vector<Block> blocks = split_into_blocks(threshold + 1);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {values[i] & blocks[b].mask, static_cast<std::uint32_t>(i)};
    std::sort(keyed.begin(), keyed.end());
    std::size_t reported = 0;
    for (std::size_t run = 0; run < n;) {
      std::size_t end = run + 1;
      while (end < n && keyed[end].first == keyed[run].first) ++end;
      for (std::size_t x = run; x < end; ++x) {
        const std::uint64_t vx = values[keyed[x].second];
        for (std::size_t y = x + 1; y < end; ++y) {
          const std::uint64_t diff = vx ^ values[keyed[y].second];
          const int d = std::popcount(diff);
          if (d > threshold) continue;
          bool seen_earlier = false;
          for (std::size_t e = 0; e < b && !seen_earlier; ++e) seen_earlier = (diff & blocks[e].mask) == 0;
          if (!seen_earlier) fn(keyed[x].second, keyed[y].second, d);
        }
      }
      run = end;
      if (on_work && run - reported >= WORK_REPORT_STEP) {
        reported = run;
        on_work((static_cast<double>(b) + static_cast<double>(run) / static_cast<double>(n)) /
                static_cast<double>(blocks.size()));
      }
    }
  }
}

// Components of `indices` at `threshold`; see phash_components.
std::vector<std::vector<std::size_t>> linked_components(const std::vector<std::size_t>& indices,
                                                        const std::vector<std::uint64_t>& values, int threshold,
                                                        const std::function<void(double)>& on_work) {
  const std::size_t k = indices.size();
  UnionFind forest(k);
  if (threshold >= 0) {
    // Equal hashes are always linked; the search then runs over distinct
    // values only, so a thousand copies of one hash cost one entry.
    std::unordered_map<std::uint64_t, std::size_t> first_position;
    std::vector<std::uint64_t> distinct;
    std::vector<std::size_t> representative;
    for (std::size_t p = 0; p < k; ++p) {
      auto [it, inserted] = first_position.try_emplace(values[indices[p]], p);
      if (inserted) {
        distinct.push_back(values[indices[p]]);
        representative.push_back(p);
      } else {
        forest.unite(p, it->second);
      }
    }
    for_each_close_pair(
        distinct, threshold,
        [&](std::size_t i, std::size_t j, int) { forest.unite(representative[i], representative[j]); }, on_work);
  }
  std::vector<std::vector<std::size_t>> components;
  std::vector<std::size_t> component_of_root(k, k);
  for (std::size_t p = 0; p < k; ++p) {
    std::size_t root = forest.find(p);
    if (component_of_root[root] == k) {
      component_of_root[root] = components.size();
      components.emplace_back();
    }
    components[component_of_root[root]].push_back(indices[p]);
  }
  return components;
}

DupGroup phash_group(const std::vector<PhashEntry>& hashes, const std::vector<std::size_t>& members) {
  DupGroup group{Tier::possible, GroupReason::phash, {}};
  group.files.reserve(members.size());
  for (std::size_t index : members) group.files.push_back(hashes[index].file);
  return group;
}

// Disjoint pairs of an oversized cluster, closest first: every pair within
// `strict` as (distance, a, b) in ascending order, each taken when neither
// member is taken yet. Equal hashes (distance 0) pair off in index order
// within their value, leaving at most one of each value for the pairs at
// distance 1 and more, so the candidates stay few even for many copies.
void closest_pairs(const std::vector<PhashEntry>& hashes, const std::vector<std::size_t>& cluster,
                   const std::vector<std::uint64_t>& values, int strict, std::vector<DupGroup>& groups) {
  std::vector<std::pair<std::size_t, std::size_t>> equal_pairs;
  std::unordered_map<std::uint64_t, std::size_t> waiting;  // value -> its unpaired index
  for (std::size_t index : cluster) {
    auto [it, inserted] = waiting.try_emplace(values[index], index);
    if (!inserted) {
      equal_pairs.emplace_back(it->second, index);
      waiting.erase(it);
    }
  }
  std::sort(equal_pairs.begin(), equal_pairs.end());
  for (auto [a, b] : equal_pairs) groups.push_back(phash_group(hashes, {a, b}));

  std::vector<std::size_t> leftovers;
  leftovers.reserve(waiting.size());
  for (auto [value, index] : waiting) leftovers.push_back(index);
  std::sort(leftovers.begin(), leftovers.end());
  std::vector<std::uint64_t> leftover_values;
  leftover_values.reserve(leftovers.size());
  for (std::size_t index : leftovers) leftover_values.push_back(values[index]);

  std::vector<std::tuple<int, std::size_t, std::size_t>> candidates;  // (distance, a, b), a < b
  for_each_close_pair(leftover_values, strict, [&](std::size_t i, std::size_t j, int d) {
    candidates.emplace_back(d, leftovers[i], leftovers[j]);
  });
  std::sort(candidates.begin(), candidates.end());
  std::unordered_map<std::size_t, bool> used;
  for (auto [d, a, b] : candidates) {
    if (used[a] || used[b]) continue;
    used[a] = used[b] = true;
    groups.push_back(phash_group(hashes, {a, b}));
  }
}

}  // namespace

void for_each_close_pair(const std::vector<std::uint64_t>& values, int threshold,
                         const std::function<void(std::size_t, std::size_t, int)>& fn,
                         const std::function<void(double)>& on_work) {
  if (threshold < 0 || values.size() < 2) return;
  if (values.size() < BLOCK_INDEX_MIN_SIZE || threshold > BLOCK_INDEX_MAX_THRESHOLD)
    every_pair(values, threshold, fn, on_work);
  else
    pairs_by_blocks(values, threshold, fn, on_work);
}

std::vector<std::vector<std::size_t>> phash_components(const std::vector<std::size_t>& indices,
                                                       const std::vector<std::uint64_t>& values, int threshold) {
  return linked_components(indices, values, threshold, {});
}

std::vector<DupGroup> phash_groups_from_hashes(const std::vector<PhashEntry>& hashes, int threshold, int max_group,
                                               const ProgressCallback& progress_callback) {
  const std::size_t n = hashes.size();
  if (n < 2) return {};
  std::vector<std::uint64_t> values(n);
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = hashes[i].hash;
    all[i] = i;
  }

  RowProgress rows(static_cast<long long>(n), progress_callback);
  auto components = linked_components(all, values, threshold, [&](double done) { rows.advance_to(done); });
  rows.finish();

  const int strict = std::max(1, threshold / 2);
  const auto fits = [&](const std::vector<std::size_t>& c) {
    return c.size() <= static_cast<std::size_t>(std::max(0, max_group));
  };
  std::vector<DupGroup> groups;
  for (const auto& component : components) {
    if (component.size() < 2) continue;
    if (fits(component)) {
      groups.push_back(phash_group(hashes, component));
      continue;
    }
    for (const auto& part : phash_components(component, values, strict)) {
      if (part.size() < 2) continue;
      if (fits(part))
        groups.push_back(phash_group(hashes, part));
      else
        closest_pairs(hashes, part, values, strict, groups);
    }
  }
  return groups;
}

std::vector<DupGroup> tier6_phash(const std::vector<FileInfo*>& files, const ProgressCallback& progress_callback,
                                  const PhaseCallback& phase_callback, const Hashers& hashers, VisualPrints* prints) {
  std::vector<FileInfo*> images;
  for (FileInfo* file : files)
    if (has_image_suffix(file_name(*file))) images.push_back(file);
  if (images.size() < 2) return {};

  PhashStage stage(images, hashers);
  std::vector<PhashEntry> entries;
  const long long m = static_cast<long long>(images.size());
  for (long long k = 0; k < m; ++k) {
    const std::string& text = stage.complete_next();
    if (!text.empty()) entries.push_back({images[static_cast<std::size_t>(k)], parse_phash(text)});
    if (prints && stage.last_print())
      prints->insert_or_assign(images[static_cast<std::size_t>(k)], *stage.last_print());
    if (progress_callback) progress_callback(k + 1, m);
  }
  if (entries.size() < 2) return {};
  if (phase_callback) phase_callback("phash_compare");
  return phash_groups_from_hashes(entries, PHASH_THRESHOLD, MAX_PHASH_GROUP_SIZE, progress_callback);
}

std::vector<DupGroup> tier6_phash(const std::vector<FileInfo*>& files, const ProgressCallback& progress_callback,
                                  const PhaseCallback& phase_callback) {
  return tier6_phash(files, progress_callback, phase_callback, default_hashers());
}
