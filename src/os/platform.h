// Where the program finds its shipped files and the user's home folder,
// and how paths become text. platform-unix.cpp and platform-win32.cpp
// implement it.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True where paths separate their folders with backslashes (Windows).
inline constexpr bool BACKSLASH_PATHS = std::filesystem::path::preferred_separator == '\\';

// How the text files the program writes (the move log, the JSON files)
// end their lines: CR LF on Windows, LF elsewhere.
inline constexpr std::string_view LINE_END = BACKSLASH_PATHS ? "\r\n" : "\n";

// The folder of the running executable.
std::filesystem::path executable_dir();

// The folder that holds VERSION and default_mirn_ignore: beside the
// executable (the build tree), or ../share/tovrin from it (installed).
std::filesystem::path data_dir();

// The user's home folder, looked up once; no value when it cannot be found.
const std::optional<std::filesystem::path>& home_dir();

// True when the absolute, normal `path` is one of the folders the system
// names as its own (Windows: the Windows folder, the program folders and
// the program data folder), or lies below one. Unix knows its system
// folders by their fixed names instead: false there.
bool in_system_owned_folder(const std::filesystem::path& path);

// True when the folder open at `fd` belongs to a file system that shows
// the system's own objects rather than stored files (processes, devices,
// kernel settings), which no scan has any business in.
bool on_pseudo_file_system(int fd);
// The user's cache folder: $XDG_CACHE_HOME when it holds an absolute path,
// else .cache in the home folder; no value when neither is known. Looked
// up once. It need not exist yet.
const std::optional<std::filesystem::path>& cache_dir();

// A path's text as messages, the move log and the JSON files hold it: its
// own bytes on Unix-like systems, UTF-8 (backslashes, drive letter) on Windows.
std::string path_text(const std::filesystem::path& p);

// The path that a text of that form names.
std::filesystem::path path_from_text(std::string_view text);

// True for a character that separates folders in a path text.
constexpr bool is_separator(char c) { return c == '/' || (BACKSLASH_PATHS && c == '\\'); }

// The path's text without separators at its end; the top of the file
// system ("/", "C:\\") keeps its own.
std::string trimmed_path_text(const std::filesystem::path& p);

// The program's arguments as UTF-8 texts (the program's name first).
std::vector<std::string> arguments(int argc, char** argv);

// A relative path (components joined by '/') as messages show it: with
// the platform's separator.
inline std::string shown_rel(std::string_view rel) {
  std::string out(rel);
  if (BACKSLASH_PATHS)
    for (char& c : out)
      if (c == '/') c = '\\';
  return out;
}

// This process's number.
unsigned long process_id();
// False only when no process with the number `pid` exists (one of another
// user's counts as existing).
bool process_exists(unsigned long pid);

// How many processors this process may run on at once, at least 1: those
// of its CPU set (taskset, a container's cpuset) and, where its control
// group sets a CPU quota, no more than the quota's worth (rounded up).
// Looked up once. Every pool of threads is sized from it.
unsigned usable_cores();
// The same, looked up now.
unsigned count_usable_cores();

// The cores that a control group's "cpu.max" text ("max 100000",
// "150000 100000") leaves of `cores`; `cores` when it sets no limit or
// cannot be read.
unsigned cores_within_cpu_max(std::string_view cpu_max, unsigned cores);

// Hands memory the program has freed back to the system where the
// allocator would keep it (freed blocks between others still in use).
void release_free_memory();

// Has every large block (1 MiB and more) given back to the system as soon
// as it is freed. The grouping of a large tree makes and drops buffers of
// tens of megabytes one after another; an allocator that learns to keep
// such blocks would hold on to each. Called once, at the start.
void give_back_large_blocks();

// The local calendar time of `t`; false when the system cannot tell it.
bool local_time(std::time_t t, std::tm& out);

// What the link at `path` holds, as stored; nothing when it is no link.
std::optional<std::string> link_target(const std::filesystem::path& path);

// Which file an entry is: two names with the same device and index are
// the same file (hard links); `links` counts its names.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t links = 1;
  bool is_link = false;  // a symbolic link (a reparse point on Windows) itself
  bool same_file(const FileIdentity& o) const { return device == o.device && index == o.index; }
};
// The entry at `path` itself, or with `follow` what a link there leads to;
// nothing when it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path, bool follow = false);

}  // namespace platform
