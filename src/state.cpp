/*
 * Keeps two lists of group keys for each root folder in a JSON document, and uses them to drop or
 * reorder groups. Loading reads the document leniently, derives the key of the root's record from
 * its resolved path and repairs that record. Marks then change only the document in memory,
 * through _root_data, while lookups read it without altering it. Saving writes the whole document,
 * other roots included, to a temporary file that is renamed over the old one.
 */
#include "state.h"
#include "unique_fd.h"

#include "matcher.h"
#include "os_error.h"
#include "scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;
using json_io::Json;

namespace {

constexpr std::string_view NOT_A_DUP = "not_a_dup";
constexpr std::string_view DEFERRED = "deferred";

// The type test must come first: the lists come from a file and may hold other JSON values, on
// which get_ref throws.
bool is_key(const Json& element, std::string_view key) {
  return element.is_string() && element.get_ref<const std::string&>() == key;
}

// Takes out the first element equal to the key, if there is one.
void remove_first(Json& list, std::string_view key) {
  auto it = std::find_if(list.begin(), list.end(), [key](const Json& e) { return is_key(e, key); });
  if (it != list.end()) list.erase(it);
}

void append_unless_present(Json& list, std::string_view key) {
  if (std::none_of(list.begin(), list.end(), [key](const Json& e) { return is_key(e, key); }))
    list.push_back(std::string(key));
}

// The whole file, or no value when it cannot be read or is not a regular file.
std::optional<std::string> read_regular_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));  // never wait on a FIFO
  struct stat st {};
  // Checking the open descriptor rather than the path ensures that the file tested is the one
  // read.
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An empty file gives an empty string, not a missing value.
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes `text` as the whole new file at `path` and flushes it to disk. A
// link at that name is not followed: it is refused (and later removed).
void write_and_flush(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.ok()) throw last_os_error(path);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before save renames the file, or a crash could leave the final
  // name on incomplete contents.
  if (::fsync(fd.get()) != 0) throw last_os_error(path);
  fd.close_or_throw(path);
}

// Makes a rename in `folder` durable. Best effort: some file systems
// cannot flush a folder, and the rename has happened either way.
void flush_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

}  // namespace

HarvelState HarvelState::load(const fs::path& root) {
  HarvelState state(root, _read_document(root / STATE_FILENAME));
  // Called for its repairs alone; the returned reference is not needed.
  state._root_data();
  return state;
}

HarvelState::HarvelState(fs::path root_, Json data)
    : root(std::move(root_)),
      state_path(root / STATE_FILENAME),
      _root_key(_resolved_root_key(root)),
      _data(std::move(data)) {}

// Spellings of one folder must give one key, so links and dot segments are resolved as far as the
// path exists. If that fails, the path is only tidied as text.
std::string HarvelState::_resolved_root_key(const fs::path& root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string key = resolved.native();
  // "/photos/" and "/photos" are one root.
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

Json HarvelState::_read_document(const fs::path& path) {
  std::optional<std::string> text = read_regular_file(path);
  if (!text) return Json::object();
  std::optional<Json> doc = json_io::parse_lenient(*text);
  if (!doc || !doc->is_object()) return Json::object();
  // The move is needed because *doc is not a local variable, so returning it plainly would copy
  // the document.
  return std::move(*doc);
}

Json HarvelState::_fresh_record() {
  Json record = Json::object();
  record["schema_version"] = SCHEMA_VERSION;
  record[NOT_A_DUP] = Json::array();
  record[DEFERRED] = Json::array();
  return record;
}

// Replaces only parts of the wrong type, so a record with one bad list keeps its other list and
// any extra members. The reference points into _data.
Json& HarvelState::_root_data() {
  if (!_data.is_object()) _data = Json::object();
  Json& record = _data[_root_key];  // a missing record is added at the end
  if (!record.is_object()) record = _fresh_record();
  for (std::string_view name : {NOT_A_DUP, DEFERRED}) {
    Json& list = record[name];
    if (!list.is_array()) list = Json::array();
  }
  return record;
}

Json& HarvelState::_list(std::string_view name) { return _root_data()[name]; }

// Looks up with find, since operator[] would insert missing entries. Anything absent or of the
// wrong type counts as not listed.
bool HarvelState::_contains(std::string_view list, std::string_view key) const {
  if (!_data.is_object()) return false;
  auto record = _data.find(_root_key);
  if (record == _data.end() || !record->is_object()) return false;
  auto elements = record->find(list);
  if (elements == record->end() || !elements->is_array()) return false;
  return std::any_of(elements->begin(), elements->end(), [key](const Json& e) { return is_key(e, key); });
}

bool HarvelState::is_not_a_dup(std::string_view key) const { return _contains(NOT_A_DUP, key); }

bool HarvelState::is_deferred(std::string_view key) const { return _contains(DEFERRED, key); }

// Moves the key from one list to the other, so a dismissed group is no longer deferred.
void HarvelState::mark_not_a_dup(std::string_view key) {
  append_unless_present(_list(NOT_A_DUP), key);
  remove_first(_list(DEFERRED), key);
}

void HarvelState::mark_deferred(std::string_view key) {
  remove_first(_list(NOT_A_DUP), key);
  append_unless_present(_list(DEFERRED), key);
}

void HarvelState::remove(std::string_view key) {
  remove_first(_list(NOT_A_DUP), key);
  remove_first(_list(DEFERRED), key);
}

// Deferred groups come first, and each part keeps its input order. With A, B, C, D where B is
// dismissed and C deferred, the result is C, A, D. Dismissal is tested first, so it wins for a key
// in both lists.
std::vector<DupGroup> HarvelState::filter_groups(const std::vector<DupGroup>& groups) const {
  std::vector<DupGroup> deferred, normal;
  for (const DupGroup& group : groups) {
    const std::string key = group.group_key();
    if (is_not_a_dup(key)) continue;
    (is_deferred(key) ? deferred : normal).push_back(group);
  }
  deferred.insert(deferred.end(), normal.begin(), normal.end());
  return deferred;
}

// Stays in the state file's own folder, because rename cannot cross file systems.
fs::path HarvelState::_temp_path() const { return fs::path(state_path).replace_extension(".json.tmp"); }

std::optional<OsError> HarvelState::save() {
  const fs::path temp = _temp_path();
  try {
    write_and_flush(temp, json_io::dump_indented(_data));
    // The rename swaps the file in one step, so a failure before it leaves the old state intact.
    if (::rename(temp.c_str(), state_path.c_str()) != 0) throw last_os_error(state_path);
  } catch (const OsError& e) {
    ::unlink(temp.c_str());  // never a folder in the way: unlink leaves folders alone
    return e;
  }
  flush_folder(state_path.parent_path());
  return std::nullopt;
}
