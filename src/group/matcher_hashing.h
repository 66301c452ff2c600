// How the grouping engine fills in digests: the hash functions it calls (so
// tests can inject their own), the cache it consults, and the small pool
// that computes several hashes at once while every result is still taken,
// stored and reported in the order a one-at-a-time run would use.
// Internal to matcher.
#pragma once

#include "fingerprint/digest_text.h"
#include "fingerprint/hasher.h"
#include "fingerprint/visual_print.h"
#include "group/matcher.h"
#include "os/file_change.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint/phash_cache.h"
#include "util/ordered_work.h"

struct FileInfo;
class HashCache;

// The hash functions and the degree of parallel work. Only `sha256` and
// `phash` run on pool threads (they must be safe to call concurrently);
// every other call happens on the calling thread.
struct Hashers {
  // 64 hex digits; throws OsError when the file cannot be read.
  std::function<std::string(const std::filesystem::path&)> sha256;
  // 16 hex digits, or no value on any failure (and why, see ImageOutcome).
  std::function<PhashResult(const std::filesystem::path&)> phash;
  // The perceptual hash with the second visual tier's fingerprints (the
  // hash is turned[0]), or no value on any failure (and why). Used instead
  // of `phash` when given.
  std::function<VisualResult(const std::filesystem::path&)> visual;
  std::function<bool()> phash_available;
  // False for a file that certainly gets no perceptual hash, decided
  // cheaply on the calling thread so that such files never travel to the
  // pool. May be empty (every file is then tried).
  std::function<bool(const std::filesystem::path&)> may_be_image;
  // Run by every pool thread that computed perceptual hashes, as it ends,
  // to free per-thread state of the image library. May be empty.
  std::function<void()> release_image_thread;
  // Told of each picture refused for what it declares (no perceptual
  // hash), on the calling thread. May be empty.
  std::function<void(const FileInfo&)> picture_over_bound;
  // Perceptual hashes remembered from earlier runs; none when null. Used
  // on the calling thread only.
  PhashCache* phash_cache = nullptr;
  // Pool threads, at least 1.
  unsigned threads = 2;
  // How many records may be in hand at once, the one being stored
  // included; at least 1 (1: strictly one at a time). It bounds memory and
  // keeps the pool on files close to the one being stored.
  std::size_t window = 8;
};

// The real hash functions, a pool as wide as the machine and a window of
// 256 files per thread.
Hashers default_hashers();

// What the builders need of the hash cache; HashCache satisfies it through
// an adapter, tests through fakes.
class DigestCache {
 public:
  virtual ~DigestCache() = default;
  // `change` is the record's (see HashCache::get).
  virtual std::optional<DigestText> get(std::string_view rel_path, std::int64_t size, double mtime,
                                        const FileChange& change) = 0;
  virtual void put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256,
                   const FileChange& change) = 0;
  virtual void save_if_needed() = 0;
  // Every record has its digest: no look-up or store follows in this run.
  virtual void lookups_done() {}
};

class HashCacheAdapter final : public DigestCache {
 public:
  explicit HashCacheAdapter(HashCache& cache) : cache_(cache) {}
  std::optional<DigestText> get(std::string_view rel_path, std::int64_t size, double mtime,
                                const FileChange& change) override;
  void put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256,
           const FileChange& change) override;
  void save_if_needed() override;
  // Closes the cache (saved, its memory given back).
  void lookups_done() override;

 private:
  HashCache& cache_;
};

// Fills in `sha256` of the given records, one record per `complete_next`,
// in the given order: from the record itself when it already has a value,
// else from the cache, else computed (an unreadable file gets the empty
// text). Cache look-ups run ahead by at most the window, in order; cache
// writes and progress reports happen in order as each record completes.
class Sha256Stage {
 public:
  Sha256Stage(const std::vector<FileInfo*>& order, DigestCache* cache, const Hashers& hashers,
              const ProgressCallback& progress);
  // Completes the next record; anything but an OsError of a read escapes.
  void complete_next();

 private:
  struct Slot {
    FileInfo* file;
    std::optional<DigestText> digest;  // known before completion (cache hit)
    bool computing = false;            // its digest is the hashing's next result
  };
  Slot take_up(FileInfo* file, std::vector<std::filesystem::path>& to_hash);
  void top_up();
  // Hands `to_hash` (emptied) to the hashing threads, started on first use.
  void hand_over(std::vector<std::filesystem::path>& to_hash);

  const std::vector<FileInfo*>& order_;
  DigestCache* cache_;
  const Hashers& hashers_;
  const ProgressCallback& progress_;
  std::size_t taken_ = 0;
  long long completed_ = 0;
  std::deque<Slot> ahead_;
  std::optional<OrderedWork<std::filesystem::path, std::string>> hashing_;
};

// Fills in `phash` of the given image records in order, the same way: an
// existing value, even the empty text, is kept; a hash remembered for the
// file's present state (size, modification time, device, inode) is taken
// without opening it; the rest are computed and remembered. Returns the
// stored text of each record in turn. A record that has its hash already
// gets its fingerprints from the cache, when it holds them.
class PhashStage {
 public:
  PhashStage(const std::vector<FileInfo*>& order, const Hashers& hashers);
  const std::string& complete_next();
  // The fingerprints of the record complete_next returned last, when they
  // were computed or remembered in this run.
  const std::optional<phash::VisualPrint>& last_print() const { return last_print_; }

 private:
  struct Computed {
    std::string text;  // empty: no hash
    std::optional<phash::VisualPrint> print;
    bool over_bound = false;  // no hash: the picture is over the decoding bounds
  };
  struct Slot {
    FileInfo* file;
    std::optional<std::string> known;  // remembered, or the empty text for no image
    std::optional<phash::VisualPrint> known_print;
    bool computing = false;          // its hash is the decoding's next result
    std::optional<FileStamp> stamp;  // the state a computed hash is remembered under
  };
  Slot take_up(FileInfo* file, std::vector<std::filesystem::path>& to_decode);
  std::optional<phash::VisualPrint> remembered_print(const FileInfo& file) const;
  void top_up();
  Computed compute(const std::filesystem::path& path) const;
  void remember(const std::string& rel_path, const FileStamp& stamp, const Computed& computed);

  const std::vector<FileInfo*>& order_;
  const Hashers& hashers_;
  std::size_t taken_ = 0;
  std::deque<Slot> ahead_;
  std::optional<OrderedWork<std::filesystem::path, Computed>> decoding_;
  std::optional<phash::VisualPrint> last_print_;
};
