// The mover's rules that do not depend on the system: collision names
// and the errors of a move. Shared by the mover, its system halves and
// the restore.
#pragma once

#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "quarantine/mover.h"
#include "util/text.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mover_detail {

// "{stem}_{n}{suffix}" (the name itself for n = 0). A name too long for the
// file system keeps its number and suffix and gives up the end of its stem.
std::string collision_name(std::string_view name, long n);

// "{strerror}: {src} -> {dst}" with the errno value as its code.
OsError two_path_error(int err, const std::filesystem::path& src, const std::filesystem::path& dst);

// "Could not move {src} -> {dst}: {why}".
OsError could_not_move(const std::filesystem::path& src, const std::filesystem::path& dst, std::string_view why,
                       int code);

// "{why}: {path}" with EBUSY: a file that another program holds open.
OsError busy_error(std::string_view why, const std::filesystem::path& path);

// True for the names of the program's own files at the top of the
// quarantine folder (the log, records of copies in progress), which no
// moved file may take (letter case aside where the file system ignores it).
inline bool is_reserved_name(std::string_view candidate, bool top_of_quarantine) {
  if (!top_of_quarantine) return false;
  if (candidate.starts_with(COPY_RECORD_PREFIX)) return true;
  return platform::BACKSLASH_PATHS ? text::lowers_to(candidate, MOVE_LOG_FILENAME) : candidate == MOVE_LOG_FILENAME;
}

// The failure of a move whose log line could not be written.
MoveLogFailure log_failure(const std::filesystem::path& log_path, const OsError& e);

// Where a move starts: the source's folder reached from the root without
// following links, and the quarantine path the file takes when no other
// entry holds that name.
struct MoveSource {
  std::filesystem::path natural;
  std::vector<std::string_view> folder_parts;  // the quarantine subfolders: `subdir`, then the source's folders
  std::string leaf;                            // the file's name in the quarantine
  UniqueFd dir;                                // the source's folder, unless it is missing
  std::string name;                            // the source's name in that folder
  bool present = false;                        // the file is still in that folder
};

// The source of a move of `src` (`rel_path` below the root open at
// `root_fd`) into `subdir` of `dups_dir`. A folder on its way that is no
// longer a folder of the tree fails the move (OsError); a missing one
// leaves the source absent.
MoveSource reach_source(int root_fd, const std::filesystem::path& dups_dir, std::string_view subdir,
                        const std::filesystem::path& src, std::string_view rel_path);

}  // namespace mover_detail
