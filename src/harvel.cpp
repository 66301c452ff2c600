/*
 * Shows the banner with a fixed version text and returns 0, without reading the arguments.
 */
#include "harvel.h"

#include "ui.h"

#include <stdexcept>

ParsedArgs parse_args(const std::vector<std::string>&) { return {}; }
std::string _get_version() { return "unknown"; }
std::string _strip_folder_input(std::string_view raw) { return std::string(raw); }
std::optional<std::string> root_error(const std::filesystem::path&) { return std::nullopt; }
// Without a value the root is ".", relative to the working directory.
std::filesystem::path obtain_root(const std::optional<std::string>& raw) { return raw.value_or("."); }

int harvel_main(int, char**) {
  show_banner(_get_version());
  return 0;
}
