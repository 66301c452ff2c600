// Where the perceptual-hash cache file lives and how it is read and
// replaced: the file-system half of phash_cache, one implementation per
// system (phash_cache-unix.cpp, phash_cache-win32.cpp).
#pragma once

#include "os/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace phash_cache_os {

// True when `path` is `root` or lies below it (`root` as path_text gives it).
bool lies_inside(const std::filesystem::path& path, const std::string& root);

// The program's own subfolder `sub` of the user's cache folder `folder`,
// opened without following a link put in its place; no descriptor when it
// is missing (and `create` is false), cannot be made (owner-only), or
// resolves into the tree at `root`.
UniqueFd open_cache_folder(const std::filesystem::path& folder, std::string_view sub, const std::string& root,
                           bool create);

// The whole regular file `name` in the open folder, never through a link,
// when it holds `min_bytes` to `max_bytes`; false otherwise.
bool read_cache_file(int folder, const std::filesystem::path& name, std::uint64_t min_bytes, std::uint64_t max_bytes,
                     std::string& out);

}  // namespace phash_cache_os
