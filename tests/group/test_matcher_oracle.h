// Fixtures for the grouping-engine tests, and a plain reference of the
// visual-similarity clustering: the full distance matrix, every pair
// visited in turn, to check the fast clustering against.
#pragma once

#include "group/matcher.h"
#include "scan/scanner.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace matchertest {

// Records that live as long as the fixture, under the root "/root".
class Records {
 public:
  FileInfo* add(const std::string& rel, std::int64_t size, double mtime = 0.0,
                std::optional<std::string> sha256 = std::nullopt, std::string norm_name = {}) {
    items_.emplace_back("/root/" + rel, rel, size, mtime, std::move(sha256), std::nullopt, std::move(norm_name));
    pointers_.push_back(&items_.back());
    return pointers_.back();
  }
  const std::vector<FileInfo*>& all() const { return pointers_; }
  FileInfo* operator[](std::size_t i) const { return pointers_[i]; }

 private:
  std::deque<FileInfo> items_;
  std::vector<FileInfo*> pointers_;
};

// "TIER | reason | member,member,..." with members in group order.
std::string describe(const DupGroup& group);
std::vector<std::string> describe(const std::vector<DupGroup>& groups);

struct OracleResult {
  std::vector<std::vector<std::size_t>> groups;  // entry indices, in group order
  std::vector<std::pair<long long, long long>> progress;
};

// The clustering done the plain way, over hash values alone.
OracleResult oracle_phash_groups(const std::vector<std::uint64_t>& hashes, int threshold, int max_group);
std::vector<std::vector<std::size_t>> oracle_components(const std::vector<std::size_t>& indices,
                                                        const std::vector<std::vector<int>>& matrix, int threshold);

}  // namespace matchertest
