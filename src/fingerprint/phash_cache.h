// Perceptual hashes remembered between runs, outside the scanned tree: one
// file per root in the user's cache folder. It is a pure cache: a missing,
// damaged, foreign or outdated file only means the hashes are computed
// again, and nothing about it ever reaches the user.
//
// The file is binary rather than text: a photo library's cache is read at
// the start of every run, and fixed-width fields need no number parsing or
// escaping (paths are kept as raw bytes, valid UTF-8 or not). An entry is
// 45 bytes plus its path, and 88 more with the fingerprints.
//
//   header:  "TOVRPHC\n", layout version (u32), hashing version (u32),
//            root path length (u32), root path bytes, entry count (u64)
//   entry:   path length (u32), path bytes, size (i64), modification time
//            in nanoseconds (i64), device (u64), inode (u64), hash (u64),
//            fingerprints of the second visual tier (u8: 0 none, 1 these
//            follow: the seven turned hashes, then the middle regions'
//            hashes, u64 each)
//   trailer: SHA-256 of everything before it (32 bytes)
//
// Numbers are little-endian. A file whose magic, versions, root, counts or
// checksum do not match, or that is larger than MAX_FILE_BYTES, is ignored
// as a whole.
#pragma once

#include "fingerprint/visual_print.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// What identifies one state of a file: an entry is used only while all of
// these are unchanged.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed, as the scan does); no
// value when it cannot be read.
std::optional<FileStamp> stamp_of_file(const std::filesystem::path& path);

class PhashCache {
 public:
  // Version of the code that turns an image into its hash (decoding,
  // grey, reduction, transform). Raise it whenever a change could change a
  // single bit of any hash: every remembered hash is then dropped.
  static constexpr std::uint32_t HASHING_VERSION = 2;
  static constexpr std::uint64_t MAX_FILE_BYTES = 512ull << 20;
  // New hashes at which save_if_needed writes the file, so that an
  // interrupted first run over a large library keeps most of its work.
  static constexpr int SAVE_INTERVAL = 500;

  // The cache of `root` (absolute, resolved), kept in `folder`/tovrin.
  // Nothing is read or written when `folder` is empty or lies inside the
  // root (the tree is never written to); nothing is read until the first
  // get or put. With `ignore_existing` (--rescan) the stored file is not
  // read, and the first save replaces it.
  PhashCache(const std::filesystem::path& root, std::optional<std::filesystem::path> folder, bool ignore_existing,
             std::uint32_t hashing_version = HASHING_VERSION);

  // The remembered hash of `rel_path` in the state `stamp`.
  std::optional<std::uint64_t> get(std::string_view rel_path, const FileStamp& stamp);
  // The remembered fingerprints, when they were stored with the hash.
  std::optional<phash::VisualPrint> print(std::string_view rel_path, const FileStamp& stamp);
  void put(std::string_view rel_path, const FileStamp& stamp, std::uint64_t hash);
  // The hash (print.turned[0]) with its fingerprints.
  void put(std::string_view rel_path, const FileStamp& stamp, const phash::VisualPrint& print);

  // Writes the file when SAVE_INTERVAL or more hashes are unsaved.
  void save_if_needed();
  // Writes the file when anything is unsaved (or, after ignore_existing,
  // once in any case). Failures are silent: the next run recomputes.
  void save();

  // The cache of `root` as a report uses it: read as above, never written
  // (the hashes it learns are kept for this run only).
  static PhashCache for_reading(const std::filesystem::path& root, std::optional<std::filesystem::path> folder);

  // Where the file is, or no value when this cache is not kept on disk.
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  struct Entry {
    FileStamp stamp;
    std::uint64_t hash;
    std::optional<phash::VisualPrint> print;
  };
  void load_once();
  void load();
  bool write();

  std::string root_;
  std::optional<std::filesystem::path> file_;
  bool ignore_existing_;
  std::uint32_t hashing_version_;
  bool loaded_ = false;
  bool replace_pending_;
  bool read_only_ = false;
  int unsaved_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};
