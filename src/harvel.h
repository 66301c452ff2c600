// The program's entry and the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ParsedArgs {
  std::optional<std::string> root;
  bool no_phash = false;
  std::int64_t min_size = 0;
  bool rescan = false;
};

// Ends the process with `status` once it reaches the top of main.
struct ExitRequest {
  int status;
};

// Parses the arguments (without the program name). --help, --version and
// usage errors end the process (ExitRequest).
ParsedArgs parse_args(const std::vector<std::string>& argv);
std::string _get_version();
std::string _strip_folder_input(std::string_view raw);
std::optional<std::string> root_error(const std::filesystem::path& root);
std::filesystem::path obtain_root(const std::optional<std::string>& raw);

// The whole run; returns the exit status.
int harvel_main(int argc, char** argv);
