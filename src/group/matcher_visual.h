// The second visual tier, after tier 6 and on the images it left: copies
// turned by a quarter, a half or mirrored (their hash meets one of the
// other picture's seven turned hashes), then copies cropped, re-framed or
// marked near their edge (the hashes of their middle regions meet).
// Groups are capped as tier 6's are. Internal to matcher (and its tests).
#pragma once

#include "fingerprint/visual_print.h"
#include "group/matcher.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

struct FileInfo;

// The fingerprints tier 6 computed or found remembered, by record.
using VisualPrints = std::unordered_map<const FileInfo*, phash::VisualPrint>;

// Largest distances at which the turned hashes and the middle regions'
// hashes join two pictures. On the wallpaper variant tree (bench/README.md)
// pictures of two different wallpapers met first at 10 bits either way;
// every turned copy met its original at 4, all but two cropped and two
// marked ones at 6.
inline constexpr int TURNED_THRESHOLD = 6;
inline constexpr int CENTRE_THRESHOLD = 6;

// Linked pairs: positions a < b of the entries, and their distance.
struct VisualEdge {
  std::size_t a, b;
  int distance;
};

// Clusters of the n entries joined by `edges` at `threshold`, capped as
// tier 6 caps its clusters: one of more than `max_group` is split at the
// strict threshold (half, at least 1), and what is still too large gives
// disjoint pairs, closest first. Members in ascending order; clusters in
// order of their first member.
std::vector<std::vector<std::size_t>> capped_clusters(std::size_t n, const std::vector<VisualEdge>& edges,
                                                      int threshold, int max_group);

// The pairs of images among `files` that only the second tier sees: the
// perceptual hashes more than PHASH_THRESHOLD apart (tier 6 either
// rejected them, or left them out of a cluster too large), and close in
// another orientation (`turned`) or in their middle regions.
std::vector<DupGroup> tier_turned(const std::vector<FileInfo*>& files, const VisualPrints& prints);
std::vector<DupGroup> tier_cropped(const std::vector<FileInfo*>& files, const VisualPrints& prints);
