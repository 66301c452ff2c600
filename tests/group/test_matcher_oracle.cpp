// Tier 6 (visual similarity): the clustering's own cases, the tier's
// hashing and reporting, and the fast clustering against the plain one.
#include "group/test_matcher_oracle.h"

#include "group/matcher_phash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>

namespace matchertest {

// Yields one line such as "POSSIBLE DUP | visual similarity (perceptual hash) | a.png,c.png". The
// tier tests compare these strings whole, so a change to the separators or the file order breaks
// them.
std::string describe(const DupGroup& group) {
  std::string out = std::string(tier_label(group.tier)) + " | " + std::string(reason_label(group.reason)) + " | ";
  for (std::size_t i = 0; i < group.files.size(); ++i) out += (i ? "," : "") + group.files[i]->rel_path;
  return out;
}

std::vector<std::string> describe(const std::vector<DupGroup>& groups) {
  std::vector<std::string> out;
  for (const DupGroup& g : groups) out.push_back(describe(g));
  return out;
}

// Union-find over every pair. Components come out in the order of their first member in `indices`,
// and members keep that order too, so a test can compare the result exactly. Lone indices are
// returned as components of one; callers drop them.
std::vector<std::vector<std::size_t>> oracle_components(const std::vector<std::size_t>& indices,
                                                        const std::vector<std::vector<int>>& matrix, int threshold) {
  // Keyed by index value because `indices` may be a sparse or shuffled subset of the matrix rows.
  std::map<std::size_t, std::size_t> parent;
  for (std::size_t i : indices) parent[i] = i;
  auto find = [&](std::size_t x) {
    while (parent[x] != x) {
      // Points each visited node at its grandparent, which shortens the path for later lookups
      // without changing the root.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (std::size_t p = 0; p < indices.size(); ++p)
    for (std::size_t q = p + 1; q < indices.size(); ++q)
      if (matrix[indices[p]][indices[q]] <= threshold) {
        std::size_t rb = find(indices[q]);
        std::size_t ra = find(indices[p]);
        // When both already share a root this assigns the root to itself, so no check is needed.
        // Which root wins does not show in the result, since buckets are numbered by the walk
        // below.
        parent[ra] = rb;
      }
  std::vector<std::vector<std::size_t>> components;
  std::map<std::size_t, std::size_t> bucket_of_root;
  for (std::size_t i : indices) {
    std::size_t root = find(i);
    // A bucket opens when its root is first met, which is what orders the components by first
    // member.
    if (!bucket_of_root.count(root)) {
      bucket_of_root[root] = components.size();
      components.emplace_back();
    }
    components[bucket_of_root[root]].push_back(i);
  }
  return components;
}

// Works in three stages: components at `threshold`; those over `max_group` split again at a
// stricter distance; those still too big cut into closest pairs. Groups from a split component
// stay at that component's place in the list. Fewer than two hashes give no groups and no
// progress.
OracleResult oracle_phash_groups(const std::vector<std::uint64_t>& hashes, int threshold, int max_group) {
  OracleResult result;
  const std::size_t n = hashes.size();
  if (n < 2) return result;
  std::vector<std::vector<int>> matrix(n, std::vector<int>(n, 0));
  const long long total = static_cast<long long>(n) * static_cast<long long>(n - 1) / 2;
  long long compared = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      int d = std::popcount(hashes[i] ^ hashes[j]);
      matrix[i][j] = matrix[j][i] = d;
      ++compared;
    }
    // Sent once per row, even for the last row, which has nothing left to compare, so the final
    // count appears twice.
    result.progress.emplace_back(compared, total);
  }
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // Threshold 5 gives 2 and 8 gives 4. The floor of 1 makes thresholds 0 and 1 both give 1.
  const int strict = std::max(1, threshold / 2);
  // Strictly greater, so a component of exactly `max_group` stays whole. The cast keeps the
  // comparison with the int signed.
  const auto too_big = [&](const std::vector<std::size_t>& c) { return static_cast<long long>(c.size()) > max_group; };
  for (const auto& component : oracle_components(all, matrix, threshold)) {
    if (component.size() == 1) continue;
    if (!too_big(component)) {
      result.groups.push_back(component);
      continue;
    }
    for (const auto& sub : oracle_components(component, matrix, strict)) {
      if (sub.size() == 1) continue;
      if (!too_big(sub)) {
        result.groups.push_back(sub);
        continue;
      }
      // Distance comes first in the tuple so that sorting puts the closest pairs in front, with
      // ties going to the smaller indices. `sub` is ascending here, so the first index of a pair
      // is the smaller one.
      std::vector<std::tuple<int, std::size_t, std::size_t>> triples;
      for (std::size_t p = 0; p < sub.size(); ++p)
        for (std::size_t q = p + 1; q < sub.size(); ++q)
          if (matrix[sub[p]][sub[q]] <= strict) triples.emplace_back(matrix[sub[p]][sub[q]], sub[p], sub[q]);
      std::sort(triples.begin(), triples.end());
      std::set<std::size_t> used;
      for (auto [d, a, b] : triples) {
        // Each image joins at most one pair. One whose close neighbours are all taken ends up in
        // no group, even though it was linked to them.
        if (used.count(a) || used.count(b)) continue;
        used.insert(a);
        used.insert(b);
        result.groups.push_back({a, b});
      }
    }
  }
  return result;
}

namespace {

using Progress = std::vector<std::pair<long long, long long>>;

// Entries for the given hash values, one record per value (i0.jpg, ...).
struct Entries {
  explicit Entries(const std::vector<std::uint64_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      FileInfo* f = records.add("i" + std::to_string(i) + ".jpg", 1);
      list.push_back({f, values[i]});
      // Maps the pointer back to the position of its hash, so groups of files can be compared with
      // the oracle's groups of indices. The pointers from `records` must stay valid while later
      // entries are added.
      index_of[f] = i;
    }
  }
  // Also checks the tier and reason of each group on the way. A file that was not among the
  // entries makes `at` throw instead of passing unnoticed.
  std::vector<std::vector<std::size_t>> indices_of(const std::vector<DupGroup>& groups) const {
    std::vector<std::vector<std::size_t>> out;
    for (const DupGroup& g : groups) {
      EXPECT_EQ(g.tier, Tier::possible);
      EXPECT_EQ(g.reason, GroupReason::phash);
      out.emplace_back();
      for (FileInfo* f : g.files) out.back().push_back(index_of.at(f));
    }
    return out;
  }
  Records records;
  std::vector<PhashEntry> list;
  std::map<FileInfo*, std::size_t> index_of;
};

struct FastResult {
  std::vector<std::vector<std::size_t>> groups;
  Progress progress;
};

FastResult fast_groups(const std::vector<std::uint64_t>& values, int threshold = PHASH_THRESHOLD,
                       int max_group = MAX_PHASH_GROUP_SIZE) {
  Entries entries(values);
  FastResult r;
  auto groups = phash_groups_from_hashes(entries.list, threshold, max_group, [&](long long done, long long total) {
    r.progress.emplace_back(done, total);
  });
  // Must happen before returning: the groups point at files reached through the local `entries`,
  // while the indices can outlive it.
  r.groups = entries.indices_of(groups);
  return r;
}

// `count` bits flipped at the given positions.
std::uint64_t bits(std::initializer_list<int> positions) {
  std::uint64_t v = 0;
  // The 64-bit literal matters, since positions run up to 63 and shifting a plain int that far is
  // undefined.
  for (int p : positions) v |= 1ULL << p;
  return v;
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case for a full mask. low_bits(5)
// is 0x1f.
std::uint64_t low_bits(int count) { return count >= 64 ? ~0ULL : (1ULL << count) - 1; }

TEST(PhashClustering, SmallCases) {
  // A chain of nine, each 5 from the next on fresh bits, so 10 or more apart otherwise.
  std::vector<std::uint64_t> chain{0};
  // Step k flips bits 5(k-1) to 5(k-1)+4, so no step undoes another. All nine link at distance 5,
  // which is one too many for a group, and at the strict distance of 2 no link is left, so nothing
  // is reported.
  for (int k = 1; k < 9; ++k) chain.push_back(chain.back() ^ (low_bits(5) << (5 * (k - 1))));
  // Eight within 5 of each other: one base and single-bit flips of it.
  std::vector<std::uint64_t> eight{0x1234};
  // Each value flips two bits of its own, so it is 2 from the base and 4 from the others. All are
  // within 5, and eight members still fit in one group.
  for (int k = 0; k < 7; ++k) eight.push_back(0x1234 ^ bits({40 + k, 50 + k}));

  struct Case {
    const char* name;
    std::vector<std::uint64_t> hashes;
    std::vector<std::vector<std::size_t>> groups;
  };
  // Ten identical hashes exceed the group limit at both distances and reach the pairing stage,
  // where all pairs tie at 0 and index order gives {0,1}, {2,3} and so on. In the last case
  // 0xff00ff00 is 16 bits from 0 and 48 from ~0, so it stays out.
  const std::vector<Case> cases = {
      {"distance 5 links", {0, low_bits(5)}, {{0, 1}}},
      {"distance 6 does not", {0, low_bits(6)}, {}},
      {"eight close ones make one group", eight, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"a chain of nine falls apart", chain, {}},
      {"ten identical make five pairs",
       std::vector<std::uint64_t>(10, 0xabcdef),
       {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}},
      {"separate clusters in order of first member", {0, ~0ULL, 1, ~0ULL ^ 1, 0xff00ff00ULL}, {{0, 2}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fast_groups(c.hashes).groups, c.groups);
  }
}

TEST(PhashClustering, ProgressCountsRowsOfTheComparison) {
  // Two hashes: one comparison, reported once per row.
  EXPECT_EQ(fast_groups({0, low_bits(5)}).progress, (Progress{{1, 1}, {1, 1}}));
  // Distance 6 makes no group, yet progress is the same as for a linked pair: it counts
  // comparisons, not matches.
  EXPECT_EQ(fast_groups({0, low_bits(6)}).progress, (Progress{{1, 1}, {1, 1}}));
  // The rows hold 3, 2, 1 and 0 comparisons, which gives running counts of 3, 5, 6 and 6 out of 6.
  EXPECT_EQ(fast_groups({1, 2, 3, 4}).progress, (Progress{{3, 6}, {5, 6}, {6, 6}, {6, 6}}));
  EXPECT_TRUE(fast_groups({7}).progress.empty());
}

TEST(PhashClustering, TwelveSplitIntoFiveOneAndSix) {
  // Cluster A: base a and single-bit flips (pairwise <= 2). Cluster B
  // likewise around b. The lone image s sits 4 from a and 4 from b, so at
  // distance 5 all twelve are one component; at 2 they fall into A, s, B.
  const std::uint64_t a = 0;
  const std::uint64_t s = bits({60, 61, 62, 63});
  // b is 8 bits from a, and flips only widen that, so s is the sole bridge between the clusters.
  const std::uint64_t b = s ^ bits({56, 57, 58, 59});
  // Index order mixes the clusters: B's first member comes first.
  const std::vector<std::uint64_t> hashes = {b,
                                             a,
                                             s,
                                             b ^ bits({0}),
                                             a ^ bits({1}),
                                             b ^ bits({2}),
                                             a ^ bits({3}),
                                             b ^ bits({4}),
                                             a ^ bits({5}),
                                             b ^ bits({6}),
                                             a ^ bits({7}),
                                             b ^ bits({8})};
  const auto r = fast_groups(hashes);
  // B is listed first because it holds index 0. The bridge, index 2, is alone at distance 2 and is
  // dropped.
  EXPECT_EQ(r.groups, (std::vector<std::vector<std::size_t>>{{0, 3, 5, 7, 9, 11}, {1, 4, 6, 8, 10}}));
  EXPECT_EQ(r.groups, oracle_phash_groups(hashes, PHASH_THRESHOLD, MAX_PHASH_GROUP_SIZE).groups);
}

TEST(PhashClustering, ClosestPairsTakeSmallerDistancesFirst) {
  // Ten in a line at distance 1 and 2 steps, all within the strict
  // threshold of their neighbours: pairs at distance 1 are taken before the
  // pairs at distance 2 even when these have smaller indices.
  std::vector<std::uint64_t> line{0};
  // Entry i is the distance between members i and i + 1.
  const int steps[] = {2, 1, 2, 2, 1, 2, 1, 2, 2};
  int bit = 0;
  for (int step : steps) {
    std::uint64_t flip = 0;
    // `bit` never goes back, so each step uses fresh bits and distances add up along the line.
    // Members two places apart are at least 3 apart, which leaves only neighbours within the
    // strict distance of 2.
    for (int k = 0; k < step; ++k) flip |= 1ULL << bit++;
    line.push_back(line.back() ^ flip);
  }
  // Indices 0 and 3 lose both neighbours to closer pairs and stay alone.
  const auto r = fast_groups(line);
  // The pairs at distance 1 are (1,2), (4,5) and (6,7). Of those at distance 2, only (8,9) still
  // has both members free.
  EXPECT_EQ(r.groups, (std::vector<std::vector<std::size_t>>{{1, 2}, {4, 5}, {6, 7}, {8, 9}}));
  EXPECT_EQ(r.groups, oracle_phash_groups(line, PHASH_THRESHOLD, MAX_PHASH_GROUP_SIZE).groups);
}

TEST(PhashClustering, CloseFindsEveryPairWithinThresholdOnce) {
  // The block search must see exactly the pairs the plain search sees, at
  // every threshold, on sets large enough to use it and with shared blocks.
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values;
  for (int c = 0; c < 40; ++c) {
    std::uint64_t centre = rng();
    for (int k = 0; k < 8; ++k) {
      std::uint64_t v = centre;
      // Zero to eight flips, where a bit drawn twice is restored. Members of a cluster are thus at
      // most 16 apart, which puts distances on both sides of most thresholds below.
      for (int f = static_cast<int>(rng() % 9); f > 0; --f) v ^= 1ULL << (rng() % 64);
      values.push_back(v);
    }
  }
  std::sort(values.begin(), values.end());
  // `unique` removes only adjacent equals, so the sort has to come first. The shuffle afterwards
  // keeps index order from following value order.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::shuffle(values.begin(), values.end(), rng);
  // The values are distinct, so threshold 0 must report no pair at all.
  for (int threshold : {0, 1, 2, 3, 5, 6, 9, 15, 16, 40}) {
    SCOPED_TRACE(threshold);
    // A multiset keeps repeats, so a pair reported twice fails the comparison. The tuples also
    // require the smaller index first, while the order of the reports is left free.
    std::multiset<std::tuple<std::size_t, std::size_t, int>> found, expected;
    for_each_close_pair(values, threshold, [&](std::size_t i, std::size_t j, int d) { found.emplace(i, j, d); });
    for (std::size_t i = 0; i < values.size(); ++i)
      for (std::size_t j = i + 1; j < values.size(); ++j) {
        int d = std::popcount(values[i] ^ values[j]);
        if (d <= threshold) expected.emplace(i, j, d);
      }
    EXPECT_EQ(found, expected);
  }
}

// Hash sets of the kinds that stress the clustering.
std::vector<std::uint64_t> flip_bits(std::mt19937_64& rng, std::uint64_t v, int count) {
  // A set makes the positions distinct, so the result is exactly `count` bits from `v`. A count
  // above 64 would never finish.
  std::set<int> positions;
  while (static_cast<int>(positions.size()) < count) positions.insert(static_cast<int>(rng() % 64));
  for (int p : positions) v ^= 1ULL << p;
  return {v};
}

// Builds a repeatable set from `seed`: unrelated random values plus thirty clusters of random
// kinds, sized to fall on both sides of the usual group limit of eight.
std::vector<std::uint64_t> mixed_hash_set(std::uint64_t seed, std::size_t background) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> v;
  for (std::size_t i = 0; i < background; ++i) v.push_back(rng());
  const int kinds = 6;
  for (int cluster = 0; cluster < 30; ++cluster) {
    std::uint64_t centre = rng();
    switch (static_cast<int>(rng() % kinds)) {
      case 0:  // identical run
        // 2 to 15 copies, so some runs fit in one group and others must be cut into pairs.
        for (int k = 2 + static_cast<int>(rng() % 14); k > 0; --k) v.push_back(centre);
        break;
      case 1:  // chain, steps close to the threshold
        for (int k = 3 + static_cast<int>(rng() % 15); k > 0; --k) {
          v.push_back(centre);
          // Steps of 4, 5 or 6 bits: at threshold 5 the first two link neighbours and the last
          // does not.
          centre = flip_bits(rng, centre, 4 + static_cast<int>(rng() % 3))[0];
        }
        break;
      case 2:  // tight blob of more than eight
        // Members are at most 2 bits from the centre and so at most 4 from each other: one
        // component at threshold 5, and always more than eight.
        for (int k = 9 + static_cast<int>(rng() % 10); k > 0; --k)
          v.push_back(flip_bits(rng, centre, static_cast<int>(rng() % 3))[0]);
        break;
      case 3:  // pairs at distance 4, 5 and 6
        v.push_back(centre);
        v.push_back(flip_bits(rng, centre, 4 + static_cast<int>(rng() % 3))[0]);
        break;
      case 4:  // loose blob, links at 3 to 6 bits
        // The centre itself is not added. Members lie 1 to 3 bits from it, so two of them can be
        // up to 6 apart and may be linked only through others.
        for (int k = 4 + static_cast<int>(rng() % 12); k > 0; --k)
          v.push_back(flip_bits(rng, centre, 1 + static_cast<int>(rng() % 3))[0]);
        break;
      default:  // long walk of one- and two-bit steps with repeats
        for (int k = 20 + static_cast<int>(rng() % 60); k > 0; --k) {
          v.push_back(centre);
          // About one step in four leaves the value unchanged, giving repeats. Steps never exceed
          // 2 bits, so at threshold 5 the walk also holds together at the strict distance and has
          // to be paired off.
          if (rng() % 4) centre = flip_bits(rng, centre, 1 + static_cast<int>(rng() % 2))[0];
        }
        break;
    }
  }
  // Spreads the clusters over the indices, so results that depend on index order are really
  // exercised.
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

TEST(PhashClustering, MatchesThePlainAlgorithmOnManySets) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Every fourth seed gets a large background, so both small and large inputs are compared.
    const auto hashes = mixed_hash_set(seed, seed % 4 == 0 ? 600 : 40);
    // The pairs vary the strict distance as well: thresholds 2, 3 and 0 all give 1, where 0 ends
    // up below its own strict value, and 20 gives 10.
    for (auto [threshold, max_group] : {std::pair{5, 8}, {5, 3}, {2, 8}, {3, 20}, {0, 8}, {8, 8}, {20, 8}}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " threshold " << threshold << " max " << max_group);
      const OracleResult expected = oracle_phash_groups(hashes, threshold, max_group);
      const FastResult got = fast_groups(hashes, threshold, max_group);
      // Compares the order of groups and members too, not just their content. ASSERT ends the test
      // at the first mismatch, and the trace names the settings that caused it.
      ASSERT_EQ(got.groups, expected.groups);
      ASSERT_EQ(got.progress, expected.progress);
    }
  }
}

TEST(PhashClustering, ComponentsMatchThePlainOnesForAnyIndexOrder) {
  std::mt19937_64 rng(11);
  const auto hashes = mixed_hash_set(3, 200);
  std::vector<std::vector<int>> matrix(hashes.size(), std::vector<int>(hashes.size()));
  for (std::size_t i = 0; i < hashes.size(); ++i)
    for (std::size_t j = 0; j < hashes.size(); ++j) matrix[i][j] = std::popcount(hashes[i] ^ hashes[j]);
  for (int round = 0; round < 10; ++round) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < hashes.size(); ++i)
      if (rng() % 3) indices.push_back(i);
    // Even rounds keep ascending indices and odd rounds shuffle them, since the order of the
    // result must follow `indices` and not the numeric values.
    if (round % 2) std::shuffle(indices.begin(), indices.end(), rng);
    // No distance is as low as -1, so even identical hashes stay apart and each index must come
    // back as its own component.
    for (int threshold : {-1, 0, 2, 5}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " threshold " << threshold);
      EXPECT_EQ(phash_components(indices, hashes, threshold), oracle_components(indices, matrix, threshold));
    }
  }
}

// ---- the tier itself: picking images, hashing them, reporting ----

class FakePhash {
 public:
  // Perceptual hash per file name; a name without one fails to decode.
  std::map<std::string, std::string> texts;

  // The phash callback captures `this`, so the fake must outlive the returned hashers.
  Hashers hashers(unsigned threads = 1, std::size_t window = 1) {
    Hashers h;
    // Throws on any call, so a tier that started hashing file contents would not go unnoticed.
    h.sha256 = [](const std::filesystem::path&) -> std::string { throw std::logic_error("no content hashing here"); };
    h.phash = [this](const std::filesystem::path& p) -> std::optional<std::string> {
      // With several threads the callback can run concurrently, and the lock guards the list of
      // opened names.
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so a file that fails to decode still counts as opened. Only
      // the bare file name is kept, without its directory.
      opened_.push_back(p.filename().string());
      auto it = texts.find(p.filename().string());
      if (it == texts.end()) return std::nullopt;
      return it->second;
    };
    h.phash_available = [] { return true; };
    h.threads = threads;
    h.window = window;
    return h;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  // In order of opening, which is predictable only with one thread; the tests that check it use
  // the default.
  std::vector<std::string> opened_;
};

struct Tier6Run {
  std::vector<std::string> groups;
  Progress progress;
  std::vector<std::string> phases;
};

Tier6Run run_tier6(const std::vector<FileInfo*>& files, const Hashers& hashers) {
  Tier6Run r;
  r.groups = describe(tier6_phash(
      files, [&](long long d, long long t) { r.progress.emplace_back(d, t); },
      [&](std::string_view p) { r.phases.emplace_back(p); }, hashers));
  return r;
}

TEST(Tier6Phash, OneImageAmongOtherFilesDoesNothing) {
  Records rs;
  rs.add("a/photo.jpg", 10);
  rs.add("a/photo.raw", 10);
  rs.add("a/notes.txt", 10);
  rs.add("a/.png", 10);  // a name with no suffix is not an image
  FakePhash fake;
  // All three share one hash, so wrongly picking the .raw or .png file would give a second
  // candidate and a visible group.
  fake.texts = {{"photo.jpg", "0000000000000000"}, {"photo.raw", "0000000000000000"}, {".png", "0000000000000000"}};
  const Tier6Run r = run_tier6(rs.all(), fake.hashers());
  EXPECT_TRUE(r.groups.empty());
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(r.phases.empty());
  EXPECT_TRUE(fake.opened().empty());
  // Still unset, not empty: with a single candidate the tier stops before hashing it.
  EXPECT_FALSE(rs[0]->phash.has_value());
}

TEST(Tier6Phash, PicksImagesByCaseInsensitiveSuffixAndNeverOpensOthers) {
  Records rs;
  rs.add("PHOTO.JPG", 10);
  rs.add("photo.raw", 10);
  rs.add("b/Photo.Png", 11);
  FakePhash fake;
  fake.texts = {
      {"PHOTO.JPG", "00000000000000ff"}, {"photo.raw", "00000000000000ff"}, {"Photo.Png", "00000000000000fe"}};
  const Tier6Run r = run_tier6(rs.all(), fake.hashers());
  EXPECT_EQ(fake.opened(), (std::vector<std::string>{"PHOTO.JPG", "Photo.Png"}));
  EXPECT_EQ(r.groups,
            (std::vector<std::string>{"POSSIBLE DUP | visual similarity (perceptual hash) | PHOTO.JPG,b/Photo.Png"}));
  // The first two reports count images hashed, the last two are the rows of the comparison of two
  // hashes.
  EXPECT_EQ(r.progress, (Progress{{1, 2}, {2, 2}, {1, 1}, {1, 1}}));
  EXPECT_EQ(r.phases, (std::vector<std::string>{"phash_compare"}));
  EXPECT_EQ(rs[0]->phash, "00000000000000ff");
  EXPECT_FALSE(rs[1]->phash.has_value());
}

TEST(Tier6Phash, FailedDecodeLeavesEmptyHashAndNoComparison) {
  Records rs;
  rs.add("good.png", 10);
  rs.add("broken.png", 10);
  FakePhash fake;
  fake.texts = {{"good.png", "0000000000000000"}};
  const Tier6Run r = run_tier6(rs.all(), fake.hashers());
  // An empty string records a failed attempt, as opposed to an unset value, which means not tried
  // yet.
  EXPECT_EQ(rs[1]->phash, "");
  // The failed image still counts towards hashing progress. Only one usable hash remains, so no
  // comparison rows follow and no phase is announced.
  EXPECT_EQ(r.progress, (Progress{{1, 2}, {2, 2}}));
  EXPECT_TRUE(r.phases.empty());
  EXPECT_TRUE(r.groups.empty());
}

TEST(Tier6Phash, KnownHashesAreNeitherRecomputedNorRetried) {
  Records rs;
  rs.add("a.png", 10)->phash = "0000000000000001";  // hashed earlier in the run
  rs.add("b.png", 10)->phash = "";                  // failed earlier
  rs.add("c.png", 10);
  FakePhash fake;
  // The texts for a and b differ from what is stored, so reading either again would show: a would
  // move far from c, and b would join the group at distance 1 from a.
  fake.texts = {{"a.png", "ffffffffffffffff"}, {"b.png", "0000000000000000"}, {"c.png", "0000000000000003"}};
  const Tier6Run r = run_tier6(rs.all(), fake.hashers());
  EXPECT_EQ(fake.opened(), (std::vector<std::string>{"c.png"}));
  EXPECT_EQ(rs[0]->phash, "0000000000000001");
  EXPECT_EQ(rs[1]->phash, "");
  EXPECT_EQ(r.groups, (std::vector<std::string>{"POSSIBLE DUP | visual similarity (perceptual hash) | a.png,c.png"}));
  // All three images count towards the hashing total although only c.png is opened; the two usable
  // hashes then give two rows.
  EXPECT_EQ(r.progress, (Progress{{1, 3}, {2, 3}, {3, 3}, {1, 1}, {1, 1}}));
}

TEST(Tier6Phash, PoolGivesTheSameResultAndReleasesImageThreads) {
  Records rs;
  FakePhash fake;
  const auto hashes = mixed_hash_set(9, 30);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Every fifth file is no image, and below every seventh has no hash, so skipped files and
    // failed decodes are mixed into the pool's work.
    std::string name = "img" + std::to_string(i) + (i % 5 == 0 ? ".txt" : ".png");
    rs.add(name, 10);
    if (i % 7 != 3) {
      // Sixteen hex digits and the terminating zero.
      char text[17];
      std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hashes[i]));
      fake.texts[name] = text;
    }
  }
  auto one_by_one = [&] {
    // Stored hashes would be reused, so they are cleared before each run to make it do the hashing
    // again.
    for (FileInfo* f : rs.all()) f->phash.reset();
    return run_tier6(rs.all(), fake.hashers(1, 1));
  };
  const Tier6Run expected = one_by_one();
  for (FileInfo* f : rs.all()) f->phash.reset();
  // Atomic because the release hook may be called from several worker threads at once.
  std::atomic<int> released{0};
  Hashers wide = fake.hashers(3, 7);
  wide.release_image_thread = [&] { ++released; };
  const Tier6Run got = run_tier6(rs.all(), wide);
  EXPECT_EQ(got.groups, expected.groups);
  // Progress must match report by report, so the pool may not let the order in which threads
  // finish show through.
  EXPECT_EQ(got.progress, expected.progress);
  EXPECT_EQ(got.phases, expected.phases);
  // Keeps the comparisons above from passing merely because both runs found nothing.
  EXPECT_FALSE(expected.groups.empty());
  // One release for each of the three threads, not one per image.
  EXPECT_EQ(released.load(), 3);
}

}  // namespace
}  // namespace matchertest
