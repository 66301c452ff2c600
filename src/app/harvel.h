// The program's entry and the run: the command line, the choice of the
// folder to scan, and (later) the session that drives scan and review.
#pragma once

#include "console/line_input.h"
#include "console/messages.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ParsedArgs {
  std::optional<std::string> root;
  bool no_phash = false;
  std::int64_t min_size = 0;
  bool rescan = false;
  bool no_preview = false;
  // --prefer, as given, in order; preferred_folders holds them once the
  // root is known (resolve_preferred_folders).
  std::vector<std::string> prefer;
  std::vector<std::string> preferred_folders;
  bool largest_first = false;
  bool include_earlier_roots = false;
  // The commands beside the review; at most one is set.
  bool restore = false;
  std::optional<std::string> only;  // with restore: a wildcard over original relative paths
  bool list = false;
  bool json = false;
};

// Ends the process with `status` once it reaches the top of harvel_main,
// which is the program's one exit path.
struct ExitRequest {
  int status;
};

// Exit statuses of the program.
inline constexpr int EXIT_NO_FOLDER = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_ROOT_BUSY = 1;

// Parses the arguments (without the program name). --help and --version
// print to standard output and throw ExitRequest{0}; a usage error prints
// the usage line and the error to standard error and throws
// ExitRequest{EXIT_USAGE}.
ParsedArgs parse_args(const std::vector<std::string>& argv);

// The text of VERSION in the shipped data folder, trimmed; "unknown" when
// the file is missing or cannot be read.
std::string get_version();

// The folder text without surrounding white space and without one
// enclosing pair of matching quotes.
std::string strip_folder_input(std::string_view raw);

// Why `root` cannot be scanned, or no value when it can: missing, not a
// folder, a quarantine folder or inside one, a system folder (the top of
// the file system, /usr, /etc, /boot, /dev, /proc, /sys, /bin, /sbin,
// /lib*, each with all below it, and /var and /opt themselves; on Windows
// every drive's root and the system's own folders with all below them).
// Follows links.
std::optional<std::string> root_error(const std::filesystem::path& root);

// A folder text as the absolute path it names: a leading "~" expanded,
// made absolute against the current folder, links and dot components
// resolved as far as the path exists. The empty text is the current folder.
std::filesystem::path resolve_folder_text(const std::string& text);

// Asks for a folder once; the console's prompt in the program.
using FolderPrompt = std::function<LineAnswer()>;

// The usable root named by `raw`, or by the answers to `ask` when `raw` is
// absent (asked again until one is usable). An unusable `raw`, or end of
// input or an interrupt at the prompt, shows an error and throws
// ExitRequest{EXIT_NO_FOLDER}.
std::filesystem::path obtain_root(const std::optional<std::string>& raw, const FolderPrompt& ask = prompt_folder_line);

// The --prefer texts as folders below `root`: relative paths with '/'
// between components and at the end. A text is relative to the root or an
// absolute path below it; one that names no folder below the root is a
// usage error (the message on standard error, ExitRequest{EXIT_USAGE}).
std::vector<std::string> resolve_preferred_folders(const std::vector<std::string>& texts,
                                                   const std::filesystem::path& root);

// The whole run; returns the exit status.
int harvel_main(int argc, char** argv);
