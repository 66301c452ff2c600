// The builders with their collaborators passed in: the cache behind an
// interface and the hash functions as values, so that tests can observe
// every cache call and every file read. Internal to matcher.
#pragma once

#include "group/matcher.h"
#include "group/matcher_hashing.h"

#include <vector>

struct FileInfo;

// The builders behind the public entries, with the caches of `options`
// replaced by the collaborators: `cache` stands for options.hash_cache and
// hashers.phash_cache for options.phash_cache, which are not read here.
void build_groups_streaming(const std::vector<FileInfo*>& files, GroupQueue& result_queue, const BuildOptions& options,
                            DigestCache* cache, const Hashers& hashers);

// Ignores options.phase_callback: the batch builder reports no phases.
std::vector<DupGroup> build_groups(const std::vector<FileInfo*>& files, const BuildOptions& options, DigestCache* cache,
                                   const Hashers& hashers);

// The visual tiers alone over `files`: tier 6, then the second visual tier
// on what it left. Nothing when images cannot be hashed.
std::vector<DupGroup> visual_groups(const std::vector<FileInfo*>& files, const ProgressCallback& progress_callback,
                                    const Hashers& hashers);
