#include "fingerprint/hash_cache_format.h"

#include "os/file_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

using json_io::Json;

namespace hash_cache_format {

namespace {

// Our entries nest two deep; anything far deeper is garbage, and refusing it
// keeps the (recursive) writer safe when such an entry is written back.
constexpr int MAX_DEPTH = 64;
// The last member is written only where the file's stamp was known.
constexpr std::string_view MEMBER_NAMES[] = {"size", "mtime", "sha256", "stamp"};
constexpr int MEMBER_COUNT = 4;
constexpr int PLAIN_MEMBER_COUNT = 3;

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

// Where one entry ends and the next begins in our encoding: the closing
// quote of a hash, the entry's brace, the separator, the next key's
// opening quote. Within a string a quote is always escaped, so this is
// found inside a key only when the key itself ends in `"}, ` (the entries
// before it then fail to read as ours, and the general reader takes over).
constexpr std::string_view ENTRY_BOUNDARY = "\"}, \"";

// Fills the sink straight from the parser's events. An entry of our own
// shape never becomes a Json value; anything else is built into one and
// kept as it was read. Returning false stops the parse, and the caller
// then empties the cache.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  Reader(Sink& sink, bool restore_bytes) : sink_(sink), restore_bytes_(restore_bytes) {}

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
        sink_.add(entry_key_, entry_of(size_, mtime_, sha256_, matched_ == MEMBER_COUNT ? change_ : FileChange{}));
        return true;
      }
      leave_fast_path();
    }
    stack_.pop_back();
    if (stack_.empty()) add_other(std::move(other_));
    return true;
  }

  void add_other(Json v) { sink_.add(entry_key_, entry_of_other_shape(std::move(v))); }

  Sink& sink_;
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

}  // namespace

Entry entry_of(std::int64_t size, double mtime, std::string_view hash, const FileChange& change) {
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

Entry entry_of_other_shape(Json value) {
  Entry e;
  e.raw = std::make_unique<Json>(std::move(value));
  return e;
}

void append_entry(std::string& out, const Entry& e) {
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

std::size_t encoded_size(const Entry& e) {
  std::string text;
  append_entry(text, e);
  return text.size();
}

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

// Reads the file as this program writes it (see the note atop hash_cache.cpp), a
// piece at a time, each piece ending where an entry does. Not `ours` at
// the first byte our writer would not have written, or when add refuses
// an entry; the general reader then starts over.
PieceRead read_pieces(int fd, std::uint64_t max_bytes, std::size_t piece_bytes, std::uint64_t& total, Sink& sink) {
  const auto key_seen = [&sink](std::string_view key) { sink.key_seen(key); };
  const auto add = [&sink](std::string_view key, std::int64_t size, double mtime, std::string_view sha256,
                           const FileChange& change) {
    sink.add(key, entry_of(size, mtime, sha256, change));
    return true;
  };
  std::string pending;
  std::size_t start = 1;  // past the opening brace
  bool any_entry = false;
  for (;;) {
    const std::size_t had = pending.size();
    pending.resize(had + piece_bytes);
    const long long got = file_io::read_at(fd, pending.data() + had, piece_bytes, total);
    if (got < 0) return PieceRead::unreadable;
    pending.resize(had + static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) return PieceRead::too_large;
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

bool read_any_json(std::string_view text, Sink& sink) {
  // nlohmann refuses the \udcXX escapes that stand for raw bytes; only
  // text holding a \u escape can need the rewrite.
  std::string protected_text;
  std::string_view input = text;
  if (text.find("\\u") != std::string::npos) {
    protected_text = json_io::protect_lone_surrogates(text);
    input = protected_text;
  }
  Reader reader(sink, input.size() != text.size());
  bool ok = false;
  try {
    ok = Json::sax_parse(input.data(), input.data() + input.size(), &reader);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  return ok;
}

bool is_our_encoding(std::string_view text, std::size_t count, const std::function<const Entry&(std::size_t)>& at) {
  std::string_view rest = text;
  auto take = [&rest](std::string_view part) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  if (!take("{")) return false;
  std::string buf;
  for (std::size_t i = 0; i < count; ++i) {
    buf.clear();
    if (i > 0) buf += ", ";
    append_entry(buf, at(i));
    if (!take(buf)) return false;
  }
  return take("}") && rest.empty();
}

}  // namespace hash_cache_format
