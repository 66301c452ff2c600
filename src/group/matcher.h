// The grouping engine: duplicate groups, the tier rules and the builders.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct FileInfo;
class HashCache;
class PhashCache;

// How sure the engine is that a group's members are copies of each other.
enum class Tier { definite, probable, possible, suspicious };

// Every tier, in the order reports list them.
inline constexpr Tier ALL_TIERS[] = {Tier::definite, Tier::probable, Tier::possible, Tier::suspicious};

// The tier as the user reads it: "DEFINITE DUP", "PROBABLE DUP", ...
constexpr std::string_view tier_label(Tier tier) {
  switch (tier) {
    case Tier::definite:
      return "DEFINITE DUP";
    case Tier::probable:
      return "PROBABLE DUP";
    case Tier::possible:
      return "POSSIBLE DUP";
    case Tier::suspicious:
      return "SUSPICIOUS";
  }
  return "SUSPICIOUS";
}

// The rule that formed a group. Behaviour keys on this value; its label is
// only what the user reads beside the tier.
enum class GroupReason {
  sha256,
  name_size,
  name_mtime,
  name_diff_hash,
  norm_name,
  size_only,
  phash,
  turned,
  cropped,
  identical_folders
};

constexpr std::string_view reason_label(GroupReason reason) {
  switch (reason) {
    case GroupReason::sha256:
      return "SHA256 match";
    case GroupReason::name_size:
      return "same name + size";
    case GroupReason::name_mtime:
      return "same name + modification time";
    case GroupReason::name_diff_hash:
      return "same name, different content";
    case GroupReason::norm_name:
      return "normalized name match";
    case GroupReason::size_only:
      return "same file size";
    case GroupReason::phash:
      return "visual similarity (perceptual hash)";
    case GroupReason::turned:
      return "visual similarity (rotated)";
    case GroupReason::cropped:
      return "visual similarity (cropped or marked)";
    case GroupReason::identical_folders:
      return "identical folders";
  }
  return "";
}

inline constexpr int PHASH_THRESHOLD = 5;
inline constexpr int MAX_PHASH_GROUP_SIZE = 8;
inline constexpr int MAX_SIZE_ONLY_GROUP = 8;

struct DupGroup {
  Tier tier;
  GroupReason reason;
  std::vector<FileInfo*> files;  // the scan's own records, never copies
  // A group of identical folders: their relative paths, each ending in
  // '/'. The members are then the folders; `files` holds their files
  // folder by folder, each folder's in the same order of the paths within
  // it, so that file j of one folder is the copy of file j of another.
  std::vector<std::string> folders = {};

  bool is_folder_group() const { return !folders.empty(); }
  // How many members the user chooses among: files, or folders.
  std::size_t member_count() const { return is_folder_group() ? folders.size() : files.size(); }
  // The files of folder `k` of a folder group.
  std::size_t files_per_folder() const { return is_folder_group() ? files.size() / folders.size() : 0; }

  // Members' relative paths (the folders' for a folder group) in
  // code-point order, joined by "|"; when a path holds '|' or a backslash,
  // each path has those escaped first: a backslash as two, '|' as
  // backslash and '|'.
  std::string group_key() const;
};

// One item of the result queue: a group, or the end marker (no group).
// An end marker may carry the failure that stopped the worker, as thrown
// (always a std::exception).
struct QueueItem {
  std::optional<DupGroup> group;
  std::exception_ptr failure;
  // On the end marker: pictures given no perceptual hash because they
  // declare more than a decoder may spend on one.
  long pictures_over_bound = 0;
  bool is_end() const { return !group.has_value(); }
};

// Thread-safe, unbounded, first in first out.
//
// A waiting consumer is woken for the end marker, for every WAKE_BATCH
// groups, or for a group that has waited WAKE_DELAY by the time the next
// one comes; otherwise it finds the groups at its next poll. A tree with
// thousands of groups found from the cache would else switch threads once
// per group.
class GroupQueue {
 public:
  static constexpr std::size_t WAKE_BATCH = 256;
  static constexpr std::chrono::milliseconds WAKE_DELAY{20};

  void put(QueueItem item);
  // The next item, or no value when none arrives within `timeout`. An item
  // put meanwhile may be taken only at the end of `timeout` (see above).
  std::optional<QueueItem> get(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueueItem> items_;
  std::size_t unsignalled_ = 0;  // items put since the consumer was last woken
  std::chrono::steady_clock::time_point first_unsignalled_;
};

using ProgressCallback = std::function<void(long long done, long long total)>;
using PhaseCallback = std::function<void(std::string_view phase)>;

// What one grouping run does, whom it tells and what it remembers with.
// The callbacks are called on the thread that groups; the caches, when
// given, are that thread's until the end marker.
struct BuildOptions {
  bool no_phash = false;      // leave out the visual tiers
  std::int64_t min_size = 0;  // when above 0, smaller records take part in nothing
  ProgressCallback progress_callback = {};
  PhaseCallback phase_callback = {};  // "grouping", "phash", "phash_compare"
  HashCache* hash_cache = nullptr;    // digests between runs; none when null
  PhashCache* phash_cache = nullptr;  // perceptual hashes between runs; none when null
};

// Hashes and groups `files` (the scan's records, in scan order), putting
// each group on the queue as soon as it is complete and the end marker last,
// also when something fails.
void build_dup_groups_streaming(const std::vector<FileInfo*>& files, GroupQueue& result_queue,
                                const BuildOptions& options = {});

// build_dup_groups_streaming on a thread of its own, which never outlives
// this object: the destructor asks it to stop (it ends at its next
// progress report) and waits for it. So whatever the worker was given
// needs to live only as long as this object.
class GroupingWorker {
 public:
  GroupingWorker(std::vector<FileInfo*> records, BuildOptions options);
  ~GroupingWorker();
  GroupingWorker(const GroupingWorker&) = delete;
  GroupingWorker& operator=(const GroupingWorker&) = delete;

  // The next group or the end marker, or no value when none arrives within
  // `timeout`. After the end marker the worker has done its last act.
  std::optional<QueueItem> next(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> stop_requested_{false};
  GroupQueue queue_;
  BuildOptions options_;
  std::thread thread_;  // last: started once everything it uses exists
};

// The same work in one call, returning every group in the order made:
// tier 1 over all records at once, and no phase reports.
std::vector<DupGroup> build_dup_groups(const std::vector<FileInfo*>& files, const BuildOptions& options = {});

// The visual tiers once more, as a review's last pass runs them: over
// `files` (records of one tree, in the order they should be compared), the
// perceptual-hash tier and then the second visual tier on what it left,
// each file in one group at most. A record's perceptual hash from earlier
// in the run is used as it is, with the fingerprints options.phash_cache
// holds for it; the others are computed or found there. Progress as the
// visual tier reports it; no groups with options.no_phash or when images
// cannot be hashed. The other options play no part: the files are chosen
// already and have their digests.
std::vector<DupGroup> build_visual_groups(const std::vector<FileInfo*>& files, const BuildOptions& options = {});
