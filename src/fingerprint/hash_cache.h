// SHA-256 results remembered between runs, in one file in the root.
//
// A result is found by the file's relative path (exact bytes, letter case
// matters), its size and its modification time (within 1 ms, strictly),
// and, where the scan knows them, the file number and status-change time
// it was made from ("stamp"; an entry without one is then a miss). The
// file is one compact JSON line (json_io's writer), entries in the order
// their keys first arrived:
//   {"a.jpg": {"size": 3, "mtime": 1700000000.0, "sha256": "...", "stamp": "ino/ns"}, ...}
// A key may stand more than once: its last value counts, in its first
// place, as any JSON reader takes it.
//
// Any valid JSON of that shape is read (how, and why so: the note atop
// hash_cache.cpp; the encoding and the readers: hash_cache_format.h).
// Reading is lenient and never fails or waits: a missing, unreadable or
// malformed file, anything but a regular file (a folder, a pipe; a link at
// the name is not followed), a file larger than the bound the cache was
// made with, invalid UTF-8, a top level that is not an object, a number
// too large for a double or nesting far deeper than an entry needs all
// give an empty cache, and the next successful save replaces the file.
// The program bounds the file in proportion to the tree (`file_bound_for`): 64 MiB plus 1 KiB per scanned file, well
// above what an entry takes (about 150 bytes for a typical path).
//
// An entry of another shape (not an object, a member missing or of another
// type, extra members, "mtime" written as an integer) is kept exactly as it
// was read and written back unchanged, in its place. It is a hit only while
// it still holds an integer "size", a numeric "mtime" and a text "sha256";
// a later `put` for its key replaces it whole, in place.
//
// Saving: results stored since the last successful save are written when
// `SAVE_INTERVAL` of them have piled up (`save_if_needed`) or on `save`,
// appended in place while the file is provably the one we left (O(N)
// bytes for a run of N results), otherwise rewritten whole through a fresh
// temporary file renamed over the name: a link or a second name at the
// cache's name is replaced, never written through. `close` compacts the
// file once when overridden values take an eighth of it or more. A save
// cut short leaves our text without its end; the next run keeps the
// entries complete before the cut. Every OsError of a save is swallowed;
// the counter is reset only on success, so each following
// `save_if_needed` tries again. With nothing new and the file as we left
// it, a save writes nothing at all.
//
// Not thread-safe: one thread at a time (the grouping worker, then the
// main thread after the hand-off through the result queue).
#pragma once

#include "fingerprint/digest_text.h"
#include "fingerprint/hash_cache_format.h"
#include "os/file_change.h"
#include "os/unique_fd.h"
#include "util/key_index.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int SAVE_INTERVAL = 100;

struct FileInfo;

// The relative paths of the scan's records, which live longer than the
// cache that is given them: a key equal to one of them is kept as a view
// of the record's own text instead of a copy (a million paths would
// otherwise be held twice).
class RecordPaths {
 public:
  explicit RecordPaths(const std::vector<FileInfo>& records);
  // The record's text equal to `key`, or no value. h = key_index::hash_of(key).
  std::optional<std::string_view> find(std::string_view key, std::uint64_t h) const;

 private:
  const std::vector<FileInfo>& records_;
  key_index::PositionIndex index_;
};

// How large a cache file may be and how it is read: the program's own
// values by default; tests give smaller ones, so that a small file shows
// what a large one does.
struct HashCacheBounds {
  std::uint64_t base_file_bytes = std::uint64_t{64} << 20;  // the file bound of a tree of no files
  std::uint64_t file_bytes_per_file = 1024;
  std::size_t read_piece_bytes = std::size_t{4} << 20;  // the fast reader's piece
  // The file bound for a tree of `tree_files` scanned files.
  std::uint64_t file_bound_for(std::size_t tree_files) const;
};

class HashCache {
 public:
  static constexpr std::uint64_t NO_FILE_BOUND = static_cast<std::uint64_t>(-1);
  // Closing compacts the file when replaced values take this share of it
  // (1/COMPACT_STALE_SHARE) or more.
  static constexpr std::uint64_t COMPACT_STALE_SHARE = 8;
  // A cache file larger than `max_file_bytes` is not read.
  // The records behind `paths`, when given, must stay as they are while
  // the cache is used (its destruction aside): keys may be views of their
  // texts until the cache is closed.
  explicit HashCache(const std::filesystem::path& root, std::uint64_t max_file_bytes = NO_FILE_BOUND,
                     std::unique_ptr<const RecordPaths> paths = nullptr, const HashCacheBounds& bounds = {});
  // The file bound for a tree of `tree_files` scanned files.
  static std::uint64_t file_bound_for(std::size_t tree_files) { return HashCacheBounds{}.file_bound_for(tree_files); }
  // The cache read before the tree is scanned, under the bound of the
  // smallest tree (keys are copies: there are no records yet). No value
  // when the file is larger than that: it is then for the caller to read
  // once the tree's size is known.
  static std::optional<HashCache> read_before_scan(const std::filesystem::path& root,
                                                   const HashCacheBounds& bounds = {});
  // From now on saves go into the root folder open at `root_dir` (the one
  // the run opened at its start), whatever the root's name leads to now.
  void save_into(int root_dir);
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;
  HashCache(HashCache&&) = default;
  HashCache& operator=(HashCache&&) = default;

  // With a known `change`, an entry is a hit only when it was stored with
  // that same stamp; without one, path, size and time decide.
  std::optional<DigestText> get(std::string_view rel_path, std::int64_t size, double mtime,
                                const FileChange& change = {}) const;
  void put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256,
           const FileChange& change = {});
  void save_if_needed();
  void save();
  // For the end of a run's look-ups: saves what is new and, once the file
  // holds every entry, lets go of them (a million take some 200 MB while
  // the tree's records are grouped). A closed cache finds nothing, ignores
  // `put` and saves nothing. When the save fails the cache stays open.
  void close();

 private:
  // Keys are kept in large shared blocks rather than one allocation each:
  // a million of them load and go away far faster.
  class KeyStore {
   public:
    std::string_view add(std::string_view key);
    void clear();

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
  };

  // An entry as the file holds it (its key in keys_), and whether it is
  // new or changed since the last save.
  struct Entry : hash_cache_format::Entry {
    explicit Entry(hash_cache_format::Entry e) : hash_cache_format::Entry(std::move(e)) {}
    bool pending = false;
  };

  // What tells that the file is still the one we last wrote or read.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  class Loader;  // takes what the file's readers read

  // h = key_index::hash_of(key), for each of these.
  bool add_new(std::string_view key, std::uint64_t h, Entry entry);
  void add_loaded(std::string_view key, Entry entry);
  void clear_entries();
  void load_file();
  void replace(std::size_t pos, Entry fresh);
  void mark_pending(std::size_t pos);
  void clear_pending();
  bool wants_compaction() const;
  // Saves, compacting the file too when asked and worth it; false when
  // that failed.
  bool try_save(bool compact = false);
  bool try_append();
  void rewrite_file();
  void flush_full(int fd, std::string& out, std::int64_t& offset) const;
  // The stamp of an open regular file; no value for anything else.
  static std::optional<FileStamp> stamp_of(int fd);
  static bool has_one_name(int fd);
  // `key` as the cache keeps it: a view of a record's path or a copy.
  std::string_view keep_key(std::string_view key, std::uint64_t h);
  // The position of `key` in entries_, or PositionIndex::NONE.
  std::size_t find(std::string_view key) const;
  std::size_t find(std::string_view key, std::uint64_t h) const;
  // The same, trying first the entry after the one found last: a run
  // looks files up in the order an earlier run stored them, and that
  // saves hashing the key and a search.
  std::size_t find_following(std::string_view key) const;
  auto key_at() const {
    return [this](std::size_t pos) { return entries_[pos].key; };
  }

  std::filesystem::path path_;
  std::filesystem::path temp_path_;
  std::uint64_t max_file_bytes_;
  HashCacheBounds bounds_;
  std::unique_ptr<const RecordPaths> record_paths_;
  // The root opened when the cache was made: saves go there, never through
  // a link that took the root's name since.
  UniqueFd root_dir_;
  KeyStore keys_;
  std::vector<Entry> entries_;      // in the order their keys first arrived
  key_index::PositionIndex index_;  // key -> position in entries_
  int dirty_since_save_ = 0;
  bool closed_ = false;
  bool over_bound_ = false;  // the file was passed over for its size
  mutable std::size_t last_found_ = key_index::PositionIndex::NONE;

  // While disk_ has a value, the file with that stamp reads back as
  // entries_ without the pending ones (values replaced since it was written
  // read as their old selves); no value when that is not known.
  std::optional<FileStamp> disk_;
  std::vector<std::size_t> pending_;  // positions with pending set, in order marked
  std::uint64_t stale_bytes_ = 0;     // text in the file that a later value of its key overrides
};
