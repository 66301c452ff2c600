// What a restore asks of the file system, below an open folder and never
// through a link: restore-unix.cpp and restore-win32.cpp implement it;
// what the restore does with the answers is restore.cpp's.
#pragma once

#include "os/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace restore_os {

// A log larger than this is not read: no real run writes one.
inline constexpr std::uint64_t MAX_LOG_BYTES = std::uint64_t{1} << 30;

// What an entry is (a link not followed).
enum class EntryKind { file, folder, link, pipe, socket, char_device, block_device };

struct EntryFacts {
  EntryKind kind = EntryKind::file;
  std::uint64_t size = 0;           // of a file
  std::uint64_t device_number = 0;  // of a device
};

// The entry at `rel` below the folder open at `base`; no value when
// nothing is there (or the way there is not a plain folder). OsError when
// it cannot be looked at.
std::optional<EntryFacts> entry_facts(int base, std::string_view rel, const std::filesystem::path& shown);

// The regular file at `rel` below `base`, open for reading: never a link,
// never blocking. OsError when it cannot be opened.
UniqueFd open_file(int base, std::string_view rel, const std::filesystem::path& shown);

// What the link at `rel` below `base` points to; no value when it cannot
// be read.
std::optional<std::string> link_target(int base, std::string_view rel, const std::filesystem::path& shown);

// The move log in the quarantine folder open at `dups`; no value when
// there is none. OsError when it is no regular file (EINVAL), has a second
// name (EMLINK), is too large or unreadable.
std::optional<std::string> read_log(int dups, const std::filesystem::path& shown);

// The names of the real folders (no links to folders) in the folder open
// at `fd`; none when it cannot be listed.
std::vector<std::string> subfolders(int fd);

// Removes the folder `name` of `fd` when it is empty.
void remove_folder_if_empty(int fd, const std::string& name);

}  // namespace restore_os
