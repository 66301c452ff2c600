// The mover's rules that do not depend on the system: collision names
// and the errors of a move. Shared by mover-unix.cpp and mover-win32.cpp.
#pragma once

#include "os_error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace mover_detail {

// "{stem}_{n}{suffix}" (the name itself for n = 0). A name too long for the
// file system keeps its number and suffix and gives up the end of its stem.
std::string collision_name(std::string_view name, long n);

// "{strerror}: {src} -> {dst}" with the errno value as its code.
OsError two_path_error(int err, const std::filesystem::path& src, const std::filesystem::path& dst);

// "Could not move {src} -> {dst}: {why}".
OsError could_not_move(const std::filesystem::path& src, const std::filesystem::path& dst, std::string_view why,
                       int code);

}  // namespace mover_detail
