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

HarvelState HarvelState::load(const fs::path& root) {
  HarvelState state(root, read_document(root / STATE_FILENAME));
  state.root_data();
  return state;
}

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

std::string HarvelState::resolved_root_key(const fs::path& root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // "/photos/" and "/photos" are one root.
  return platform::trimmed_path_text(resolved);
}

Json HarvelState::read_document(const fs::path& path) {
  file_io::FileText text = file_io::read_regular_file(path, MAX_STATE_FILE_BYTES, file_io::Links::refuse);
  if (!text.content) return Json::object();
  std::optional<Json> doc = json_io::parse_lenient(*text.content);
  if (!doc || !doc->is_object()) return Json::object();
  return std::move(*doc);
}

Json HarvelState::fresh_record() {
  Json record = Json::object();
  record["schema_version"] = SCHEMA_VERSION;
  record[NOT_A_DUP] = Json::array();
  record[DEFERRED] = Json::array();
  return record;
}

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

void HarvelState::mark_not_a_dup(std::string_view key) {
  append_unless_present(list_named(NOT_A_DUP), key);
  remove_first(list_named(DEFERRED), key);
}

void HarvelState::mark_deferred(std::string_view key) {
  remove_first(list_named(NOT_A_DUP), key);
  append_unless_present(list_named(DEFERRED), key);
}

void HarvelState::remove(std::string_view key) {
  remove_first(list_named(NOT_A_DUP), key);
  remove_first(list_named(DEFERRED), key);
}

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

fs::path HarvelState::temp_path() const { return fs::path(state_path).replace_extension(".json.tmp"); }

std::optional<OsError> HarvelState::save() {
  try {
    if (!root_dir_.ok()) throw os_error(ENOENT, root);
    const std::string content = json_io::dump_indented(data_);
    file_io::replace_file_in(root_dir_.get(), state_path, temp_path(), [&](int fd) {
      std::int64_t offset = 0;
      file_io::write_all_at(fd, content, offset, temp_path());
    });
  } catch (const OsError& e) {
    return e;
  }
  return std::nullopt;
}
