// SHA-256 results remembered between runs, in one file in the root.
//
// A result is found by the file's relative path (exact bytes, letter case
// matters), its size and its modification time (within 1 ms, strictly).
// The file is one compact JSON line (json_io's writer), entries in the
// order their keys first arrived:
//   {"a.jpg": {"size": 3, "mtime": 1700000000.0, "sha256": "..."}, ...}
//
// Reading is lenient and never fails: a missing, unreadable or malformed
// file, invalid UTF-8, a top level that is not an object, a number too large
// for a double or nesting deeper than a sane entry needs all give an empty
// cache, and the next successful save replaces the file.
//
// An entry of another shape (not an object, a member missing or of another
// type, extra members, "mtime" written as an integer) is kept exactly as it
// was read and written back unchanged, in its place. It is a hit only while
// it still holds an integer "size", a numeric "mtime" and a text "sha256";
// a later `put` for its key replaces it whole, in place.
//
// Saving: results stored since the last successful save are written when
// `SAVE_INTERVAL` of them have piled up (`save_if_needed`) or on `save`.
// When the only change is new keys and the file is still the one this cache
// last wrote or read (same inode, size and modification time, ending in our
// closing brace), the new entries are written over that brace in place, so
// a first run over N files writes O(N) bytes rather than O(N^2); the file
// ends up byte for byte what a full rewrite would give. A replaced entry or
// any doubt about the file means a full rewrite. The write is not atomic.
// Every OsError of a save is swallowed; the counter is reset only on
// success, so each following `save_if_needed` tries again.
//
// Not thread-safe: one thread at a time (the grouping worker, then the
// main thread after the hand-off through the result queue).
#pragma once

#include "json_io.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr int SAVE_INTERVAL = 100;

class HashCache {
 public:
  explicit HashCache(const std::filesystem::path& root);

  std::optional<std::string> get(std::string_view rel_path, std::int64_t size, double mtime) const;
  void put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256);
  void save_if_needed();
  void save();

 private:
  struct Entry {
    const std::string* key = nullptr;  // owned by _index, whose nodes never move
    std::int64_t size = 0;
    double mtime = 0.0;
    std::string sha256;
    std::unique_ptr<json_io::Json> raw;  // set for an entry of another shape
  };

  // What tells that the file is still the one we last wrote or read.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  class Reader;  // the streaming JSON reader that fills the cache

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void _load();
  void _add_loaded(std::string key, Entry entry);
  bool _is_our_encoding(std::string_view text) const;
  bool _try_append();
  void _rewrite();
  static void _append_entry(std::string& out, const Entry& entry);
  // The stamp of an open regular file; no value for anything else.
  static std::optional<FileStamp> _stamp_of(int fd);

  std::filesystem::path _path;
  std::vector<Entry> _entries;  // in the order their keys first arrived
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> _index;
  int _dirty_since_save = 0;

  // While _disk has a value, the file with that stamp holds exactly the
  // encoding of _entries[0, _saved_count); no value when that is not known.
  std::optional<FileStamp> _disk;
  std::size_t _saved_count = 0;
};
