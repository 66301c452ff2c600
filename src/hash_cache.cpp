#include "hash_cache.h"

#include "os_error.h"
#include "scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr std::string_view MEMBER_NAMES[] = {"size", "mtime", "sha256"};
constexpr int MEMBER_COUNT = 3;

// An open file descriptor, closed when it goes away.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // A failed close can be the first report of a failed write.
  void close(const std::filesystem::path& path) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw last_os_error(path);
  }

 private:
  int fd_;
};

int open_flags(int flags) { return flags | O_CLOEXEC | O_NONBLOCK; }  // never wait on a FIFO

void write_all_at(int fd, std::string_view data, off_t& offset, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

bool read_all(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool ends_with_closing_brace(int fd, std::uint64_t size) {
  char last = 0;
  return size >= 2 && ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last == '}';
}

// The hash of an entry kept in another shape, when it still carries what a
// lookup needs.
std::optional<std::string> sha_of_other_shape(const Json& entry, std::int64_t size, double mtime) {
  if (!entry.is_object()) return std::nullopt;
  auto s = entry.find("size"), m = entry.find("mtime"), h = entry.find("sha256");
  if (s == entry.end() || m == entry.end() || h == entry.end()) return std::nullopt;
  if (!s->is_number_integer() || !m->is_number() || !h->is_string()) return std::nullopt;
  bool size_equal = s->is_number_unsigned() ? size >= 0 && s->get<std::uint64_t>() == static_cast<std::uint64_t>(size)
                                            : s->get<std::int64_t>() == size;
  if (!size_equal || !(std::abs(m->get<double>() - mtime) < 0.001)) return std::nullopt;
  return h->get<std::string>();
}

}  // namespace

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
    entry_.size = v;
    return member_done();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (pending_member() != 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return other_value(Json(v));
    entry_.size = static_cast<std::int64_t>(v);
    return member_done();
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return false;  // beyond a double: not JSON we can write back
    if (pending_member() != 1) return other_value(Json(v));
    entry_.mtime = v;
    return member_done();
  }
  bool string(string_t& v) override {
    if (restore_bytes_) json_io::restore_raw_bytes(v);
    if (pending_member() != 2) return other_value(Json(std::move(v)));
    entry_.sha256 = std::move(v);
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
      entry_ = Entry{};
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
    if (matched_ > 0) other_[MEMBER_NAMES[0]] = entry_.size;
    if (matched_ > 1) other_[MEMBER_NAMES[1]] = entry_.mtime;
    if (matched_ > 2) other_[MEMBER_NAMES[2]] = std::move(entry_.sha256);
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
      if (matched_ == MEMBER_COUNT) {
        cache_._add_loaded(std::move(entry_key_), std::move(entry_));
        return true;
      }
      leave_fast_path();
    }
    stack_.pop_back();
    if (stack_.empty()) add_other(std::move(other_));
    return true;
  }

  void add_other(Json v) {
    Entry e;
    e.raw = std::make_unique<Json>(std::move(v));
    cache_._add_loaded(std::move(entry_key_), std::move(e));
  }

  HashCache& cache_;
  bool restore_bytes_;
  int depth_ = 0;
  std::string entry_key_;
  // The fast path: an object whose members so far are our own, in order.
  bool fast_ = false;
  int matched_ = 0;
  bool member_pending_ = false;
  Entry entry_;
  // Anything else, built as a Json value.
  Json other_;
  std::vector<Json*> stack_;
  std::string other_key_;
};

HashCache::HashCache(const std::filesystem::path& root) : _path(root / HASH_CACHE_FILENAME) { _load(); }

std::optional<std::string> HashCache::get(std::string_view rel_path, std::int64_t size, double mtime) const {
  auto it = _index.find(rel_path);
  if (it == _index.end()) return std::nullopt;
  const Entry& e = _entries[it->second];
  if (e.raw) return sha_of_other_shape(*e.raw, size, mtime);
  if (e.size != size || !(std::abs(e.mtime - mtime) < 0.001)) return std::nullopt;
  return e.sha256;
}

void HashCache::put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256) {
  auto it = _index.find(rel_path);
  if (it == _index.end()) {
    auto node = _index.emplace(std::string(rel_path), _entries.size()).first;
    _entries.push_back(Entry{&node->first, size, mtime, std::string(sha256), nullptr});
  } else {
    Entry& e = _entries[it->second];
    bool same = !e.raw && e.size == size && std::bit_cast<std::uint64_t>(e.mtime) == std::bit_cast<std::uint64_t>(mtime) &&
                e.sha256 == sha256;
    // An entry already on disk changed: appending cannot express that.
    if (!same && it->second < _saved_count) _disk.reset();
    e.size = size;
    e.mtime = mtime;
    e.sha256 = sha256;
    e.raw.reset();
  }
  ++_dirty_since_save;
}

void HashCache::save_if_needed() {
  if (_dirty_since_save >= SAVE_INTERVAL) save();
}

void HashCache::save() {
  try {
    if (!_try_append()) _rewrite();
    _dirty_since_save = 0;
  } catch (const OsError&) {
    _disk.reset();  // whatever the file holds now, it is not known
  }
}

void HashCache::_append_entry(std::string& out, const Entry& e) {
  json_io::append_string(out, *e.key);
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
  json_io::append_string(out, e.sha256);
  out += '}';
}

std::optional<HashCache::FileStamp> HashCache::_stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Writes the entries added since the last save over the closing brace, when
// the file is provably the one we left. False when it is not (or cannot be
// opened), so that the caller rewrites it whole.
bool HashCache::_try_append() {
  if (!_disk) return false;
  const bool nothing_new = _saved_count == _entries.size();
  Fd fd(::open(_path.c_str(), open_flags(nothing_new ? O_RDONLY : O_RDWR)));
  if (!fd.ok()) return false;
  std::optional<FileStamp> stamp = _stamp_of(fd.get());
  if (!stamp || *stamp != *_disk || !ends_with_closing_brace(fd.get(), stamp->size)) return false;
  if (nothing_new) return true;

  off_t offset = static_cast<off_t>(stamp->size - 1);
  std::string out;
  for (std::size_t i = _saved_count; i < _entries.size(); ++i) {
    if (i > 0) out += ", ";
    _append_entry(out, _entries[i]);
    if (out.size() >= WRITE_CHUNK) {
      write_all_at(fd.get(), out, offset, _path);
      out.clear();
    }
  }
  out += '}';
  write_all_at(fd.get(), out, offset, _path);
  stamp = _stamp_of(fd.get());
  fd.close(_path);
  if (!stamp) throw os_error(EIO, _path);
  _disk = stamp;
  _saved_count = _entries.size();
  return true;
}

void HashCache::_rewrite() {
  Fd fd(::open(_path.c_str(), open_flags(O_WRONLY | O_CREAT | O_TRUNC), 0666));
  if (!fd.ok()) throw last_os_error(_path);
  if (!_stamp_of(fd.get())) throw os_error(EINVAL, _path);  // not a regular file: never write into it

  off_t offset = 0;
  std::string out = "{";
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    if (i > 0) out += ", ";
    _append_entry(out, _entries[i]);
    if (out.size() >= WRITE_CHUNK) {
      write_all_at(fd.get(), out, offset, _path);
      out.clear();
    }
  }
  out += '}';
  write_all_at(fd.get(), out, offset, _path);
  std::optional<FileStamp> stamp = _stamp_of(fd.get());
  fd.close(_path);
  if (!stamp) throw os_error(EIO, _path);
  _disk = stamp;
  _saved_count = _entries.size();
}

void HashCache::_add_loaded(std::string key, Entry entry) {
  auto [it, inserted] = _index.try_emplace(std::move(key), _entries.size());
  entry.key = &it->first;
  if (inserted)
    _entries.push_back(std::move(entry));
  else
    _entries[it->second] = std::move(entry);  // a repeated key: the last value wins, in the first place
}

void HashCache::_load() {
  Fd fd(::open(_path.c_str(), open_flags(O_RDONLY)));
  if (!fd.ok()) return;
  std::optional<FileStamp> stamp = _stamp_of(fd.get());
  std::string text;
  if (!stamp || !read_all(fd.get(), text)) return;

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
  if (!ok) {
    _entries.clear();
    _index.clear();
    return;
  }
  if (stamp->size == text.size() && _is_our_encoding(text)) {
    _disk = stamp;
    _saved_count = _entries.size();
  }
}

// True when `text` is byte for byte what a save of the cache would write.
bool HashCache::_is_our_encoding(std::string_view text) const {
  std::string_view rest = text;
  auto take = [&rest](std::string_view part) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  if (!take("{")) return false;
  std::string buf;
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    buf.clear();
    if (i > 0) buf += ", ";
    _append_entry(buf, _entries[i]);
    if (!take(buf)) return false;
  }
  return take("}") && rest.empty();
}
