#include "group/matcher_rules.h"

#include "scan/scanner.h"
#include "util/key_index.h"
#include "util/text.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace {

using Bucket = std::span<FileInfo* const>;

void prefetch_texts(const FileInfo& file) { __builtin_prefetch(file.rel_path.data()); }

// Buckets `files` by their key and makes a group of each bucket of two or
// more members that `accept` takes. key_of(file, keys) appends the record's
// key as bytes to `keys` and returns false when the record joins no
// bucket. Groups come in order of their key's first appearance, members in
// input order. Only buckets of two or more get a member list: most records
// are alone in their bucket.
template <class KeyOf, class Accept>
std::vector<DupGroup> group_by(const std::vector<FileInfo*>& files, KeyOf key_of, Tier tier, GroupReason reason,
                               Accept accept) {
  constexpr std::uint32_t NO_BUCKET = UINT32_MAX;
  const std::size_t n = files.size();
  // All keys first, end to end in one buffer, so that numbering them below
  // can fetch table slots ahead of time.
  std::string keys;
  std::vector<std::size_t> key_end(n);
  std::vector<bool> has_key(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every key reads text kept apart from the record; fetch it early.
    if (i + key_index::PREFETCH_DISTANCE < n) prefetch_texts(*files[i + key_index::PREFETCH_DISTANCE]);
    const std::size_t begin = keys.size();
    has_key[i] = key_of(*files[i], keys);
    if (!has_key[i]) keys.resize(begin);
    key_end[i] = keys.size();
  }
  std::vector<std::string_view> key(n);
  std::vector<std::uint64_t> hash(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t begin = i ? key_end[i - 1] : 0;
    key[i] = std::string_view(keys).substr(begin, key_end[i] - begin);
    hash[i] = key_index::hash_of(key[i]);
  }

  key_index::FirstSeenIndex<std::string_view> index(n);
  std::vector<std::uint32_t> bucket_of(n, NO_BUCKET);
  std::vector<std::uint32_t> count;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + key_index::PREFETCH_DISTANCE < n) index.prefetch(hash[i + key_index::PREFETCH_DISTANCE]);
    if (!has_key[i]) continue;
    bucket_of[i] = index.id(key[i], hash[i]);
    if (bucket_of[i] == count.size()) count.push_back(0);
    ++count[bucket_of[i]];
  }
  // The shared buckets' members laid out one bucket after another.
  std::vector<std::size_t> start(count.size(), 0);
  std::size_t total = 0;
  for (std::size_t b = 0; b < count.size(); ++b) {
    start[b] = total;
    if (count[b] >= 2) total += count[b];
  }
  std::vector<FileInfo*> members(total);
  std::vector<std::size_t> filled(start);
  for (std::size_t i = 0; i < n; ++i)
    if (bucket_of[i] != NO_BUCKET && count[bucket_of[i]] >= 2) members[filled[bucket_of[i]]++] = files[i];

  std::vector<DupGroup> groups;
  for (std::size_t b = 0; b < count.size(); ++b) {
    if (count[b] < 2) continue;
    Bucket bucket(members.data() + start[b], count[b]);
    if (accept(bucket)) groups.push_back(DupGroup{tier, reason, std::vector<FileInfo*>(bucket.begin(), bucket.end())});
  }
  return groups;
}

bool any_shared_bucket(Bucket) { return true; }

// Key parts. Fixed-width numbers go first and texts of several parts carry
// their length, so that different keys never spell the same bytes.
void append_number(std::string& key, std::int64_t n) { key.append(reinterpret_cast<const char*>(&n), sizeof n); }

void append_text(std::string& key, std::string_view part) {
  append_number(key, static_cast<std::int64_t>(part.size()));
  key += part;
}

// Lower-cased, as text::lower does; plain ASCII, the common case, is done
// in place to spare an allocation per record.
void append_lower(std::string& key, std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      key += text::lower(s);
      return;
    }
  for (char c : s) key += text::ascii_lower(c);
}

void append_lower_suffix(std::string& key, const FileInfo& file) {
  append_lower(key, text::split_name(file_name(file)).suffix);
}

// Halves go to the even neighbour (the default rounding mode). A file system
// never gives a non-finite time; such a record joins no bucket.
std::optional<std::int64_t> rounded_seconds(double mtime) {
  double r = std::nearbyint(mtime);
  if (!(std::fabs(r) < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// At least two distinct non-empty digests among the bucket's members.
bool has_two_digests(Bucket bucket) {
  const DigestText* first = nullptr;
  for (const FileInfo* file : bucket) {
    if (file->sha256.empty()) continue;
    if (!first)
      first = &file->sha256;
    else if (!(file->sha256 == *first))
      return true;
  }
  return false;
}

}  // namespace

// The relative path ends in the file's name, as bytes (see text.h).
std::string_view file_name(const FileInfo& file) { return text::last_component(file.rel_path); }

std::vector<DupGroup> tier1_sha256(const std::vector<FileInfo*>& files) {
  const auto key_of = [](const FileInfo& f, std::string& key) {
    if (f.sha256.empty()) return false;
    f.sha256.append_key(key);
    return true;
  };
  return group_by(files, key_of, Tier::definite, GroupReason::sha256, any_shared_bucket);
}

std::vector<DupGroup> tier2_name_size(const std::vector<FileInfo*>& files) {
  const auto key_of = [](const FileInfo& f, std::string& key) {
    append_number(key, f.size);
    append_lower(key, file_name(f));
    return true;
  };
  return group_by(files, key_of, Tier::probable, GroupReason::name_size, any_shared_bucket);
}

std::vector<DupGroup> tier3_name_mtime(const std::vector<FileInfo*>& files) {
  const auto key_of = [](const FileInfo& f, std::string& key) {
    auto seconds = rounded_seconds(f.mtime);
    if (!seconds) return false;
    append_number(key, *seconds);
    append_lower(key, file_name(f));
    return true;
  };
  return group_by(files, key_of, Tier::probable, GroupReason::name_mtime, any_shared_bucket);
}

std::vector<DupGroup> tier7_same_name_diff_hash(const std::vector<FileInfo*>& files) {
  const auto key_of = [](const FileInfo& f, std::string& key) {
    append_lower(key, file_name(f));
    return true;
  };
  return group_by(files, key_of, Tier::suspicious, GroupReason::name_diff_hash, has_two_digests);
}

std::vector<DupGroup> tier4_norm_name(const std::vector<FileInfo*>& files) {
  const auto key_of = [](const FileInfo& f, std::string& key) {
    append_text(key, f.norm_name);
    append_lower_suffix(key, f);
    return true;
  };
  return group_by(files, key_of, Tier::possible, GroupReason::norm_name, any_shared_bucket);
}

std::vector<DupGroup> tier5_size_only(const std::vector<FileInfo*>& files) {
  const auto key_of = [](const FileInfo& f, std::string& key) {
    append_number(key, f.size);
    append_lower_suffix(key, f);
    return true;
  };
  // A large bucket of equal sizes says nothing; it yields no group at all.
  return group_by(files, key_of, Tier::possible, GroupReason::size_only,
                  [](Bucket b) { return b.size() <= static_cast<std::size_t>(MAX_SIZE_ONLY_GROUP); });
}
