#include "group/matcher_hashing.h"

#include "fingerprint/hash_cache.h"
#include "fingerprint/hasher.h"
#include "fingerprint/phash.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "scan/scanner.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

Hashers default_hashers() {
  Hashers h;
  h.sha256 = compute_sha256;
  h.phash = phash_of;
  h.visual = visual_print_of;
  h.phash_available = phash_available;
  h.may_be_image = may_be_image;
  h.release_image_thread = release_thread_image_state;
  h.threads = std::max(2u, platform::usable_cores());
  h.window = 32 * static_cast<std::size_t>(h.threads);
  return h;
}

std::optional<DigestText> HashCacheAdapter::get(std::string_view rel_path, std::int64_t size, double mtime,
                                                const FileChange& change) {
  return cache_.get(rel_path, size, mtime, change);
}

void HashCacheAdapter::put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256,
                           const FileChange& change) {
  cache_.put(rel_path, size, mtime, sha256, change);
}

void HashCacheAdapter::save_if_needed() { cache_.save_if_needed(); }

void HashCacheAdapter::lookups_done() { cache_.close(); }

Sha256Stage::Sha256Stage(const std::vector<FileInfo*>& order, DigestCache* cache, const Hashers& hashers,
                         const ProgressCallback& progress)
    : order_(order), cache_(cache), hashers_(hashers), progress_(progress) {}

Sha256Stage::Slot Sha256Stage::take_up(FileInfo* file) {
  if (file->sha256) return {file, std::nullopt, std::nullopt};
  if (cache_) {
    // A hit never reads the file.
    if (auto cached = cache_->get(file->rel_path, file->size, file->mtime, file->change))
      return {file, std::move(cached), std::nullopt};
  }
  if (!pool_) pool_.emplace(std::max(1u, hashers_.threads));
  return {file, std::nullopt, pool_->submit([&fn = hashers_.sha256, path = file->path()] { return fn(path); })};
}

void Sha256Stage::top_up() {
  std::size_t window = std::max<std::size_t>(1, hashers_.window);
  while (ahead_.size() < window && taken_ < order_.size()) ahead_.push_back(take_up(order_[taken_++]));
}

// Waiting for each result in turn would wake this thread once per file,
// which on a tree of small files costs as much as a good part of the
// hashing. When the next result is not in yet, the thread sleeps until a
// result further on is: the pool takes jobs in order, so by then most of
// those before it are in as well. Not longer than WAKE_WAIT, though: when
// that later file is a large one, the results before it are taken (and
// the window moved on, keeping the pool supplied) meanwhile.
constexpr std::size_t WAKE_SPAN = 16;
constexpr std::chrono::milliseconds WAKE_WAIT{5};

void Sha256Stage::wait_for_results() {
  const Slot& next = ahead_.front();
  if (!next.computing || next.computing->wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  for (std::size_t i = std::min(ahead_.size(), WAKE_SPAN); i-- > 1;) {
    if (ahead_[i].computing) {
      ahead_[i].computing->wait_for(WAKE_WAIT);
      return;
    }
  }
}

void Sha256Stage::complete_next() {
  top_up();
  wait_for_results();
  Slot slot = std::move(ahead_.front());
  ahead_.pop_front();
  FileInfo& file = *slot.file;
  if (slot.digest) {
    file.sha256 = std::move(*slot.digest);
  } else if (slot.computing) {
    try {
      file.sha256 = slot.computing->get();
    } catch (const OsError&) {
      file.sha256 = std::string();  // unreadable: never retried, never cached
    }
    if (cache_ && !file.sha256.empty()) {
      cache_->put(file.rel_path, file.size, file.mtime, file.sha256.value(), file.change);
      cache_->save_if_needed();
    }
  }
  ++completed_;
  if (progress_) progress_(completed_, static_cast<long long>(order_.size()));
}

PhashStage::PhashStage(const std::vector<FileInfo*>& order, const Hashers& hashers)
    : order_(order), hashers_(hashers) {}

void PhashStage::remember(const std::string& rel_path, const FileStamp& stamp, const Computed& computed) {
  if (computed.print) {
    hashers_.phash_cache->put(rel_path, stamp, *computed.print);
  } else {
    std::uint64_t value = 0;
    try {
      value = parse_phash(computed.text);
    } catch (const std::invalid_argument&) {
      return;  // not a hash this cache can hold
    }
    hashers_.phash_cache->put(rel_path, stamp, value);
  }
  hashers_.phash_cache->save_if_needed();
}

// A record hashed earlier in the run meets the tiers a second time (the
// pass after a review): its fingerprints are where that first pass left
// them, in the cache, under the file's present state.
std::optional<phash::VisualPrint> PhashStage::remembered_print(const FileInfo& file) const {
  PhashCache* cache = hashers_.phash_cache;
  if (!cache || file.phash->empty()) return std::nullopt;
  const std::optional<FileStamp> stamp = stamp_of_file(file.path());
  if (!stamp) return std::nullopt;
  std::optional<phash::VisualPrint> print = cache->print(file.rel_path, *stamp);
  if (print && phash::hash_text(print->turned[0]) != *file.phash) return std::nullopt;
  return print;
}

PhashStage::Slot PhashStage::take_up(FileInfo* file) {
  if (file->phash) return {file, std::nullopt, remembered_print(*file), std::nullopt, std::nullopt};
  if (hashers_.may_be_image && !hashers_.may_be_image(file->path()))
    return {file, std::string(), std::nullopt, std::nullopt, std::nullopt};  // as a failed decode
  std::optional<FileStamp> stamp;
  if (PhashCache* cache = hashers_.phash_cache) {
    stamp = stamp_of_file(file->path());
    if (stamp) {
      if (const std::optional<std::uint64_t> hash = cache->get(file->rel_path, *stamp))
        return {file, phash::hash_text(*hash), cache->print(file->rel_path, *stamp), std::nullopt, std::nullopt};
    }
  }
  if (!pool_) pool_.emplace(std::max(1u, hashers_.threads), hashers_.release_image_thread);
  return {file, std::nullopt, std::nullopt, pool_->submit([&h = hashers_, path = file->path()] {
            if (!h.visual) {
              PhashResult hash = h.phash(path);
              return Computed{std::move(hash.value).value_or(std::string()), std::nullopt, hash.over_bound};
            }
            VisualResult print = h.visual(path);
            if (!print.value) return Computed{{}, std::nullopt, print.over_bound};
            return Computed{phash::hash_text(print.value->turned[0]), print.value};
          }),
          stamp};
}

void PhashStage::top_up() {
  std::size_t window = std::max<std::size_t>(1, hashers_.window);
  while (ahead_.size() < window && taken_ < order_.size()) ahead_.push_back(take_up(order_[taken_++]));
}

const std::string& PhashStage::complete_next() {
  top_up();
  Slot slot = std::move(ahead_.front());
  ahead_.pop_front();
  FileInfo& file = *slot.file;
  last_print_ = slot.known_print;
  if (slot.known) {
    file.phash = std::move(slot.known);
  } else if (slot.computing) {
    Computed computed = slot.computing->get();
    if (computed.over_bound && hashers_.picture_over_bound) hashers_.picture_over_bound(file);
    file.phash = computed.text;
    last_print_ = computed.print;
    // Only hashes are remembered: a failure may come from a passing cause
    // (a permission, memory), and a file that is no image is cheap to
    // reject again.
    if (slot.stamp && !computed.text.empty()) remember(file.rel_path, *slot.stamp, computed);
  }
  return *file.phash;
}
