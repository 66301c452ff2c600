/*
 * Sorts file records into candidate duplicate groups, one function per rule. Each rule gives a
 * record a key, bucket_by gathers records with equal keys, and groups_of keeps the buckets its
 * test accepts and labels them with tier and reason. Rules share no state and each sees the whole
 * input, so one record may appear in the groups of several rules. Groups hold the caller's
 * pointers, not copies.
 */
#include "matcher_rules.h"

#include "scanner.h"
#include "text.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace {

using Bucket = std::vector<FileInfo*>;

// The standard library has no hash for pairs. Mixing the first hash into the second, shifted,
// makes the result depend on order, so swapped halves do not simply cancel out.
struct PairHash {
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& p) const {
    std::size_t h = std::hash<A>{}(p.first);
    return h ^ (std::hash<B>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Takes std::hash where it can be constructed for the key, and PairHash otherwise.
template <class Key>
using KeyHash = std::conditional_t<requires { std::hash<Key>{}; }, std::hash<Key>, PairHash>;

// Buckets `files` by key_of(file), which returns std::optional<Key> (no
// value: the record joins no bucket). Buckets come in order of their key's
// first appearance, members in input order.
template <class Key, class KeyOf>
std::vector<Bucket> bucket_by(const std::vector<FileInfo*>& files, KeyOf key_of) {
  std::unordered_map<Key, std::size_t, KeyHash<Key>> index;
  index.reserve(files.size());
  std::vector<Bucket> buckets;
  for (FileInfo* file : files) {
    std::optional<Key> key = key_of(*file);
    if (!key) continue;
    // buckets.size() is the position the next bucket will get: the first key maps to 0, the next
    // new key to 1. For a known key it is ignored and the stored position is used. Positions stay
    // valid when the vector reallocates; pointers to buckets would not.
    auto [it, inserted] = index.try_emplace(std::move(*key), buckets.size());
    if (inserted) buckets.emplace_back();
    buckets[it->second].push_back(file);
  }
  return buckets;
}

// Consumes the buckets: the test runs on a bucket before its members are moved into the group.
template <class Accept>
std::vector<DupGroup> groups_of(std::vector<Bucket>&& buckets, std::string_view tier, std::string_view reason,
                                Accept accept) {
  std::vector<DupGroup> groups;
  for (Bucket& bucket : buckets)
    if (accept(bucket)) groups.push_back(DupGroup{std::string(tier), std::string(reason), std::move(bucket)});
  return groups;
}

bool two_or_more(const Bucket& bucket) { return bucket.size() >= 2; }

std::string lower_name(const FileInfo& file) { return text::lower(_file_name(file)); }

std::string lower_suffix(const FileInfo& file) { return text::lower(text::split_name(_file_name(file)).suffix); }

// Halves go to the even neighbour (the default rounding mode). A file system
// never gives a non-finite time; such a record joins no bucket.
std::optional<std::int64_t> rounded_seconds(double mtime) {
  // So 2.5 becomes 2 and 3.5 becomes 4. Times 0.2 s apart can still part: 10.4 gives 10, 10.6
  // gives 11.
  double r = std::nearbyint(mtime);
  // Written as a negation so that NaN, for which every comparison is false, is refused too. The
  // bound stays below 2^63, about 9.22e18, beyond which the cast is undefined.
  if (!(std::fabs(r) < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// At least two distinct non-empty digests among the bucket's members.
bool has_two_digests(const Bucket& bucket) {
  // Comparing with the first digest is enough: if any two differ, at least one differs from the
  // first.
  const std::string* first = nullptr;
  for (const FileInfo* file : bucket) {
    if (!file->sha256 || file->sha256->empty()) continue;
    if (!first)
      first = &*file->sha256;
    else if (*file->sha256 != *first)
      return true;
  }
  return false;
}

}  // namespace

std::string_view _file_name(const FileInfo& file) {
  // File names are bytes (see text.h), so the native form is the name.
  static_assert(std::is_same_v<std::filesystem::path::value_type, char>);
  return text::last_component(file.path.native());
}

std::vector<DupGroup> _tier1_sha256(const std::vector<FileInfo*>& files) {
  // The keys are views into the records' own digests, so nothing is copied, but the records must
  // not change while the buckets are built.
  auto buckets = bucket_by<std::string_view>(files, [](const FileInfo& f) -> std::optional<std::string_view> {
    if (!f.sha256 || f.sha256->empty()) return std::nullopt;
    return std::string_view(*f.sha256);
  });
  return groups_of(std::move(buckets), TIER_DEFINITE, REASON_SHA256, two_or_more);
}

std::vector<DupGroup> _tier2_name_size(const std::vector<FileInfo*>& files) {
  using Key = std::pair<std::string, std::int64_t>;
  auto buckets = bucket_by<Key>(files, [](const FileInfo& f) { return std::optional<Key>({lower_name(f), f.size}); });
  return groups_of(std::move(buckets), TIER_PROBABLE, REASON_NAME_SIZE, two_or_more);
}

std::vector<DupGroup> _tier3_name_mtime(const std::vector<FileInfo*>& files) {
  using Key = std::pair<std::string, std::int64_t>;
  auto buckets = bucket_by<Key>(files, [](const FileInfo& f) -> std::optional<Key> {
    auto seconds = rounded_seconds(f.mtime);
    if (!seconds) return std::nullopt;
    return Key{lower_name(f), *seconds};
  });
  return groups_of(std::move(buckets), TIER_PROBABLE, REASON_NAME_MTIME, two_or_more);
}

std::vector<DupGroup> _tier7_same_name_diff_hash(const std::vector<FileInfo*>& files) {
  // The digest test decides on the bucket as a whole and removes nobody: digests A, A, none and B
  // under one name give one group of four.
  auto buckets = bucket_by<std::string>(files, [](const FileInfo& f) { return std::optional(lower_name(f)); });
  return groups_of(std::move(buckets), TIER_SUSPICIOUS, REASON_NAME_DIFF_HASH,
                   [](const Bucket& b) { return two_or_more(b) && has_two_digests(b); });
}

std::vector<DupGroup> _tier4_norm_name(const std::vector<FileInfo*>& files) {
  using Key = std::pair<std::string_view, std::string>;
  // The normalized name is viewed in place; the suffix is a fresh string, so the key has to own
  // it.
  auto buckets = bucket_by<Key>(files, [](const FileInfo& f) {
    return std::optional<Key>({std::string_view(f.norm_name), lower_suffix(f)});
  });
  return groups_of(std::move(buckets), TIER_POSSIBLE, REASON_NORM_NAME, two_or_more);
}

std::vector<DupGroup> _tier5_size_only(const std::vector<FileInfo*>& files) {
  using Key = std::pair<std::int64_t, std::string>;
  auto buckets = bucket_by<Key>(files, [](const FileInfo& f) { return std::optional<Key>({f.size, lower_suffix(f)}); });
  // A large bucket of equal sizes says nothing; it yields no group at all.
  return groups_of(std::move(buckets), TIER_POSSIBLE, REASON_SIZE_ONLY, [](const Bucket& b) {
    // The limit itself is still accepted; one member more drops the whole bucket rather than
    // trimming it.
    return two_or_more(b) && b.size() <= static_cast<std::size_t>(MAX_SIZE_ONLY_GROUP);
  });
}
