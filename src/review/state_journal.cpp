/*
 * Stores answers as checked lines in a file tied to one exact state file. The first line is a
 * header naming the root and the state file's identity, size and digest; each later line holds one
 * change. The writer creates the file with its header and appends after it, while reading goes
 * through the candidate names, parses each journal and compares its header with the state file in
 * hand. A match is replayed by the caller, and journals with another header can be swept away.
 */
#include "review/state_journal.h"

#include "fingerprint/sha256.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "util/json_io.h"

#include <cerrno>
#include <functional>

namespace fs = std::filesystem;
using json_io::Json;

namespace state_journal {

namespace {

constexpr std::string_view MAGIC = "review answers";
constexpr int VERSION = 1;
constexpr std::size_t CHECK_DIGITS = 16;
// A journal beyond this is not read; the writer starts a new one long
// before (see HarvelState::save_answer).
constexpr std::uint64_t MAX_JOURNAL_BYTES = std::uint64_t{64} << 20;

// These names are what the file holds, and `op_named` reads them back through this function, so
// writing and reading cannot drift apart.
constexpr std::string_view op_name(Op op) {
  switch (op) {
    case Op::not_a_dup:
      return "not_a_dup";
    case Op::deferred:
      return "deferred";
    case Op::remove:
      break;
  }
  return "remove";
}

std::optional<Op> op_named(std::string_view name) {
  for (Op op : {Op::not_a_dup, Op::deferred, Op::remove})
    if (op_name(op) == name) return op;
  return std::nullopt;
}

// Two hex digits per byte, so 16 digits come from the first 8 bytes of the digest.
std::optional<std::string> check_digits(std::string_view text) {
  const std::optional<sha256::Digest> d = sha256::digest_of(text);
  if (!d) return std::nullopt;
  return sha256::hex_text(d->data(), CHECK_DIGITS / 2);
}

// "{digits} {json}\n"; nothing when no digest can be had (the caller then
// cannot keep a journal).
std::string record_line(const Json& record) {
  // JSON escapes a line end inside a string, so a key containing one still makes a single line,
  // and `parse` can split at '\n'.
  const std::string text = json_io::dump_compact(record);
  const std::optional<std::string> digits = check_digits(text);
  if (!digits) throw os_error(ENOSYS, "SHA-256");
  return *digits + " " + text + "\n";
}

// The JSON of one whole line when its digits vouch for it.
std::optional<Json> sound_record(std::string_view line) {
  // The shortest line that passes has 18 characters: 16 digits, a space and one character of JSON.
  if (line.size() <= CHECK_DIGITS + 1 || line[CHECK_DIGITS] != ' ') return std::nullopt;
  const std::string_view text = line.substr(CHECK_DIGITS + 1);
  const std::optional<std::string> digits = check_digits(text);
  if (!digits || *digits != line.substr(0, CHECK_DIGITS)) return std::nullopt;
  return json_io::parse_lenient(text);
}

// Copies a member out only when it is there with the right type; otherwise `out` keeps its value.
// A negative number or a fraction is refused. VERSION goes in as an int, but its text reads back
// as an unsigned number.
template <typename T>
bool read_member(const Json& object, const char* name, T& out) {
  auto it = object.find(name);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_unsigned()) return false;
  }
  out = it->get<T>();
  return true;
}

// One missing or mistyped member, or another version, rejects the whole header. Members not asked
// for are ignored.
std::optional<Base> base_from(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  std::string magic;
  std::uint64_t version = 0;
  if (!read_member(record, "journal", magic) || magic != MAGIC) return std::nullopt;
  if (!read_member(record, "version", version) || version != VERSION) return std::nullopt;
  Base base;
  if (!read_member(record, "root", base.root_key)) return std::nullopt;
  auto state = record.find("state");
  if (state == record.end() || !state->is_object()) return std::nullopt;
  if (!read_member(*state, "device", base.device) || !read_member(*state, "file", base.file) ||
      !read_member(*state, "size", base.size) || !read_member(*state, "sha256", base.sha256))
    return std::nullopt;
  return base;
}

// Accepts exactly two strings, such as ["deferred", "k"], the first of them a known operation.
std::optional<Change> change_from(const Json& record) {
  if (!record.is_array() || record.size() != 2 || !record[0].is_string() || !record[1].is_string()) return std::nullopt;
  const std::optional<Op> op = op_named(record[0].get_ref<const std::string&>());
  if (!op) return std::nullopt;
  return Change{*op, record[1].get<std::string>()};
}

}  // namespace

// The size is that of the bytes given, not the one in the file's status, so size and digest
// describe the same content.
std::optional<Base> base_of(std::string root_key, const file_io::OpenStatus& file, std::string_view bytes) {
  const std::optional<sha256::Digest> d = sha256::digest_of(bytes);
  if (!d) return std::nullopt;
  return Base{std::move(root_key), file.device, file.inode, bytes.size(), sha256::hex_text(d->data(), d->size())};
}

std::string header_line(const Base& base) {
  Json record = Json::object();
  record["journal"] = MAGIC;
  record["version"] = VERSION;
  record["root"] = base.root_key;
  Json state = Json::object();
  state["device"] = base.device;
  state["file"] = base.file;
  state["size"] = base.size;
  state["sha256"] = base.sha256;
  record["state"] = std::move(state);
  return record_line(record);
}

std::string change_line(const Change& change) {
  return record_line(Json::array({std::string(op_name(change.op)), change.key}));
}

// Reading stops at the first line that fails its check, and what came before is kept: with three
// changes and the second damaged, the base and one change come back. Later lines are dropped
// because changes build on each other in order. Without a sound header there is no base and no
// change.
Contents parse(std::string_view text) {
  Contents out;
  bool first = true;
  // A last line without its line end was cut short: never read.
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    const std::optional<Json> record = sound_record(text.substr(0, end));
    if (!record) break;
    if (first) {
      // The first record has to be the header; the ones after it are read as changes.
      out.base = base_from(*record);
      if (!out.base) break;
      first = false;
      continue;
    }
    std::optional<Change> change = change_from(*record);
    if (!change) break;
    out.changes.push_back(std::move(*change));
  }
  return out;
}

namespace {

// Calls `visit` with each journal-named regular file that can be read, in
// name order, up to the first free name (or through every name with
// `past_free_names`, for a sweep that must also reach what lies beyond a
// removed one), until `visit` returns true.
void for_each_journal(
    int root_dir, const fs::path& journal_path, bool past_free_names,
    const std::function<bool(const std::string& name, const file_io::OpenStatus&, Contents&&)>& visit) {
  const std::string base = platform::path_text(journal_path.filename());
  for (int attempt = 0; attempt < file_io::MAX_TEMP_NAME_ATTEMPTS; ++attempt) {
    const std::string name = file_io::temp_name_candidate(base, attempt);
    const UniqueFd fd = file_io::open_existing_in(root_dir, name, file_io::Access::read);
    if (!fd.ok()) {
      // `errno` still belongs to the failed open, so no other call may come between. A name that
      // exists but cannot be opened is passed over, not taken for the end.
      if (is_absent_error(errno) && !past_free_names) return;
      continue;
    }
    const std::optional<file_io::OpenStatus> status = file_io::status_of(fd.get());
    if (!status || !status->regular) continue;
    std::string text;
    if (file_io::read_bounded(fd.get(), status->size, MAX_JOURNAL_BYTES, text) != file_io::ReadFailure::none) continue;
    if (visit(name, *status, parse(text))) return;
  }
}

}  // namespace

std::optional<Found> find(int root_dir, const fs::path& journal_path, const Base& state) {
  std::optional<Found> found;
  for_each_journal(root_dir, journal_path, false,
                   [&](const std::string& name, const file_io::OpenStatus& status, Contents&& contents) {
                     // The comparison includes the root's key and the file's identity, so a state
                     // file with the same bytes but another inode does not match.
                     if (!contents.base || *contents.base != state) return false;
                     found = Found{name, status, std::move(contents.changes)};
                     return true;
                   });
  return found;
}

void remove_stale(int root_dir, const fs::path& journal_path, const std::optional<Base>& current) {
  for_each_journal(root_dir, journal_path, true,
                   [&](const std::string& name, const file_io::OpenStatus& status, Contents&& contents) {
                     // A file without a readable header is left alone, since nothing in it shows
                     // that it is a journal. When `current` is empty, any header differs from it.
                     if (contents.base && contents.base != current) file_io::remove_own_in(root_dir, name, status);
                     return false;
                   });
}

// The name obtained may not be the one asked for, so it is kept for the removal and for the path
// passed with each write. The size starts at the header's length, which puts the first append
// right behind it.
Writer Writer::create(int root_dir, const fs::path& journal_path, const Base& base) {
  const std::string header = header_line(base);
  file_io::NewFile made = file_io::create_file_in(root_dir, journal_path, [&](int fd) {
    std::int64_t offset = 0;
    file_io::write_all_at(fd, header, offset, journal_path);
  });
  Writer w;
  w.fd_ = std::move(made.fd);
  w.name_ = std::move(made.name);
  w.status_ = made.status;
  w.shown_ = journal_path.parent_path() / w.name_;
  w.size_ = header.size();
  return w;
}

void Writer::append(const std::vector<Change>& changes, file_io::Flush flush) {
  std::string lines;
  // The lines are built before anything is written, so a digest that cannot be had leaves the file
  // untouched.
  for (const Change& c : changes) lines += change_line(c);
  std::int64_t offset = static_cast<std::int64_t>(size_);
  const auto now = std::chrono::steady_clock::now();
  // The delay runs from the first unflushed record and is looked at only on an append: with
  // records at 0, 60 and 110 ms, the third is flushed and takes the others with it.
  if (unflushed_ && now - unflushed_since_ >= MAX_FLUSH_DELAY) flush = file_io::Flush::now;
  try {
    file_io::write_all_at(fd_.get(), lines, offset, shown_);
    // An append without changes still flushes when earlier records are waiting.
    if (flush == file_io::Flush::now && (unflushed_ || !lines.empty())) file_io::flush_data(fd_.get(), shown_);
  } catch (const OsError&) {
    // `size_` has not moved yet, so this takes off whatever part of the new lines was written, and
    // the journal ends at its last whole record.
    file_io::cut_back(fd_.get(), size_);
    throw;
  }
  size_ += lines.size();
  const bool was_unflushed = unflushed_;
  // Stays set when an empty append follows waiting records, and is cleared by a flush. The time is
  // noted only when it turns from unset to set, so later records do not push the flush back.
  unflushed_ = flush == file_io::Flush::later && (unflushed_ || !lines.empty());
  if (unflushed_ && !was_unflushed) unflushed_since_ = now;
}

void Writer::remove(int root_dir) {
  // The descriptor is closed first, so this writer cannot append afterwards.
  fd_.reset();
  file_io::remove_own_in(root_dir, name_, status_);
}

}  // namespace state_journal
