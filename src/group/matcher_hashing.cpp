#include "group/matcher_hashing.h"

#include "fingerprint/hash_cache.h"
#include "fingerprint/hasher.h"
#include "fingerprint/phash.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "scan/scanner.h"

#include <algorithm>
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
  // Results are taken in order, so while one file is slow (large, or its
  // thread descheduled) the others can only work on the files after it in
  // the window: a wide window keeps them busy meanwhile. A place in it costs
  // a few hundred bytes.
  h.window = 256 * static_cast<std::size_t>(h.threads);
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

// Records are taken up again once the window has room for this share of it,
// so that files are handed over (a lock, a wake-up of idle threads) in runs
// rather than singly.
std::size_t refill_step(std::size_t window) { return std::max<std::size_t>(1, window / 8); }

Sha256Stage::Slot Sha256Stage::take_up(FileInfo* file, std::vector<std::filesystem::path>& to_hash) {
  if (file->sha256) return {file, std::nullopt, false};
  if (cache_) {
    // A hit never reads the file.
    if (auto cached = cache_->get(file->rel_path, file->size, file->mtime, file->change))
      return {file, std::move(cached), false};
  }
  to_hash.push_back(file->path());
  return {file, std::nullopt, true};
}

void Sha256Stage::top_up() {
  const std::size_t window = std::max<std::size_t>(1, hashers_.window);
  const std::size_t step = refill_step(window);
  if (ahead_.size() + step > window) return;
  std::vector<std::filesystem::path> to_hash;
  while (ahead_.size() < window && taken_ < order_.size()) {
    ahead_.push_back(take_up(order_[taken_++], to_hash));
    // Handed over a run at a time: the threads start on the first files
    // while the rest of a large window is still being looked up.
    if (to_hash.size() == step) hand_over(to_hash);
  }
  hand_over(to_hash);
}

void Sha256Stage::hand_over(std::vector<std::filesystem::path>& to_hash) {
  if (to_hash.empty()) return;
  if (!hashing_)
    hashing_.emplace(std::max(1u, hashers_.threads), std::max<std::size_t>(1, hashers_.window),
                     [&fn = hashers_.sha256](const std::filesystem::path& path) { return fn(path); });
  hashing_->push(to_hash);
}

void Sha256Stage::complete_next() {
  top_up();
  Slot slot = std::move(ahead_.front());
  ahead_.pop_front();
  FileInfo& file = *slot.file;
  if (slot.digest) {
    file.sha256 = std::move(*slot.digest);
  } else if (slot.computing) {
    try {
      file.sha256 = hashing_->take();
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

PhashStage::Slot PhashStage::take_up(FileInfo* file, std::vector<std::filesystem::path>& to_decode) {
  if (file->phash) return {file, std::nullopt, remembered_print(*file), false, std::nullopt};
  if (hashers_.may_be_image && !hashers_.may_be_image(file->path()))
    return {file, std::string(), std::nullopt, false, std::nullopt};  // as a failed decode
  std::optional<FileStamp> stamp;
  if (PhashCache* cache = hashers_.phash_cache) {
    stamp = stamp_of_file(file->path());
    if (stamp) {
      if (const std::optional<std::uint64_t> hash = cache->get(file->rel_path, *stamp))
        return {file, phash::hash_text(*hash), cache->print(file->rel_path, *stamp), false, std::nullopt};
    }
  }
  to_decode.push_back(file->path());
  return {file, std::nullopt, std::nullopt, true, stamp};
}

PhashStage::Computed PhashStage::compute(const std::filesystem::path& path) const {
  if (!hashers_.visual) {
    PhashResult hash = hashers_.phash(path);
    return Computed{std::move(hash.value).value_or(std::string()), std::nullopt, hash.over_bound};
  }
  VisualResult print = hashers_.visual(path);
  if (!print.value) return Computed{{}, std::nullopt, print.over_bound};
  return Computed{phash::hash_text(print.value->turned[0]), print.value};
}

void PhashStage::top_up() {
  const std::size_t window = std::max<std::size_t>(1, hashers_.window);
  std::vector<std::filesystem::path> to_decode;
  while (ahead_.size() < window && taken_ < order_.size()) ahead_.push_back(take_up(order_[taken_++], to_decode));
  if (to_decode.empty()) return;
  if (!decoding_)
    decoding_.emplace(
        std::max(1u, hashers_.threads), window, [this](const std::filesystem::path& path) { return compute(path); },
        hashers_.release_image_thread);
  decoding_->push(to_decode);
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
    Computed computed = decoding_->take();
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
