// The digest cache's file: how an entry is written, and the two readers of
// it (the fast one for exactly what we write, the general one for any
// JSON). Why the file is read and written this way: hash_cache.cpp.
#pragma once

#include "fingerprint/sha256.h"
#include "os/file_change.h"
#include "util/json_io.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hash_cache_format {

// One entry: our own shape (size, time, digest, stamp), or, in `raw`, one
// of another shape kept exactly as it was read (also for a hash text that
// is not 64 lower-case hex digits: never ours, but kept all the same).
struct Entry {
  std::string_view key;
  std::int64_t size = 0;
  double mtime = 0.0;
  sha256::Digest digest{};  // the bytes of the 64 hex digits
  FileChange change;        // written as "stamp" when known
  std::unique_ptr<json_io::Json> raw;
};

Entry entry_of(std::int64_t size, double mtime, std::string_view hash, const FileChange& change);
Entry entry_of_other_shape(json_io::Json value);

// `"key": {...}` as a save writes it, appended to `out`.
void append_entry(std::string& out, const Entry& entry);
std::size_t encoded_size(const Entry& entry);

// The hash of an entry kept in another shape, when it still carries what a
// lookup needs (the stamp too, when the caller knows the file's).
std::optional<std::string> sha_of_other_shape(const json_io::Json& entry, std::int64_t size, double mtime,
                                              const FileChange& change);

// Where the readers put what they read, in file order.
class Sink {
 public:
  // A key has been read (its entry not yet): its index slot can be
  // fetched meanwhile.
  virtual void key_seen(std::string_view key) = 0;
  virtual void add(std::string_view key, Entry entry) = 0;

 protected:
  ~Sink() = default;
};

// cut: our form up to a save cut short; the entries before the cut read.
enum class PieceRead { ours, cut, other, too_large, unreadable };

// Reads the open file as this program writes it, from its start,
// `piece_bytes` at a time, each piece ending where an entry does; `total`
// gets the bytes read. Not `ours` at the first byte our writer would not
// have written (the general reader then starts over), `too_large` past
// `max_bytes`.
PieceRead read_pieces(int fd, std::uint64_t max_bytes, std::size_t piece_bytes, std::uint64_t& total, Sink& sink);

// The general reader, for any JSON text; false when the text is not a
// cache (not JSON, a top level that is not an object, nesting far deeper
// than an entry needs, a number beyond a double).
bool read_any_json(std::string_view text, Sink& sink);

// True when `text` is byte for byte what a save of the `count` entries
// given by `at` would write.
bool is_our_encoding(std::string_view text, std::size_t count, const std::function<const Entry&(std::size_t)>& at);

}  // namespace hash_cache_format
