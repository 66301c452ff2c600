// Tier 6 of the grouping engine: clusters of visually similar images.
// Internal to matcher (and its tests).
//
// Images whose perceptual hashes differ in at most `threshold` bits are
// linked, and linking is transitive. Clusters of up to `max_group` become
// groups; larger ones are split again at the strict threshold, and what is
// still too large yields only disjoint pairs of its closest members.
//
// No distance matrix is kept: linked pairs are found through blocks of the
// hash (two hashes within distance t agree exactly on at least one of t + 1
// blocks), so the work follows the number of near pairs rather than n².
#pragma once

#include "group/matcher.h"
#include "group/matcher_hashing.h"
#include "group/matcher_visual.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct FileInfo;

// One image that has a perceptual hash, with the hash's 64-bit value.
struct PhashEntry {
  FileInfo* file;
  std::uint64_t hash;
};

// Hashes the image files among `files` (computing `phash` where it has no
// value yet, on the pool of `hashers`) and groups them. Progress: (k, m)
// for each of the m image files, then one report per row of comparisons.
// `prints`, when given, receives the second visual tier's fingerprints of
// the images that have them.
std::vector<DupGroup> tier6_phash(const std::vector<FileInfo*>& files, const ProgressCallback& progress_callback,
                                  const PhaseCallback& phase_callback, const Hashers& hashers,
                                  VisualPrints* prints = nullptr);
std::vector<DupGroup> tier6_phash(const std::vector<FileInfo*>& files, const ProgressCallback& progress_callback = {},
                                  const PhaseCallback& phase_callback = {});

// Groups of the entries, members in entry order. Reports (compared, total)
// n times, as a row-by-row pairwise comparison would: (n - 1, total)
// first, (total, total) the last two.
std::vector<DupGroup> phash_groups_from_hashes(const std::vector<PhashEntry>& hashes, int threshold = PHASH_THRESHOLD,
                                               int max_group = MAX_PHASH_GROUP_SIZE,
                                               const ProgressCallback& progress_callback = {});

// The connected components of `indices` (positions in `values`) when pairs
// within distance `threshold` are linked: in order of their first member in
// `indices`, members in `indices` order.
std::vector<std::vector<std::size_t>> phash_components(const std::vector<std::size_t>& indices,
                                                       const std::vector<std::uint64_t>& values, int threshold);

// Calls fn(i, j, distance) once for every pair i < j of positions in
// `values` whose distance is at most `threshold`, in no particular order.
// `on_work`, when given, hears the fraction of the search done so far.
void for_each_close_pair(const std::vector<std::uint64_t>& values, int threshold,
                         const std::function<void(std::size_t, std::size_t, int)>& fn,
                         const std::function<void(double)>& on_work = {});
