#include "state.h"

#include "matcher.h"
#include "scanner.h"

#include <stdexcept>

HarvelState HarvelState::load(const std::filesystem::path& root) { return HarvelState(root, json_io::Json::object()); }

HarvelState::HarvelState(std::filesystem::path root_, json_io::Json data)
    : root(std::move(root_)), state_path(root / STATE_FILENAME), _data(std::move(data)) {}

void HarvelState::save() {}
json_io::Json& HarvelState::_root_data() { throw std::logic_error("HarvelState: not written yet"); }
bool HarvelState::is_not_a_dup(std::string_view) { return false; }
bool HarvelState::is_deferred(std::string_view) { return false; }
void HarvelState::mark_not_a_dup(std::string_view) {}
void HarvelState::mark_deferred(std::string_view) {}
void HarvelState::remove(std::string_view) {}
std::vector<DupGroup> HarvelState::filter_groups(const std::vector<DupGroup>& groups) { return groups; }
