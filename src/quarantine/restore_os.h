// What a restore asks of the file system, below an open folder and never
// through a link: restore-unix.cpp and restore-win32.cpp implement it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace restore_os {

// A log larger than this is not read: no real run writes one.
inline constexpr std::uint64_t MAX_LOG_BYTES = std::uint64_t{1} << 30;

// True when an entry of any kind is at `rel` below the folder open at
// `base`; false when nothing is there (or the way there is not a plain
// folder). OsError when it cannot be looked at.
bool entry_exists(int base, std::string_view rel, const std::filesystem::path& shown);

// True when the two entries hold the same thing: files with the same
// bytes, links with the same target, or pipes, sockets or devices of the
// same kind. What cannot be read counts as different.
bool same_content(int base_a, std::string_view rel_a, const std::filesystem::path& shown_a, int base_b,
                  std::string_view rel_b, const std::filesystem::path& shown_b);

// The move log in the quarantine folder open at `dups`; no value when
// there is none. OsError when it is no regular file (EINVAL), has a second
// name (EMLINK), is too large or unreadable.
std::optional<std::string> read_log(int dups, const std::filesystem::path& shown);

// Removes every empty folder below the folder open at `fd` (that folder
// itself stays), deepest first. A folder that is not empty, or that cannot
// be looked into, stays.
void remove_empty_folders(int fd);

}  // namespace restore_os
