/*
 * Keeps the user's answers in one JSON document and saves them either whole or as short journal
 * records. Loading reads the document, opens the root folder, replays a journal that matches the
 * file just read, and makes this root's record sound. Each new answer changes the document in
 * memory and joins a pending list, which a successful journal append or whole save empties. A
 * whole save also notes which state file it wrote, and the next journal is tied to that file.
 */
#include "review/state.h"
#include "os/beneath.h"
#include "os/file_io.h"

#include "group/matcher.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "scan/scanner.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;
using json_io::Json;

namespace {

constexpr std::string_view NOT_A_DUP = "not_a_dup";
constexpr std::string_view DEFERRED = "deferred";

// The type is tested first because `get_ref` throws on an element that is not text.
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

}  // namespace

// The order matters: `recover` needs the root's key and the open folder, both set by the
// constructor, and the base that came with the document.
HarvelState HarvelState::load(const fs::path& root) {
  Read read = read_document(root / STATE_FILENAME);
  HarvelState state(root, std::move(read.document));
  state.recover(std::move(read.base));
  state.root_data();
  return state;
}

// The answers a run saved in a journal after its last whole save.
void HarvelState::recover(std::optional<state_journal::Base> base) {
  // Without a base there is nothing to match a journal against, so none is replayed.
  if (!base || !root_dir_.ok()) return;
  base->root_key = root_key_;
  const std::optional<state_journal::Found> found = state_journal::find(root_dir_.get(), journal_path(), *base);
  if (!found) return;
  // Replayed with `apply`, not `change`: these answers are already on file, so they do not join
  // the pending ones. The run's first save writes them out with the whole document.
  for (const state_journal::Change& c : found->changes) apply(c);
}

// Members are initialised in the order they are declared, so `root` is already set when the path
// and the key are built from it; `root_path` has been moved from by then.
HarvelState::HarvelState(fs::path root_path, Json data)
    : root(std::move(root_path)),
      state_path(root / STATE_FILENAME),
      root_key_(resolved_root_key(root)),
      data_(std::move(data)) {
  try {
    root_dir_ = beneath::open_dir_path(root);
  } catch (const OsError&) {
    // No folder to save into: each save reports the failure.
  }
}

// `weakly_canonical` accepts a path whose last parts do not exist, so a missing root still gets a
// key. When it fails, the path is tidied as text, with links left unresolved.
std::string HarvelState::resolved_root_key(const fs::path& root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // "/photos/" and "/photos" are one root.
  return platform::trimmed_path_text(resolved);
}

HarvelState::Read HarvelState::read_document(const fs::path& path) {
  Read out{Json::object(), std::nullopt};
  const file_io::OpenedFile file = file_io::open_regular(path, file_io::Links::refuse);
  if (!file.ok()) return out;
  std::string text;
  if (file_io::read_bounded(file.fd.get(), file.size, MAX_STATE_FILE_BYTES, text) != file_io::ReadFailure::none)
    return out;
  // Taken from the bytes as read, before they are parsed, and from the same open file, so the base
  // describes exactly what was loaded. The root's key is left empty for `recover` to fill in.
  if (const std::optional<file_io::OpenStatus> status = file_io::status_of(file.fd.get()))
    out.base = state_journal::base_of({}, *status, text);
  std::optional<Json> doc = json_io::parse_lenient(text);
  if (doc && doc->is_object()) out.document = std::move(*doc);
  return out;
}

Json HarvelState::fresh_record() {
  Json record = Json::object();
  record["schema_version"] = SCHEMA_VERSION;
  record[NOT_A_DUP] = Json::array();
  record[DEFERRED] = Json::array();
  return record;
}

// Repairs whatever is missing or of the wrong type before handing out the record. Changes reach
// their list through here, so they can rely on finding an array.
Json& HarvelState::root_data() {
  if (!data_.is_object()) data_ = Json::object();
  Json& record = data_[root_key_];  // a missing record is added at the end
  if (!record.is_object()) record = fresh_record();
  for (std::string_view name : {NOT_A_DUP, DEFERRED}) {
    Json& list = record[name];
    if (!list.is_array()) list = Json::array();
  }
  return record;
}

Json& HarvelState::list_named(std::string_view name) { return root_data()[name]; }

// Reads without repairing: a missing or unsuitable record or list simply holds no key.
bool HarvelState::list_contains(std::string_view list, std::string_view key) const {
  if (!data_.is_object()) return false;
  auto record = data_.find(root_key_);
  if (record == data_.end() || !record->is_object()) return false;
  auto elements = record->find(list);
  if (elements == record->end() || !elements->is_array()) return false;
  return std::any_of(elements->begin(), elements->end(), [key](const Json& e) { return is_key(e, key); });
}

bool HarvelState::is_not_a_dup(std::string_view key) const { return list_contains(NOT_A_DUP, key); }

bool HarvelState::is_deferred(std::string_view key) const { return list_contains(DEFERRED, key); }

void HarvelState::mark_not_a_dup(std::string_view key) { change(state_journal::Op::not_a_dup, key); }

void HarvelState::mark_deferred(std::string_view key) { change(state_journal::Op::deferred, key); }

void HarvelState::remove(std::string_view key) { change(state_journal::Op::remove, key); }

// The change stays pending until a save succeeds, so a failed one is tried again with the next
// answer.
void HarvelState::change(state_journal::Op op, std::string_view key) {
  state_journal::Change c{op, std::string(key)};
  apply(c);
  pending_.push_back(std::move(c));
}

// Order counts in a replay: a key marked not_a_dup and then deferred ends up deferred, since each
// mark also takes the key out of the other list.
void HarvelState::apply(const state_journal::Change& c) {
  switch (c.op) {
    case state_journal::Op::not_a_dup:
      append_unless_present(list_named(NOT_A_DUP), c.key);
      remove_first(list_named(DEFERRED), c.key);
      return;
    case state_journal::Op::deferred:
      remove_first(list_named(NOT_A_DUP), c.key);
      append_unless_present(list_named(DEFERRED), c.key);
      return;
    case state_journal::Op::remove:
      remove_first(list_named(NOT_A_DUP), c.key);
      remove_first(list_named(DEFERRED), c.key);
      return;
  }
}

// Dismissal is tested first, so a key found in both lists is left out.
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

// The extension ".json" gives way to ".json.tmp", so ".harvel_state.json" becomes
// ".harvel_state.json.tmp" in the same folder, where a rename can replace the state file.
fs::path HarvelState::temp_path() const { return fs::path(state_path).replace_extension(".json.tmp"); }

fs::path HarvelState::journal_path() const { return root / platform::path_from_text(STATE_JOURNAL_FILENAME); }

std::optional<OsError> HarvelState::save() {
  try {
    // Thrown into the handler below, so a missing root is returned like other failures.
    if (!root_dir_.ok()) throw os_error(ENOENT, root);
    const std::string content = json_io::dump_indented(data_);
    std::optional<file_io::OpenStatus> made;
    file_io::replace_file_in(root_dir_.get(), state_path, temp_path(), [&](int fd) {
      std::int64_t offset = 0;
      file_io::write_all_at(fd, content, offset, temp_path());
      // Asked of the temporary file: a rename keeps the file's identity, so this also describes
      // the state file afterwards.
      made = file_io::status_of(fd);
    });
    written_ = made ? state_journal::base_of(root_key_, *made, content) : std::nullopt;
    written_size_ = content.size();
  } catch (const OsError& e) {
    return e;
  }
  // Reached only once the new file is in place; until then the journals may hold the sole saved
  // copy of some answers.
  pending_.clear();
  drop_journals();
  return std::nullopt;
}

std::optional<OsError> HarvelState::save_answer(file_io::Flush flush) {
  // Beyond this the journal is folded into the state file: the bytes
  // written stay within a few times what the answers and the file hold.
  constexpr std::uint64_t JOURNAL_FOLD_BYTES = std::uint64_t{4} << 20;
  // With a 1 MiB state file the journal is folded at 4 MiB, with a 10 MiB one at 10 MiB. The size
  // is tested before the append, so the last one may go past the limit.
  if (journal_ && !journal_failed_ && journal_->size() < std::max(JOURNAL_FOLD_BYTES, written_size_)) {
    try {
      journal_->append(pending_, flush);
      pending_.clear();
      return std::nullopt;
    } catch (const OsError&) {
      journal_failed_ = true;  // what it holds stays until a whole save
    }
  }
  // Also the way on after a failed append: the document in memory already holds the pending
  // changes. If this fails too, the journal stays marked as failed and the next answer tries a
  // whole save again.
  if (std::optional<OsError> failure = save()) return failure;
  start_journal();
  return std::nullopt;
}

// Without a journal every answer is a whole save, as before.
void HarvelState::start_journal() {
  // `save` has already dropped the old journal. If none can be made here, `journal_` stays empty
  // and the next answer comes back to a whole save.
  if (!written_ || !root_dir_.ok()) return;
  try {
    journal_ = state_journal::Writer::create(root_dir_.get(), journal_path(), *written_);
  } catch (const OsError&) {
  }
}

// After a whole save every journal read or written is stale: this run's
// own, and, at the run's first, the one read at load and any that a killed
// run left (none appear later, but this run's own).
void HarvelState::drop_journals() {
  if (journal_) journal_->remove(root_dir_.get());
  journal_.reset();
  journal_failed_ = false;
  if (stale_journals_removed_) return;
  // Journals that do not continue the file just written go; with no base known, each one with a
  // readable header goes.
  state_journal::remove_stale(root_dir_.get(), journal_path(), written_);
  stale_journals_removed_ = true;
}
