// Where the program finds its shipped files and the user's home folder.
// The Unix implementation is platform-unix.cpp.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The folder of the running executable.
std::filesystem::path executable_dir();

// The folder that holds VERSION and default_mirn_ignore: beside the
// executable (the build tree), or ../share/tovrin from it (installed).
std::filesystem::path data_dir();

// The user's home folder, looked up once; no value when it cannot be found.
const std::optional<std::filesystem::path>& home_dir();

// True when the folder open at `fd` belongs to a file system that shows
// the system's own objects rather than stored files (processes, devices,
// kernel settings), which no scan has any business in.
bool on_pseudo_file_system(int fd);
// The user's cache folder: $XDG_CACHE_HOME when it holds an absolute path,
// else .cache in the home folder; no value when neither is known. Looked
// up once. It need not exist yet.
const std::optional<std::filesystem::path>& cache_dir();

}  // namespace platform
