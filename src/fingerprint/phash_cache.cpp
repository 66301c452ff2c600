/*
 * Keeps hashes in a map keyed by relative path and hands one out only while the stored stamp
 * equals the caller's. The first get, print or put loads the file; after that lookups stay in
 * memory, and save writes the whole map anew. load parses into a local map and moves it into place
 * only once the entire file is accepted, so a rejected file leaves no partial entries.
 */
#include "fingerprint/phash_cache.h"
#include "fingerprint/phash_cache_os.h"
#include "fingerprint/sha256.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MAGIC = "TOVRPHC\n";
// Must change together with the fields that write puts out and load reads: load accepts no other
// number, so a file in another layout is dropped instead of misread.
constexpr std::uint32_t LAYOUT_VERSION = 2;
constexpr std::string_view SUBFOLDER = "tovrin";
// Path length, size, time, device, inode, hash, whether fingerprints follow.
constexpr std::size_t ENTRY_FIXED_BYTES = 4 + 8 * 5 + 1;

using sha256::DIGEST_BYTES;
using Digest = sha256::Digest;

std::optional<Digest> sha256_of(std::string_view bytes) { return sha256::digest_of(bytes); }

// ---- encoding ----

void put_u32(std::string& out, std::uint32_t v) {
  // Low byte first whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}
void put_bytes(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

// Reads fields off the front of a byte range; any read past the end
// leaves it failed, and every later read then fails too.
class Reader {
 public:
  // Only views are kept, so the bytes must outlive the reader and the views it returns.
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return rest_.size(); }

  // Reverses put_u32 and put_u64. A failed read gives 0, which only ok() tells apart from a stored
  // 0.
  std::uint64_t number(int width) {
    if (!take(static_cast<std::size_t>(width))) return 0;
    std::uint64_t v = 0;
    // The step through unsigned char matters: a byte of 0x80 or more could otherwise be
    // sign-extended and set the higher bits as well.
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(taken_[i])) << (8 * i);
    return v;
  }
  std::string_view bytes(std::size_t n) { return take(n) ? taken_ : std::string_view(); }
  std::string_view sized_bytes() { return bytes(static_cast<std::size_t>(number(4))); }

 private:
  bool take(std::size_t n) {
    // The assignment is also the return value, so one short read reports failure and makes it
    // last.
    if (!ok_ || rest_.size() < n) return ok_ = false;
    taken_ = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view rest_, taken_;
  bool ok_ = true;
};

// One name per root, from a digest of the root's path.
std::string file_name_for(const std::string& root) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string name;
  // The first 16 digest bytes give 32 hex digits. Roots that shared a name would still not share
  // hashes, as load compares the root stored in the file.
  if (const std::optional<Digest> d = sha256_of(root))
    for (std::size_t i = 0; i < 16; ++i) {
      name += DIGITS[(*d)[i] >> 4];
      name += DIGITS[(*d)[i] & 0xF];
    }
  return name + ".phash";
}

}  // namespace

PhashCache::PhashCache(const fs::path& root, std::optional<fs::path> folder, bool ignore_existing,
                       std::uint32_t hashing_version)
    : root_(platform::path_text(root)),
      ignore_existing_(ignore_existing),
      hashing_version_(hashing_version),
      replace_pending_(ignore_existing) {
  // Each early return leaves file_ empty, which makes load and write do nothing; the cache then
  // works in memory only.
  if (!folder || folder->empty() || !folder->is_absolute()) return;
  std::error_code ec;
  // The weakly canonical form resolves links in the part of the path that exists, so the folder
  // need not have been made yet.
  const fs::path resolved = fs::weakly_canonical(*folder / SUBFOLDER, ec);
  if (ec || phash_cache_os::lies_inside(resolved, root_)) return;
  file_ = *folder / SUBFOLDER / file_name_for(root_);
}

PhashCache PhashCache::for_reading(const fs::path& root, std::optional<fs::path> folder) {
  PhashCache cache(root, std::move(folder), false);
  cache.read_only_ = true;
  return cache;
}

void PhashCache::load_once() {
  if (loaded_) return;
  // Set before loading, so a file that was missing or rejected is not tried again.
  loaded_ = true;
  if (!ignore_existing_) load();
}

void PhashCache::load() {
  if (!file_) return;
  // Two steps up from the file is the user's cache folder, since open_cache_folder adds the
  // subfolder itself.
  const UniqueFd folder =
      phash_cache_os::open_cache_folder(file_->parent_path().parent_path(), SUBFOLDER, root_, false);
  if (!folder.ok()) return;
  std::string bytes;
  // The minimum size keeps the subtraction of DIGEST_BYTES below from wrapping around.
  if (!phash_cache_os::read_cache_file(folder.get(), file_->filename(), MAGIC.size() + DIGEST_BYTES, MAX_FILE_BYTES,
                                       bytes))
    return;

  const std::string_view body = std::string_view(bytes).substr(0, bytes.size() - DIGEST_BYTES);
  const std::optional<Digest> digest = sha256_of(body);
  if (!digest || std::memcmp(digest->data(), bytes.data() + body.size(), DIGEST_BYTES) != 0) return;
  Reader in(body);
  // Each call advances the reader and || runs left to right, so these tests must stay in the order
  // of the header's fields.
  if (in.bytes(MAGIC.size()) != MAGIC || in.number(4) != LAYOUT_VERSION || in.number(4) != hashing_version_ ||
      in.sized_bytes() != root_)
    return;
  const std::uint64_t count = in.number(8);
  // Bounds the count before reserve uses it: with 900 bytes left and 45 per entry, at most 20 are
  // accepted. Dividing avoids the overflow that multiplying a huge count could cause.
  if (!in.ok() || count > in.left() / ENTRY_FIXED_BYTES) return;
  std::unordered_map<std::string, Entry> read;
  read.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view path = in.sized_bytes();
    Entry e{};
    e.stamp.size = static_cast<std::int64_t>(in.number(8));
    e.stamp.mtime_ns = static_cast<std::int64_t>(in.number(8));
    e.stamp.device = in.number(8);
    e.stamp.inode = in.number(8);
    e.hash = in.number(8);
    const std::uint64_t has_print = in.number(1);
    if (has_print > 1) return;
    if (has_print == 1) {
      phash::VisualPrint print;
      // The unturned hash is already in the entry, so the file holds the turned ones from index 1
      // only.
      print.turned[0] = e.hash;
      for (std::size_t o = 1; o < print.turned.size(); ++o) print.turned[o] = in.number(8);
      for (std::uint64_t& c : print.centre) c = in.number(8);
      e.print = print;
    }
    // Reads that ran out returned zeros; this one test drops them before the entry is stored.
    if (!in.ok()) return;
    read.insert_or_assign(std::string(path), e);
  }
  // Bytes left over mean the count and the contents disagree, so nothing is taken.
  if (in.left() != 0) return;
  entries_ = std::move(read);
}

std::optional<std::uint64_t> PhashCache::get(std::string_view rel_path, const FileStamp& stamp) {
  load_once();
  const auto it = entries_.find(std::string(rel_path));
  if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
  return it->second.hash;
}

std::optional<phash::VisualPrint> PhashCache::print(std::string_view rel_path, const FileStamp& stamp) {
  load_once();
  const auto it = entries_.find(std::string(rel_path));
  if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
  // Also empty when the entry was stored with its hash alone, so get can succeed where this does
  // not.
  return it->second.print;
}

void PhashCache::put(std::string_view rel_path, const FileStamp& stamp, std::uint64_t hash) {
  // Needed although nothing is looked up: load replaces entries_ as a whole and would discard this
  // entry if it ran later, while a save without it would lose the stored ones.
  load_once();
  // Any fingerprints remembered for this path are dropped along with the old entry.
  entries_.insert_or_assign(std::string(rel_path), Entry{stamp, hash, std::nullopt});
  ++unsaved_;
}

void PhashCache::put(std::string_view rel_path, const FileStamp& stamp, const phash::VisualPrint& print) {
  load_once();
  entries_.insert_or_assign(std::string(rel_path), Entry{stamp, print.turned[0], print});
  ++unsaved_;
}

void PhashCache::save_if_needed() {
  if (unsaved_ >= SAVE_INTERVAL) save();
}

void PhashCache::save() {
  // After --rescan the old file is replaced even when no hash was new, but
  // only by a run that had images to ask about.
  if (unsaved_ == 0 && !(replace_pending_ && loaded_)) return;
  // Whether or not the write succeeds, the next attempt waits for new work:
  // a cache folder that refuses writes is not retried at every file.
  write();
  replace_pending_ = false;
  unsaved_ = 0;
}

bool PhashCache::write() {
  if (!file_ || read_only_) return false;
  std::string out;
  // Only an estimate, without the fingerprints; the string grows further if it must.
  out.reserve(64 + root_.size() + entries_.size() * (ENTRY_FIXED_BYTES + 40));
  out += MAGIC;
  put_u32(out, LAYOUT_VERSION);
  put_u32(out, hashing_version_);
  put_bytes(out, root_);
  put_u64(out, entries_.size());
  for (const auto& [path, e] : entries_) {
    put_bytes(out, path);
    put_u64(out, static_cast<std::uint64_t>(e.stamp.size));
    put_u64(out, static_cast<std::uint64_t>(e.stamp.mtime_ns));
    put_u64(out, e.stamp.device);
    put_u64(out, e.stamp.inode);
    put_u64(out, e.hash);
    out += static_cast<char>(e.print ? 1 : 0);
    if (e.print) {
      for (std::size_t o = 1; o < e.print->turned.size(); ++o) put_u64(out, e.print->turned[o]);
      for (std::uint64_t c : e.print->centre) put_u64(out, c);
    }
  }
  const std::optional<Digest> digest = sha256_of(out);
  // The digest counts towards the limit because reading measures the whole file against the same
  // number.
  if (!digest || out.size() + DIGEST_BYTES > MAX_FILE_BYTES) return false;
  out.append(reinterpret_cast<const char*>(digest->data()), DIGEST_BYTES);

  // Replaced as a whole: a reader sees the old file or the new one, never
  // half of one, and a link put in its place is replaced, not written through.
  const UniqueFd folder = phash_cache_os::open_cache_folder(file_->parent_path().parent_path(), SUBFOLDER, root_, true);
  if (!folder.ok()) return false;
  // The process id keeps two runs that save at the same time from writing to one temporary file.
  fs::path temp = *file_;
  temp += ".tmp" + std::to_string(platform::process_id());
  try {
    file_io::replace_file_in(folder.get(), *file_, temp, [&](int fd) { file_io::write_all(fd, out, temp); });
  } catch (const OsError&) {
    return false;  // the cache is only a saving: unsaved, the run goes on
  }
  return true;
}
