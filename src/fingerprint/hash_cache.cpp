// Why the content-hash cache is read and written the way it is
// ===========================================================
//
// The cache is one JSON object in the root, written by us and read back at
// the start of every run. Its form is fixed (older runs and other readers
// rely on it), so the speed has to come from how we read and write it.
//
// Reading. A photo archive of a million files gives a file of some 170 MB.
// A general JSON parser builds a value per member and a map node per key:
// about 1.6 s of CPU for a million entries, paid before the first prompt of
// every run. But the file is nearly always exactly what our own writer
// wrote, so we first read it as that and nothing else, a few megabytes at a
// time so that the text is never held whole beside the entries
// (hash_cache_format::read_pieces on json_io::CanonicalReader): keys stay
// views of the text until copied into an arena of large blocks (KeyStore),
// or become views of the records' own paths when the session gives them
// (RecordPaths: a million paths are then held once), entries go into one
// vector, and the key index is an open-addressing table of positions
// (key_index.h) whose slot for the next key is prefetched while the rest of
// the entry is read. That is about 0.55 s for the same million entries. At
// the first byte our writer would not have produced, the fast path gives up
// and the general streaming reader (hash_cache_format::read_any_json)
// starts over: any valid JSON still loads, and entries of another shape are
// kept as they were.
//
// Writing. A first run over N files saves every SAVE_INTERVAL new results so
// that an interrupted run keeps most of its work. Rewriting the whole file
// at each save would write O(N^2) bytes: tens of gigabytes for a large
// archive. While the file is provably the one we last wrote or read (same
// device, inode, size and modification time, one name, reached without a
// link, ending in our closing brace), the new entries, and the new values
// of entries already on disk, are written over that brace instead: a JSON
// reader takes the last value of a repeated key, in the key's first place,
// which is exactly the map a rewrite would give. The text so overridden is
// counted, and closing the cache at the end of the run rewrites the file
// once when it reaches an eighth of the file, so a run in which every file
// changed writes about twice the final file, not N/SAVE_INTERVAL times it.
// A run cut short in the middle of an append leaves a file without its
// closing brace; the next run keeps every entry complete before the cut
// and rewrites the file at its first save. Anything else (a file changed
// by someone else, any doubt) means a full rewrite through a temporary
// file renamed over the name (file_io::replace_file), which never writes
// through a link.

#include "fingerprint/hash_cache.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "scan/scanner.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>

namespace {

constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 20;

bool ends_with_closing_brace(int fd, std::uint64_t size) {
  char last = 0;
  return size >= 2 && file_io::read_at(fd, &last, 1, size - 1) == 1 && last == '}';
}

}  // namespace

// What the file's readers read goes into the table; a key that comes again
// is a later value appended by a save.
class HashCache::Loader final : public hash_cache_format::Sink {
 public:
  explicit Loader(HashCache& cache) : cache_(cache) {}
  void key_seen(std::string_view key) override { cache_.index_.prefetch(key_index::hash_of(key)); }
  void add(std::string_view key, hash_cache_format::Entry entry) override {
    cache_.add_loaded(key, Entry(std::move(entry)));
  }

 private:
  HashCache& cache_;
};

std::string_view HashCache::KeyStore::add(std::string_view key) {
  constexpr std::size_t BLOCK = std::size_t{1} << 20;
  if (blocks_.empty() || capacity_ - used_ < key.size()) {
    capacity_ = std::max(BLOCK, key.size());
    blocks_.push_back(std::make_unique<char[]>(capacity_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(key.begin(), key.end(), at);
  used_ += key.size();
  return {at, key.size()};
}

void HashCache::KeyStore::clear() {
  blocks_.clear();
  used_ = capacity_ = 0;
}

std::size_t HashCache::find(std::string_view key) const { return find(key, key_index::hash_of(key)); }

std::size_t HashCache::find(std::string_view key, std::uint64_t h) const { return index_.find(key, h, key_at()); }

RecordPaths::RecordPaths(const std::vector<FileInfo>& records) : records_(records) {
  const auto path_at = [this](std::size_t pos) { return std::string_view(records_[pos].rel_path); };
  index_.reserve(records.size(), path_at);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view path = records[i].rel_path;
    index_.insert(path, key_index::hash_of(path), i, path_at);
  }
}

std::optional<std::string_view> RecordPaths::find(std::string_view key, std::uint64_t h) const {
  const std::size_t pos = index_.find(key, h, [this](std::size_t p) { return std::string_view(records_[p].rel_path); });
  if (pos == key_index::PositionIndex::NONE) return std::nullopt;
  return records_[pos].rel_path;
}

HashCache::HashCache(const std::filesystem::path& root, std::uint64_t max_file_bytes,
                     std::unique_ptr<const RecordPaths> paths, const HashCacheBounds& bounds)
    : path_(root / HASH_CACHE_FILENAME),
      temp_path_(root / HASH_CACHE_TEMP_FILENAME),
      max_file_bytes_(max_file_bytes),
      bounds_(bounds),
      record_paths_(std::move(paths)) {
  try {
    root_dir_ = beneath::open_dir_path(root);
  } catch (const OsError&) {
    // Nothing to read or save into; every save fails quietly.
  }
  load_file();
}

std::string_view HashCache::keep_key(std::string_view key, std::uint64_t h) {
  if (record_paths_)
    if (const std::optional<std::string_view> path = record_paths_->find(key, h)) return *path;
  return keys_.add(key);
}

void HashCache::save_into(int root_dir) {
  try {
    root_dir_ = beneath::open_dir(root_dir, "");  // the same folder, open again
  } catch (const OsError&) {
    root_dir_.reset();  // no folder to save into: the save fails quietly
  }
}

std::uint64_t HashCacheBounds::file_bound_for(std::size_t tree_files) const {
  return base_file_bytes + static_cast<std::uint64_t>(tree_files) * file_bytes_per_file;
}

std::optional<HashCache> HashCache::read_before_scan(const std::filesystem::path& root, const HashCacheBounds& bounds) {
  std::optional<HashCache> cache(std::in_place, root, bounds.file_bound_for(0), nullptr, bounds);
  if (cache->over_bound_) cache.reset();
  return cache;
}

std::size_t HashCache::find_following(std::string_view key) const {
  const std::size_t next = last_found_ + 1;  // NONE + 1 is 0
  if (next < entries_.size() && entries_[next].key == key) return last_found_ = next;
  const std::size_t pos = find(key);
  if (pos != key_index::PositionIndex::NONE) last_found_ = pos;
  return pos;
}

std::optional<DigestText> HashCache::get(std::string_view rel_path, std::int64_t size, double mtime,
                                         const FileChange& change) const {
  const std::size_t pos = find_following(rel_path);
  if (pos == key_index::PositionIndex::NONE) return std::nullopt;
  const Entry& e = entries_[pos];
  if (e.raw) {
    std::optional<std::string> text = hash_cache_format::sha_of_other_shape(*e.raw, size, mtime, change);
    return text ? std::optional<DigestText>(DigestText(text)) : std::nullopt;
  }
  if (e.size != size || !(std::abs(e.mtime - mtime) < 0.001)) return std::nullopt;
  // An entry stored without a stamp (an older file, a system that gives
  // none) cannot show that it was made from this very file.
  if (change.known() && e.change != change) return std::nullopt;
  return DigestText(e.digest);
}

void HashCache::put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256,
                    const FileChange& change) {
  if (closed_) return;
  Entry fresh(hash_cache_format::entry_of(size, mtime, sha256, change));
  const std::uint64_t h = key_index::hash_of(rel_path);
  const std::size_t pos = find(rel_path, h);
  if (pos == key_index::PositionIndex::NONE) {
    if (add_new(keep_key(rel_path, h), h, std::move(fresh))) mark_pending(entries_.size() - 1);
  } else {
    Entry& e = entries_[pos];
    bool same = !e.raw && !fresh.raw && e.size == size &&
                std::bit_cast<std::uint64_t>(e.mtime) == std::bit_cast<std::uint64_t>(mtime) &&
                e.digest == fresh.digest && e.change == fresh.change;
    if (!same) replace(pos, std::move(fresh));
  }
  ++dirty_since_save_;
}

// The entry at `pos` gets a new value. When its old one is on disk, the
// new one is appended under the same key at the next save (the last value
// of a key is the one that counts), and the old text becomes dead weight
// until the file is compacted.
void HashCache::replace(std::size_t pos, Entry fresh) {
  Entry& e = entries_[pos];
  if (!e.pending) stale_bytes_ += hash_cache_format::encoded_size(e) + 2;
  fresh.key = e.key;
  fresh.pending = e.pending;
  e = std::move(fresh);
  mark_pending(pos);
}

void HashCache::mark_pending(std::size_t pos) {
  if (entries_[pos].pending) return;
  entries_[pos].pending = true;
  pending_.push_back(pos);
}

bool HashCache::wants_compaction() const {
  return stale_bytes_ > 0 && disk_ && stale_bytes_ * COMPACT_STALE_SHARE >= disk_->size;
}

void HashCache::save_if_needed() {
  if (dirty_since_save_ >= SAVE_INTERVAL) save();
}

void HashCache::save() { try_save(); }

bool HashCache::try_save(bool compact) {
  if (closed_) return true;
  try {
    if (!try_append() || (compact && wants_compaction())) rewrite_file();
    dirty_since_save_ = 0;
    return true;
  } catch (const OsError&) {
    disk_.reset();  // whatever the file holds now, it is not known
    return false;
  }
}

void HashCache::close() {
  if (!try_save(true)) return;
  clear_entries();
  entries_.shrink_to_fit();
  disk_.reset();
  closed_ = true;
  record_paths_.reset();
  // The keys' blocks lie between the records' texts: without this the
  // process would keep their pages while the records are grouped.
  platform::release_free_memory();
}

std::optional<HashCache::FileStamp> HashCache::stamp_of(int fd) {
  const std::optional<file_io::OpenStatus> st = file_io::status_of(fd);
  if (!st || !st->regular) return std::nullopt;
  return FileStamp{st->device, st->inode, st->size, st->mtime_ns};
}

// Writes the entries added since the last save over the closing brace, when
// the file is provably the one we left. False when it is not (or cannot be
// opened), so that the caller rewrites it whole.
bool HashCache::try_append() {
  if (!disk_) return false;
  const bool nothing_new = pending_.empty();
  // Written in place only when the name still leads, without a link, to
  // the very file we wrote, and to no other name: then nothing but our
  // own file can change.
  if (!root_dir_.ok()) return false;
  UniqueFd fd = file_io::open_existing_in(root_dir_.get(), HASH_CACHE_FILENAME,
                                          nothing_new ? file_io::Access::read : file_io::Access::read_write);
  if (!fd.ok()) return false;
  std::optional<FileStamp> stamp = stamp_of(fd.get());
  if (!stamp || *stamp != *disk_ || !has_one_name(fd.get()) || !ends_with_closing_brace(fd.get(), stamp->size))
    return false;
  if (nothing_new) return true;

  // "{}" holds no entry yet: the first one needs no separator.
  const bool has_entries = stamp->size > 2;
  std::int64_t offset = static_cast<std::int64_t>(stamp->size - 1);
  std::string out;
  for (std::size_t n = 0; n < pending_.size(); ++n) {
    if (n > 0 || has_entries) out += ", ";
    hash_cache_format::append_entry(out, entries_[pending_[n]]);
    flush_full(fd.get(), out, offset);
  }
  out += '}';
  file_io::write_all_at(fd.get(), out, offset, path_);
  stamp = stamp_of(fd.get());
  fd.close_or_throw(path_);
  if (!stamp) throw os_error(EIO, path_);
  disk_ = stamp;
  clear_pending();
  return true;
}

// Writes `out` at `offset` once it holds a large piece, and moves on.
void HashCache::flush_full(int fd, std::string& out, std::int64_t& offset) const {
  if (out.size() < WRITE_CHUNK) return;
  file_io::write_all_at(fd, out, offset, path_);  // moves offset on
  out.clear();
}

void HashCache::clear_pending() {
  for (std::size_t pos : pending_) entries_[pos].pending = false;
  pending_.clear();
}

void HashCache::rewrite_file() {
  disk_.reset();
  std::optional<FileStamp> stamp;
  if (!root_dir_.ok()) throw os_error(ENOENT, path_);
  file_io::replace_file_in(root_dir_.get(), path_, temp_path_, [&](int fd) {
    std::string out = "{";
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) out += ", ";
      hash_cache_format::append_entry(out, entries_[i]);
      flush_full(fd, out, offset);
    }
    out += '}';
    file_io::write_all_at(fd, out, offset, temp_path_);
    stamp = stamp_of(fd);
    if (!stamp) throw os_error(EIO, temp_path_);
  });
  disk_ = stamp;
  clear_pending();
  stale_bytes_ = 0;
}

bool HashCache::has_one_name(int fd) {
  const std::optional<file_io::OpenStatus> st = file_io::status_of(fd);
  return st && st->links == 1;
}

// Adds an entry under a key not seen yet; false when the key is known.
bool HashCache::add_new(std::string_view key, std::uint64_t h, Entry entry) {
  entry.key = key;
  entries_.push_back(std::move(entry));
  const std::size_t pos = entries_.size() - 1;
  if (index_.insert(entries_[pos].key, h, pos, key_at()) == pos) return true;
  entries_.pop_back();
  return false;
}

// A repeated key in a file: the last value wins, in the first place (the
// earlier text is dead weight in the file).
void HashCache::add_loaded(std::string_view key, Entry entry) {
  const std::uint64_t h = key_index::hash_of(key);
  const std::size_t pos = find(key, h);
  if (pos == key_index::PositionIndex::NONE) {
    add_new(keep_key(key, h), h, std::move(entry));
    return;
  }
  Entry& e = entries_[pos];
  stale_bytes_ += hash_cache_format::encoded_size(e) + 2;
  entry.key = e.key;
  e = std::move(entry);
}

void HashCache::clear_entries() {
  entries_.clear();
  index_.clear();
  keys_.clear();
  pending_.clear();
  stale_bytes_ = 0;
}

void HashCache::load_file() {
  file_io::OpenedFile file = file_io::open_regular(path_, file_io::Links::refuse);
  if (!file.ok()) return;
  std::optional<FileStamp> stamp = stamp_of(file.fd.get());
  if (!stamp) return;
  if (stamp->size > max_file_bytes_) {
    over_bound_ = true;
    return;
  }
  // Our entries take over 120 bytes each: room for all (only the part
  // filled takes memory). The index is filled as it is made, so it is sized
  // for entries a little shorter than those of a typical path (about 150
  // bytes): a guess on the low side costs one regrowth, which hashes every
  // key again; one on the high side a few bytes per entry for nothing.
  entries_.reserve(stamp->size / 120);
  index_.reserve(stamp->size / 128, key_at());

  Loader loader(*this);
  std::uint64_t total = 0;
  switch (hash_cache_format::read_pieces(file.fd.get(), max_file_bytes_, bounds_.read_piece_bytes, total, loader)) {
    case hash_cache_format::PieceRead::ours:
      if (stamp->size == total) disk_ = stamp;
      return;
    case hash_cache_format::PieceRead::cut:
      return;  // the first save rewrites it whole
    case hash_cache_format::PieceRead::too_large:
      over_bound_ = true;
      clear_entries();
      return;
    case hash_cache_format::PieceRead::unreadable:
      clear_entries();
      return;
    case hash_cache_format::PieceRead::other:
      break;
  }
  clear_entries();
  // The general reader takes the whole text, read again from its start.
  std::string text;
  if (!file_io::seek_to_start(file.fd.get())) return;
  const file_io::ReadFailure failure = file_io::read_bounded(file.fd.get(), stamp->size, max_file_bytes_, text);
  over_bound_ = failure == file_io::ReadFailure::too_large;
  if (failure != file_io::ReadFailure::none) return;
  if (!hash_cache_format::read_any_json(text, loader)) {
    clear_entries();
    return;
  }
  if (stamp->size == text.size() &&
      hash_cache_format::is_our_encoding(
          text, entries_.size(), [this](std::size_t i) -> const auto& { return entries_[i]; }))
    disk_ = stamp;
}
