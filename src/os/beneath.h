// Reaching entries below an open folder without ever following a link or
// leaving that folder: every path is resolved one name at a time, so a
// folder swapped for a link (or a mount point turned into one) between two
// steps is refused rather than followed.
#pragma once

#include "os/unique_fd.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace beneath {

// The names of a relative path of '/'-joined components; empty components
// are dropped. A "." or ".." would lead elsewhere: OsError EINVAL naming `rel`.
std::vector<std::string_view> components(std::string_view rel);

// The folder part and the last name of a relative path ("a/b/c" gives
// "a/b" and "c"; "c" gives "" and "c").
std::pair<std::string_view, std::string_view> split_last(std::string_view rel);

// Opens the folder `name` (one component) inside `dir` for reading,
// refusing a link: OsError ELOOP or ENOTDIR, ENOENT when absent.
UniqueFd open_child_dir(int dir, std::string_view name);

// Opens the folder at `rel` below `dir` (the empty path opens `dir` itself
// again). A link on the way or an attempt to climb out fails with OsError
// (ELOOP, ENOTDIR or EXDEV); a missing folder with ENOENT. Any depth works.
UniqueFd open_dir(int dir, std::string_view rel);

// The same, creating each missing folder on the way. An entry of another
// kind where a folder is needed fails with OsError ENOTDIR (ELOOP for a link).
UniqueFd make_dirs(int dir, std::string_view rel);

// The status of the entry at `rel` below `dir`, its folders reached as by
// open_dir, its last component followed when it is a link (as stat does).
// False, with errno set, when it cannot be had.
bool stat_at(int dir, std::string_view rel, struct stat& st);

// The size, modification time (seconds) and kind of the entry at `rel`
// below `dir`, reached as by stat_at; no value when it cannot be had.
struct EntryFacts {
  std::int64_t size = 0;
  double mtime = 0.0;
  bool is_folder = false;
  std::uint64_t device = 0;  // or volume
  std::uint64_t number = 0;  // the file's number on it
};
std::optional<EntryFacts> facts_at(int dir, std::string_view rel);

// True when an entry of any kind is at `rel` below `dir` (a link counts as
// itself, followed or not); false when nothing is, or it cannot be looked at.
bool entry_exists(int dir, std::string_view rel);

// True for the errors above that mean "something on the way is a link or
// not a folder": the path no longer leads where it did.
bool is_unreachable_error(int err);

// True when there is nothing to act on at a name below a folder: it is
// absent, or the way there is not (or no longer) plain folders.
bool leads_nowhere(int err);

// The status of the entry `name` in the folder `dir` itself (a link is not
// followed); no value when it leads nowhere; OsError naming `shown` on any
// other failure, such as permission denied.
std::optional<struct stat> entry_status(int dir, const std::string& name, const std::filesystem::path& shown);

// Opens a folder given by an absolute or working-folder path, following
// links (for roots the user named); OsError on failure.
UniqueFd open_dir_path(const std::filesystem::path& path);

}  // namespace beneath
