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
// (read_canonical_pieces on json_io::CanonicalReader): keys stay views of
// the text until copied into an arena of large blocks (KeyStore), or
// become views of the records' own paths when the session gives them
// (RecordPaths: a million paths are then held once), entries go into one
// vector, and the key index is an open-addressing table of positions
// (key_index.h) whose slot for the next key is prefetched while the rest of
// the entry is read. That is about 0.55 s for the same million entries. At
// the first byte our writer would not have produced, the fast path gives up
// and the general streaming reader (Reader, below) starts over: any valid
// JSON still loads, and entries of another shape are kept as they were.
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
#include "os/unique_fd.h"

#include "os/os_error.h"
#include "os/platform.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

using json_io::Json;

namespace {

constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 20;
// Our entries nest two deep; anything far deeper is garbage, and refusing it
// keeps the (recursive) writer safe when such an entry is written back.
constexpr int MAX_DEPTH = 64;
// The last member is written only where the file's stamp was known.
constexpr std::string_view MEMBER_NAMES[] = {"size", "mtime", "sha256", "stamp"};
constexpr int MEMBER_COUNT = 4;
constexpr int PLAIN_MEMBER_COUNT = 3;

bool ends_with_closing_brace(int fd, std::uint64_t size) {
  char last = 0;
  return size >= 2 && file_io::read_at(fd, &last, 1, size - 1) == 1 && last == '}';
}

// The "stamp" member: file number and status-change time in nanoseconds,
// in decimal, joined by '/'.
void append_stamp(std::string& out, const FileChange& change) {
  char digits[48];
  char* end = std::to_chars(digits, digits + 20, change.inode).ptr;
  *end++ = '/';
  end = std::to_chars(end, digits + sizeof digits, change.ctime_ns).ptr;
  out.append(digits, end);
}

// The stamp in `text`, when it is exactly what append_stamp writes for a
// known stamp.
std::optional<FileChange> parse_stamp(std::string_view text) {
  FileChange change;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const char* first = text.data();
  const char* mid = first + slash;
  const char* last = first + text.size();
  if (std::from_chars(first, mid, change.inode).ptr != mid ||
      std::from_chars(mid + 1, last, change.ctime_ns).ptr != last)
    return std::nullopt;
  std::string again;
  append_stamp(again, change);
  if (!change.known() || again != text) return std::nullopt;
  return change;
}

// The hash of an entry kept in another shape, when it still carries what a
// lookup needs (the stamp too, when the caller knows the file's).
std::optional<std::string> sha_of_other_shape(const Json& entry, std::int64_t size, double mtime,
                                              const FileChange& change) {
  if (!entry.is_object()) return std::nullopt;
  auto s = entry.find("size"), m = entry.find("mtime"), h = entry.find("sha256");
  if (s == entry.end() || m == entry.end() || h == entry.end()) return std::nullopt;
  if (!s->is_number_integer() || !m->is_number() || !h->is_string()) return std::nullopt;
  bool size_equal = s->is_number_unsigned() ? size >= 0 && s->get<std::uint64_t>() == static_cast<std::uint64_t>(size)
                                            : s->get<std::int64_t>() == size;
  if (!size_equal || !(std::abs(m->get<double>() - mtime) < 0.001)) return std::nullopt;
  if (change.known()) {
    auto st = entry.find("stamp");
    if (st == entry.end() || !st->is_string() || parse_stamp(st->get<std::string>()) != change) return std::nullopt;
  }
  return h->get<std::string>();
}

// Reads entries exactly as this program writes them between the outer
// braces (`"k": {...}` joined by ", "), the whole of `text`: calls
// add(key, size, mtime, sha256, change) for each entry, in file order, and
// key_seen(key) as soon as a key is read, so that its index slot can be
// fetched meanwhile. False at the first byte our writer would not have
// written, or when add refuses an entry.
template <class KeySeen, class Add>
bool read_canonical_run(std::string_view text, KeySeen key_seen, Add add) {
  json_io::CanonicalReader in(text);
  std::string key_buf, sha256_buf, stamp_buf;
  do {
    std::string_view key, sha256, stamp;
    std::int64_t size = 0;
    double mtime = 0;
    if (!in.read_string(key, key_buf)) return false;
    key_seen(key);
    if (!(in.take(": {\"size\": ") && in.read_int(size) && in.take(", \"mtime\": ") && in.read_double(mtime) &&
          in.take(", \"sha256\": ") && in.read_string(sha256, sha256_buf)))
      return false;
    std::optional<FileChange> change = FileChange{};
    if (in.take(", \"stamp\": ")) change = in.read_string(stamp, stamp_buf) ? parse_stamp(stamp) : std::nullopt;
    if (!change || !in.take("}")) return false;
    if (!add(key, size, mtime, sha256, *change)) return false;
  } while (in.take(", "));
  return in.at_end();
}

// The cache file is read this many bytes at a time, so that a file of a
// million entries (some 200 MB) is never held whole beside them.
constexpr std::size_t READ_PIECE = std::size_t{4} << 20;

// Where one entry ends and the next begins in our encoding: the closing
// quote of a hash, the entry's brace, the separator, the next key's
// opening quote. Within a string a quote is always escaped, so this is
// found inside a key only when the key itself ends in `"}, ` (the entries
// before it then fail to read as ours, and the general reader takes over).
constexpr std::string_view ENTRY_BOUNDARY = "\"}, \"";

}  // namespace

// Reads the file as this program writes it (see the note at the top), a
// piece at a time, each piece ending where an entry does. Not `ours` at
// the first byte our writer would not have written, or when add refuses
// an entry; the general reader then starts over.
template <class KeySeen, class Add>
HashCache::PieceRead HashCache::read_canonical_pieces(int fd, std::uint64_t& total, KeySeen key_seen, Add add) const {
  std::string pending;
  std::size_t start = 1;  // past the opening brace
  bool any_entry = false;
  for (;;) {
    const std::size_t had = pending.size();
    pending.resize(had + READ_PIECE);
    const long long got = file_io::read_at(fd, pending.data() + had, READ_PIECE, total);
    if (got < 0) return PieceRead::unreadable;
    pending.resize(had + static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
    if (total > max_file_bytes_) return PieceRead::too_large;
    if (pending.empty() || pending[0] != '{') return PieceRead::other;
    if (got == 0) break;
    const std::size_t boundary = pending.rfind(ENTRY_BOUNDARY);
    if (boundary == std::string::npos || boundary + 2 <= start) continue;
    const std::string_view piece = std::string_view(pending).substr(start, boundary + 2 - start);
    if (!read_canonical_run(piece, key_seen, add)) return PieceRead::other;
    any_entry = true;
    // Keep the opening brace, so that the check above holds for every piece.
    pending.erase(1, boundary + ENTRY_BOUNDARY.size() - 2);
    start = 1;
  }
  // The last entries and the closing brace; "{}" is the empty cache.
  if (pending.size() >= 2 && pending.back() == '}') {
    const std::string_view rest = std::string_view(pending).substr(start, pending.size() - 1 - start);
    if (rest.empty()) return any_entry ? PieceRead::other : PieceRead::ours;
    if (read_canonical_run(rest, key_seen, add)) return PieceRead::ours;
  }
  // A save cut short (the process killed, the disk full) leaves our text
  // without its end: the entries complete before the cut are kept. The cut
  // fell just after an entry (or into the separator after it), or later.
  std::string_view tail = std::string_view(pending).substr(std::min(start, pending.size()));
  if (tail.ends_with(", ")) {
    tail.remove_suffix(2);
  } else if (tail.ends_with(",")) {
    tail.remove_suffix(1);
  }
  if (tail.ends_with("}")) {
    if (read_canonical_run(tail, key_seen, add)) return PieceRead::cut;
    // A whole document that is not ours: not a cut.
    if (pending.back() == '}') return PieceRead::other;
  }
  const std::size_t boundary = pending.rfind(ENTRY_BOUNDARY);
  if (boundary == std::string::npos || boundary + 2 <= start) return any_entry ? PieceRead::cut : PieceRead::other;
  const std::string_view whole = std::string_view(pending).substr(start, boundary + 2 - start);
  return read_canonical_run(whole, key_seen, add) ? PieceRead::cut : PieceRead::other;
}

// Fills the cache straight from the parser's events. An entry of our own
// shape never becomes a Json value; anything else is built into one and
// kept as it was read. Returning false stops the parse, and the caller
// then empties the cache.
class HashCache::Reader final : public nlohmann::json_sax<Json> {
 public:
  Reader(HashCache& cache, bool restore_bytes) : cache_(cache), restore_bytes_(restore_bytes) {}

  bool null() override { return other_value(Json(nullptr)); }
  bool boolean(bool v) override { return other_value(Json(v)); }
  bool number_integer(number_integer_t v) override {
    if (pending_member() != 0) return other_value(Json(v));
    size_ = v;
    return member_done();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (pending_member() != 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return other_value(Json(v));
    size_ = static_cast<std::int64_t>(v);
    return member_done();
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return false;  // beyond a double: not JSON we can write back
    if (pending_member() != 1) return other_value(Json(v));
    mtime_ = v;
    return member_done();
  }
  bool string(string_t& v) override {
    if (restore_bytes_) json_io::restore_raw_bytes(v);
    const int member = pending_member();
    if (member == 3) {
      if (const std::optional<FileChange> change = parse_stamp(v)) {
        change_ = *change;
        stamp_ = std::move(v);
        return member_done();
      }
    }
    if (member != 2) return other_value(Json(std::move(v)));
    sha256_ = std::move(v);
    return member_done();
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    if (depth_ == 1) return true;  // the top level
    if (depth_ == 2) {
      fast_ = true;
      matched_ = 0;
      member_pending_ = false;
      return true;
    }
    return open_other(Json::object());
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a top level that is not an object
    if (!enter()) return false;
    return open_other(Json::array());
  }
  bool key(string_t& k) override {
    if (restore_bytes_) json_io::restore_raw_bytes(k);
    if (depth_ == 1) {
      entry_key_ = std::move(k);
      return true;
    }
    if (fast_) {
      if (matched_ < MEMBER_COUNT && k == MEMBER_NAMES[matched_]) {
        member_pending_ = true;
        return true;
      }
      leave_fast_path();
    }
    other_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() { return ++depth_ <= MAX_DEPTH; }

  // Which of "size", "mtime", "sha256" the next value is for; -1 off the fast path.
  int pending_member() const { return fast_ && member_pending_ ? matched_ : -1; }
  bool member_done() {
    ++matched_;
    member_pending_ = false;
    return true;
  }

  // The entry turned out not to be of our shape: rebuild what was read so
  // far as a Json object and go on building it.
  void leave_fast_path() {
    fast_ = false;
    other_ = Json::object();
    if (matched_ > 0) other_[MEMBER_NAMES[0]] = size_;
    if (matched_ > 1) other_[MEMBER_NAMES[1]] = mtime_;
    if (matched_ > 2) other_[MEMBER_NAMES[2]] = std::move(sha256_);
    if (matched_ > 3) other_[MEMBER_NAMES[3]] = std::move(stamp_);
    if (member_pending_) other_key_ = MEMBER_NAMES[matched_];
    stack_.push_back(&other_);
  }

  Json* insert(Json v) {
    Json& top = *stack_.back();
    if (top.is_object()) {
      Json& slot = top[other_key_];  // a repeated name replaces the value in place
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  bool other_value(Json v) {
    if (depth_ == 0) return false;  // a top level that is not an object
    if (depth_ == 1) {
      add_other(std::move(v));
      return true;
    }
    if (fast_) leave_fast_path();
    insert(std::move(v));
    return true;
  }

  bool open_other(Json container) {
    if (fast_) leave_fast_path();
    if (stack_.empty()) {
      other_ = std::move(container);
      stack_.push_back(&other_);
    } else {
      stack_.push_back(insert(std::move(container)));
    }
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) return true;  // the top level is complete
    if (fast_) {
      fast_ = false;
      if (matched_ == PLAIN_MEMBER_COUNT || matched_ == MEMBER_COUNT) {
        cache_.add_loaded(entry_key_,
                          entry_of(size_, mtime_, sha256_, matched_ == MEMBER_COUNT ? change_ : FileChange{}));
        return true;
      }
      leave_fast_path();
    }
    stack_.pop_back();
    if (stack_.empty()) add_other(std::move(other_));
    return true;
  }

  void add_other(Json v) { cache_.add_loaded(entry_key_, entry_of_other_shape(std::move(v))); }

  HashCache& cache_;
  bool restore_bytes_;
  int depth_ = 0;
  std::string entry_key_;
  // The fast path: an object whose members so far are our own, in order.
  bool fast_ = false;
  int matched_ = 0;  // members read so far
  bool member_pending_ = false;
  std::int64_t size_ = 0;
  double mtime_ = 0.0;
  std::string sha256_;
  std::string stamp_;
  FileChange change_;
  // Anything else, built as a Json value.
  Json other_;
  std::vector<Json*> stack_;
  std::string other_key_;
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
                     std::unique_ptr<const RecordPaths> paths)
    : path_(root / HASH_CACHE_FILENAME),
      temp_path_(root / HASH_CACHE_TEMP_FILENAME),
      max_file_bytes_(max_file_bytes),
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

std::uint64_t HashCache::file_bound_for(std::size_t tree_files) {
  return BASE_FILE_BOUND + static_cast<std::uint64_t>(tree_files) * FILE_BOUND_PER_FILE;
}

std::optional<HashCache> HashCache::read_before_scan(const std::filesystem::path& root) {
  std::optional<HashCache> cache(std::in_place, root, file_bound_for(0));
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
    std::optional<std::string> text = sha_of_other_shape(*e.raw, size, mtime, change);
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
  Entry fresh = entry_of(size, mtime, sha256, change);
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
  if (!e.pending) stale_bytes_ += encoded_size(e) + 2;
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

std::size_t HashCache::encoded_size(const Entry& e) {
  std::string text;
  append_entry(text, e);
  return text.size();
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

void HashCache::append_entry(std::string& out, const Entry& e) {
  json_io::append_string(out, e.key);
  out += ": ";
  if (e.raw) {
    out += json_io::dump_compact(*e.raw);
    return;
  }
  out += "{\"size\": ";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, e.size).ptr);
  out += ", \"mtime\": ";
  json_io::append_double(out, e.mtime);
  out += ", \"sha256\": ";
  // Hex digits need no escape: the text as append_string would write it.
  static constexpr char DIGITS[] = "0123456789abcdef";
  out += '"';
  for (unsigned char b : e.digest) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  out += '"';
  if (e.change.known()) {
    out += ", \"stamp\": \"";
    append_stamp(out, e.change);
    out += '"';
  }
  out += '}';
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
    append_entry(out, entries_[pending_[n]]);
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
      append_entry(out, entries_[i]);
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

HashCache::Entry HashCache::entry_of(std::int64_t size, double mtime, std::string_view hash, const FileChange& change) {
  Entry e;
  if (!sha256::digest_from_hex(hash, e.digest)) {
    Json value = Json::object({{"size", size}, {"mtime", mtime}, {"sha256", hash}});
    if (change.known()) {
      std::string stamp;
      append_stamp(stamp, change);
      value["stamp"] = stamp;
    }
    return entry_of_other_shape(std::move(value));
  }
  e.size = size;
  e.mtime = mtime;
  e.change = change;
  return e;
}

HashCache::Entry HashCache::entry_of_other_shape(Json value) {
  Entry e;
  e.raw = std::make_unique<Json>(std::move(value));
  return e;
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
  stale_bytes_ += encoded_size(e) + 2;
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

  auto key_seen = [this](std::string_view key) { index_.prefetch(key_index::hash_of(key)); };
  // A key that comes again is a later value appended by a save.
  auto add = [this](std::string_view key, std::int64_t size, double mtime, std::string_view sha256,
                    const FileChange& change) {
    add_loaded(key, entry_of(size, mtime, sha256, change));
    return true;
  };
  std::uint64_t total = 0;
  switch (read_canonical_pieces(file.fd.get(), total, key_seen, add)) {
    case PieceRead::ours:
      if (stamp->size == total) disk_ = stamp;
      return;
    case PieceRead::cut:
      return;  // the first save rewrites it whole
    case PieceRead::too_large:
      over_bound_ = true;
      clear_entries();
      return;
    case PieceRead::unreadable:
      clear_entries();
      return;
    case PieceRead::other:
      break;
  }
  clear_entries();
  std::string text;
  const file_io::ReadFailure failure = read_whole(file.fd.get(), stamp->size, text);
  over_bound_ = failure == file_io::ReadFailure::too_large;
  if (failure != file_io::ReadFailure::none) return;
  load_any_json(text);
  if (stamp->size == text.size() && is_our_encoding(text)) disk_ = stamp;
}

file_io::ReadFailure HashCache::read_whole(int fd, std::uint64_t size_hint, std::string& out) const {
  out.resize(static_cast<std::size_t>(size_hint) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_file_bytes_) break;
      out.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(max_file_bytes_ + 1, got + std::max(got, READ_PIECE))));
    }
    const long long n = file_io::read_at(fd, out.data() + got, out.size() - got, got);
    if (n < 0) return file_io::ReadFailure::unreadable;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_file_bytes_) return file_io::ReadFailure::too_large;
  out.resize(got);
  return file_io::ReadFailure::none;
}

// The general reader, for any JSON text.
void HashCache::load_any_json(std::string_view text) {
  // nlohmann refuses the \udcXX escapes that stand for raw bytes; only
  // text holding a \u escape can need the rewrite.
  std::string protected_text;
  std::string_view input = text;
  if (text.find("\\u") != std::string::npos) {
    protected_text = json_io::protect_lone_surrogates(text);
    input = protected_text;
  }
  Reader reader(*this, input.size() != text.size());
  bool ok = false;
  try {
    ok = Json::sax_parse(input.data(), input.data() + input.size(), &reader);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) clear_entries();
}

// True when `text` is byte for byte what a save of the cache would write.
bool HashCache::is_our_encoding(std::string_view text) const {
  std::string_view rest = text;
  auto take = [&rest](std::string_view part) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  if (!take("{")) return false;
  std::string buf;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    buf.clear();
    if (i > 0) buf += ", ";
    append_entry(buf, entries_[i]);
    if (!take(buf)) return false;
  }
  return take("}") && rest.empty();
}
