// This file turns the scan's records into duplicate groups: it fills in
// every record's content digest, runs the tier rules over the records in a
// fixed order, and hands each group on as soon as it is complete. The
// rules themselves live in matcher_rules.cpp (names, sizes, digests),
// matcher_phash.cpp and matcher_visual.cpp (pictures); the hashing stages
// in matcher_hashing.cpp. What is decided here is the order of things, and
// two orders matter: the order in which tiers claim records, and the order
// in which records are hashed.
//
// Claim order. Every record ends up in at most one group, because the user
// answers one question per group and two questions about one file would
// contradict each other ("keep a.jpg" in one group, "move a.jpg" in the
// next). So each rule sees only the records that no earlier group took,
// and the rule that runs first gets a file. The rules therefore run from
// the strongest evidence to the weakest:
//
//   1  same content (SHA-256)              DEFINITE DUP
//   2  same name and size                  PROBABLE DUP
//   3  same name and modification time     PROBABLE DUP
//   7  same name, different content        SUSPICIOUS
//   4  same name after normalising         POSSIBLE DUP
//   5  same size and suffix, small buckets POSSIBLE DUP
//   6  pictures that look alike            POSSIBLE DUP
//      then pictures turned, mirrored, cropped or marked
//
// Tier 1 first: equal content is proof where everything else is
// likelihood, and nothing weaker may take a member away from a group of
// exact copies. Tier 7 runs before 4 and 5 although its number is higher:
// two files of one name that tiers 2 and 3 left, with digests that prove
// different content, are worth a warning ("SUSPICIOUS"), not an offer to
// clear one of them out as a near-copy. Size alone (tier 5) says little,
// so it comes after every name rule, and a bucket larger than
// MAX_SIZE_ONLY_GROUP says nothing at all. The visual tiers come last for
// two reasons: they are the weakest evidence, and they are the only ones
// that decode files and compare records pair by pair, so they should see
// as few records as possible. The turned and cropped tiers run on what
// tier 6 left, from fingerprints tier 6 computed while decoding, so no
// picture is decoded twice.
//
// Claims are by path, not by record (two records of one path would be one
// file, still in one group only), and nothing is ever released. The paths
// are numbered once, so that asking whether a record is still free is an
// array look-up rather than a string comparison per rule.
//
// Streaming order. A tree of a million files takes minutes to hash, and
// the user should not wait for the last file before seeing the first
// group. The streaming builder runs on the grouping worker and puts each
// group on the queue the moment it is final; the session shows the count
// meanwhile. Only records of equal size can have equal content, so
// records that share their size with another are hashed first, one size
// bucket after another (buckets in order of the size's first appearance),
// and tier 1 runs on each bucket as soon as its last member is hashed. A
// later bucket can never add a member to an earlier bucket's group, so
// those groups are final then. The records alone in their size come last:
// they join no tier-1 group, but tier 7 needs their digests. Only after
// every record has its digest do the other tiers run, because each of
// them looks at all records still free at once; by then the hash cache
// has been saved and has given its memory back, which is when the paths
// are numbered for the claims.
//
// After the review, build_visual_groups runs the visual tiers once more,
// over the files the user kept and the pictures no group took: a picture
// whose exact copy took it into tier 1 never met its near copies, and the
// file that stays is known only now.
//
// The batch builder does the same work in one call, hashing in eligible
// order and running tier 1 over every record at once, so its tier-1
// groups come in order of their digest's first appearance rather than
// bucket by bucket. The tests compare the two.
//
// Whatever happens, the streaming builder's last act is to put the end
// marker on the queue, carrying the failure when there was one: the
// session waits for it without a time limit.

#include "group/matcher.h"

#include "fingerprint/hash_cache.h"
#include "fingerprint/hasher.h"
#include "group/matcher_build.h"
#include "group/matcher_phash.h"
#include "group/matcher_rules.h"
#include "group/matcher_visual.h"
#include "scan/scanner.h"
#include "util/key_index.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

std::string DupGroup::group_key() const {
  // Raw-byte order of the paths is code-point order of their text form.
  std::vector<std::string_view> paths;
  if (is_folder_group())
    paths.assign(folders.begin(), folders.end());
  else
    for (const FileInfo* f : files) paths.push_back(f->rel_path);
  std::sort(paths.begin(), paths.end());
  // Joined as they are, "a" + "b|c" and "a|b" + "c" would give one key; so
  // when some path holds '|' or a backslash, each is escaped. Only then, so keys
  // stored for ordinary paths stay the same.
  const bool escape = std::any_of(paths.begin(), paths.end(),
                                  [](std::string_view p) { return p.find_first_of("|\\") != std::string_view::npos; });
  std::string key;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) key += '|';
    if (!escape) {
      key += paths[i];
      continue;
    }
    for (char c : paths[i]) {
      if (c == '|' || c == '\\') key += '\\';
      key += c;
    }
  }
  return key;
}

void GroupQueue::put(QueueItem item) {
  bool wake = item.is_end();
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    const auto now = std::chrono::steady_clock::now();
    if (unsignalled_++ == 0) first_unsignalled_ = now;
    wake = wake || unsignalled_ >= WAKE_BATCH || now - first_unsignalled_ >= WAKE_DELAY;
    if (wake) unsignalled_ = 0;
  }
  if (wake) ready_.notify_one();
}

std::optional<QueueItem> GroupQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  QueueItem item = std::move(items_.front());
  items_.pop_front();
  if (items_.empty()) unsignalled_ = 0;  // nothing left that a wake-up would be for
  return item;
}

namespace {

using Rule = std::vector<DupGroup> (*)(const std::vector<FileInfo*>&);

// The name and size tiers in the order they claim records, after tier 1.
constexpr Rule LATER_RULES[] = {tier2_name_size, tier3_name_mtime, tier7_same_name_diff_hash, tier4_norm_name,
                                tier5_size_only};

// The records at least `min_size` bytes large: `files` itself when every
// record is, else those records, kept in `kept`.
const std::vector<FileInfo*>& eligible_records(const std::vector<FileInfo*>& files, std::int64_t min_size,
                                               std::vector<FileInfo*>& kept) {
  if (min_size <= 0) return files;
  for (FileInfo* file : files)
    if (file->size >= min_size) kept.push_back(file);
  return kept;
}

// Hands groups on in the order made and remembers the paths of their
// members (relative: the records are of one tree): each rule sees only the
// records no earlier group took. Paths are numbered once, so that each
// later check is an array look-up.
class Claims {
  // A path's number is the position in first_with_id_ of the first
  // eligible record with that path; the index holds only numbers.
  auto path_at() const {
    return [this](std::size_t id) { return std::string_view(eligible_[first_with_id_[id]]->rel_path); };
  }

 public:
  explicit Claims(const std::vector<FileInfo*>& eligible) : eligible_(eligible) {
    path_id_.reserve(eligible.size());
    paths_.reserve(eligible.size(), path_at());
    for (std::size_t i = 0; i < eligible.size(); ++i) {
      const std::string_view path = eligible[i]->rel_path;
      const std::size_t id = paths_.insert(path, key_index::hash_of(path), first_with_id_.size(), path_at());
      if (id == first_with_id_.size()) first_with_id_.push_back(static_cast<std::uint32_t>(i));
      path_id_.push_back(static_cast<std::uint32_t>(id));
    }
    claimed_.assign(first_with_id_.size(), false);
  }

  template <class Emit>
  void take(std::vector<DupGroup>&& groups, Emit emit) {
    for (DupGroup& group : groups) {
      std::vector<FileInfo*> members = group.files;
      emit(std::move(group));
      mark(members);
    }
  }

  // Claims the paths of records grouped already. Rules group only the
  // records they were given, which are eligible.
  template <class Records>
  void mark(const Records& members) {
    for (const FileInfo* file : members) {
      const std::string_view path = file->rel_path;
      claimed_[paths_.find(path, key_index::hash_of(path), path_at())] = true;
    }
  }

  // The eligible records whose path no group has claimed, in eligible order.
  std::vector<FileInfo*> unclaimed() const {
    std::vector<FileInfo*> left;
    left.reserve(eligible_.size());
    for (std::size_t i = 0; i < eligible_.size(); ++i)
      if (!claimed_[path_id_[i]]) left.push_back(eligible_[i]);
    return left;
  }

 private:
  const std::vector<FileInfo*>& eligible_;
  key_index::PositionIndex paths_;            // path -> its number
  std::vector<std::uint32_t> first_with_id_;  // by path number: eligible position
  std::vector<std::uint32_t> path_id_;        // by eligible position
  std::vector<bool> claimed_;                 // by path number
};

bool wants_visual_tier(const BuildOptions& options, const Hashers& hashers) {
  return !options.no_phash && hashers.phash_available && hashers.phash_available();
}

// Tier 6, then the second visual tier on what it left, under the claims
// made so far.
template <class Emit>
void run_visual_tiers(Claims& claims, const Hashers& hashers, const ProgressCallback& progress,
                      const PhaseCallback& phase, Emit emit) {
  VisualPrints prints;
  claims.take(tier6_phash(claims.unclaimed(), progress, phase, hashers, &prints), emit);
  claims.take(tier_turned(claims.unclaimed(), prints), emit);
  claims.take(tier_cropped(claims.unclaimed(), prints), emit);
}

// Tiers 2, 3, 7, 4, 5 and then, when wanted, tier 6, under the claims made
// so far. Tier 6 gets `tier6_progress` and `tier6_phase` and is announced
// as "phash" through `tier6_phase`.
template <class Emit>
void run_later_tiers(Claims& claims, const BuildOptions& options, const Hashers& hashers,
                     const ProgressCallback& tier6_progress, const PhaseCallback& tier6_phase, Emit emit) {
  for (Rule rule : LATER_RULES) claims.take(rule(claims.unclaimed()), emit);
  if (options.no_phash) return;
  std::vector<FileInfo*> left = claims.unclaimed();
  // With fewer than two image files the tier neither reports nor groups
  // anything, so the question whether images can be hashed is put only
  // when the "phash" announcement depends on its answer.
  if (!tier6_phase &&
      std::count_if(left.begin(), left.end(), [](const FileInfo* f) { return has_image_suffix(file_name(*f)); }) < 2)
    return;
  if (!wants_visual_tier(options, hashers)) return;
  if (tier6_phase) tier6_phase("phash");
  run_visual_tiers(claims, hashers, tier6_progress, tier6_phase, emit);
}

// The order in which the streaming builder hashes: records that share
// their size with another come first, size bucket by size bucket (buckets in
// order of first appearance, members in eligible order), then the records
// alone in their size, so that exact duplicates reach the queue while the
// rest is still hashing. Tier 7 needs the single files' digests too.
struct HashOrder {
  std::vector<FileInfo*> records;
  std::vector<std::size_t> shared_ends;  // where each shared-size bucket ends
};

HashOrder hash_order(const std::vector<FileInfo*>& eligible) {
  // Far fewer sizes than records, as a rule: the index grows when needed
  // rather than taking room for one size per record from the start.
  key_index::FirstSeenIndex<std::int64_t> sizes(std::min<std::size_t>(eligible.size(), 1 << 16));
  std::vector<std::uint32_t> bucket_of(eligible.size());
  std::vector<std::size_t> count;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    bucket_of[i] = sizes.id(eligible[i]->size);
    if (bucket_of[i] == count.size()) count.push_back(0);
    ++count[bucket_of[i]];
  }
  HashOrder order;
  std::vector<std::size_t> next(count.size());
  std::size_t shared = 0;
  for (std::size_t b = 0; b < count.size(); ++b) {
    if (count[b] < 2) continue;
    next[b] = shared;
    shared += count[b];
    order.shared_ends.push_back(shared);
  }
  order.records.resize(eligible.size());
  std::size_t single = shared;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    const std::uint32_t b = bucket_of[i];
    order.records[count[b] >= 2 ? next[b]++ : single++] = eligible[i];
  }
  return order;
}

void stream_groups(const std::vector<FileInfo*>& files, GroupQueue& queue, const BuildOptions& options,
                   DigestCache* cache, const Hashers& hashers) {
  std::vector<FileInfo*> large_enough;
  const std::vector<FileInfo*>& eligible = eligible_records(files, options.min_size, large_enough);
  const HashOrder order = hash_order(eligible);
  const auto emit = [&](DupGroup&& group) { queue.put(QueueItem{std::move(group), nullptr}); };
  // The paths are numbered for the claims once hashing is over and the
  // cache has given its memory back; the members of the groups made
  // meanwhile are claimed then.
  std::vector<const FileInfo*> grouped;
  {
    Sha256Stage hashing(order.records, cache, hashers, options.progress_callback);
    std::size_t done = 0;
    for (std::size_t end : order.shared_ends) {
      const std::vector<FileInfo*> bucket(order.records.begin() + static_cast<std::ptrdiff_t>(done),
                                          order.records.begin() + static_cast<std::ptrdiff_t>(end));
      for (; done < end; ++done) hashing.complete_next();
      for (DupGroup& group : tier1_sha256(bucket)) {
        grouped.insert(grouped.end(), group.files.begin(), group.files.end());
        emit(std::move(group));
      }
    }
    for (; done < order.records.size(); ++done) hashing.complete_next();
  }
  if (cache) cache->lookups_done();
  Claims claims(eligible);
  claims.mark(grouped);
  grouped = {};

  if (options.phase_callback) options.phase_callback("grouping");
  run_later_tiers(claims, options, hashers, options.progress_callback, options.phase_callback, emit);
}

}  // namespace

void build_groups_streaming(const std::vector<FileInfo*>& files, GroupQueue& result_queue, const BuildOptions& options,
                            DigestCache* cache, const Hashers& hashers) {
  // The consumer waits for the end marker without a time limit, so it must
  // come whatever happens here; a failure travels with it as thrown.
  std::exception_ptr failure;
  long over_bound = 0;
  try {
    Hashers counting = hashers;
    counting.picture_over_bound = [&over_bound, told = hashers.picture_over_bound](const FileInfo& f) {
      ++over_bound;
      if (told) told(f);
    };
    stream_groups(files, result_queue, options, cache, counting);
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(std::runtime_error("unknown failure while grouping"));
  }
  result_queue.put(QueueItem{std::nullopt, std::move(failure), over_bound});
}

std::vector<DupGroup> build_groups(const std::vector<FileInfo*>& files, const BuildOptions& options, DigestCache* cache,
                                   const Hashers& hashers) {
  std::vector<FileInfo*> large_enough;
  const std::vector<FileInfo*>& eligible = eligible_records(files, options.min_size, large_enough);
  {
    Sha256Stage hashing(eligible, cache, hashers, options.progress_callback);
    for (std::size_t i = 0; i < eligible.size(); ++i) hashing.complete_next();
  }
  if (cache) cache->lookups_done();
  std::vector<DupGroup> groups;
  const auto emit = [&](DupGroup&& group) { groups.push_back(std::move(group)); };
  Claims claims(eligible);
  // Tier 1 over every record at once: digests in order of first appearance.
  claims.take(tier1_sha256(eligible), emit);
  run_later_tiers(claims, options, hashers, {}, {}, emit);
  return groups;
}

namespace {

// The real hash functions, with the perceptual hash cache of `options`.
Hashers hashers_for(const BuildOptions& options) {
  Hashers hashers = default_hashers();
  hashers.phash_cache = options.phash_cache;
  return hashers;
}

}  // namespace

std::vector<DupGroup> visual_groups(const std::vector<FileInfo*>& files, const ProgressCallback& progress_callback,
                                    const Hashers& hashers) {
  std::vector<DupGroup> groups;
  // Only pictures take part: the claims need not number every other path.
  std::vector<FileInfo*> pictures;
  std::copy_if(files.begin(), files.end(), std::back_inserter(pictures),
               [](const FileInfo* f) { return has_image_suffix(file_name(*f)); });
  if (pictures.size() < 2 || !wants_visual_tier(BuildOptions{}, hashers)) return groups;
  Claims claims(pictures);
  run_visual_tiers(claims, hashers, progress_callback, {},
                   [&](DupGroup&& group) { groups.push_back(std::move(group)); });
  return groups;
}

std::vector<DupGroup> build_visual_groups(const std::vector<FileInfo*>& files, const BuildOptions& options) {
  if (options.no_phash) return {};
  return visual_groups(files, options.progress_callback, hashers_for(options));
}

void build_dup_groups_streaming(const std::vector<FileInfo*>& files, GroupQueue& result_queue,
                                const BuildOptions& options) {
  std::optional<HashCacheAdapter> cache;
  if (options.hash_cache) cache.emplace(*options.hash_cache);
  Hashers hashers;
  try {
    hashers = hashers_for(options);
  } catch (const std::exception&) {
    result_queue.put(QueueItem{std::nullopt, std::current_exception()});
    return;
  }
  build_groups_streaming(files, result_queue, options, cache ? &*cache : nullptr, hashers);
}

namespace {

// Thrown on the worker's thread to end it early; nobody reads its end marker.
struct GroupingStopped {};

}  // namespace

GroupingWorker::GroupingWorker(std::vector<FileInfo*> records, BuildOptions options) : options_(std::move(options)) {
  // Each progress report is where a request to stop takes effect.
  options_.progress_callback = [this, told = std::move(options_.progress_callback)](long long done, long long total) {
    if (stop_requested_) throw GroupingStopped{};
    if (told) told(done, total);
  };
  thread_ =
      std::thread([this, records = std::move(records)] { build_dup_groups_streaming(records, queue_, options_); });
}

GroupingWorker::~GroupingWorker() {
  stop_requested_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<QueueItem> GroupingWorker::next(std::chrono::milliseconds timeout) {
  std::optional<QueueItem> item = queue_.get(timeout);
  if (item && item->is_end() && thread_.joinable()) thread_.join();
  return item;
}

std::vector<DupGroup> build_dup_groups(const std::vector<FileInfo*>& files, const BuildOptions& options) {
  std::optional<HashCacheAdapter> cache;
  if (options.hash_cache) cache.emplace(*options.hash_cache);
  return build_groups(files, options, cache ? &*cache : nullptr, hashers_for(options));
}
