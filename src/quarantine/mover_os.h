// What the quarantine mover asks of the file system: a few steps on the
// entries of open folders, none of which follows a link.
// mover-unix.cpp and mover-win32.cpp implement them; the order of the
// steps, and what each failure means, is mover.cpp's.
#pragma once

#include "os/os_error.h"
#include "os/unique_fd.h"
#include "quarantine/mover.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mover_os {

using Entry = Mover::Entry;

// What the mover needs to know of an entry.
struct EntryStatus {
  bool is_folder = false;  // a real folder, not a link (nor a junction or other reparse point) to one
};

// The entry `name` of the open folder `dir` itself (a link not followed);
// no value when there is none. OsError naming `where`/`name` when it
// cannot be looked at.
std::optional<EntryStatus> entry_status(int dir, const std::string& name, const std::filesystem::path& where);

// The entry at `path` with links followed (for the folders the root holds
// by the names the user knows); no value when nothing is there.
std::optional<EntryStatus> status_following(const std::filesystem::path& path);

// Opens the open folder `dir` once more, as a descriptor of its own.
UniqueFd reopen_folder(int dir, const std::filesystem::path& where);

// Makes the folder `name` in `dir`; false when an entry holds the name.
bool make_folder(int dir, const std::string& name, const std::filesystem::path& where);

// Opens the folder `name` of `dir`, never through a link: OsError (ENOTDIR
// or ELOOP when the name holds something else; `shown` names it where the
// system's own error does not).
UniqueFd open_child_folder(int dir, const std::string& name, const std::filesystem::path& shown);

// The same, for a name just seen to be a folder: an empty descriptor when
// it was swapped for something else meanwhile.
UniqueFd open_seen_folder(int dir, const std::string& name, const std::filesystem::path& where);

// Renames the entry `src` to `dst`, never replacing an entry there and
// never moving another file than the one `src` names when the rename
// starts: OsError "{why}: {src} -> {dst}", EEXIST when `dst` is taken,
// EXDEV across file systems.
void rename_noreplace(const Entry& src, const Entry& dst);

// The moments of a copy across file systems at which tests step in: the
// copy is complete (`copied`), and it is in place, just before the
// source's entry goes (`placed`).
struct CopySteps {
  std::function<void()> copied;
  std::function<void()> placed;
};

// Moves `src` to `dst` across file systems, after `rename_failure` (EXDEV):
// a complete, flushed copy made in `scratch` is put in place without
// replacing anything, and only then is the source removed, provided it is
// still the file copied, unchanged and open nowhere else; its name is
// never unlinked as such. Any failure leaves the source as it was and no
// copy behind. Where moves never leave their volume, `rename_failure`
// stands.
void copy_across(const OsError& rename_failure, const Entry& src, const Entry& dst, const Entry& scratch,
                 const CopySteps& steps);

// The same for a move into the tree (`dst_folder_rel` is the folder of
// `dst` below the root): the copy is made in a folder of our own beside
// its place, named first in a record in the quarantine folder `dups`, so
// that a copy cut short by a kill is found, and removed, by the next run.
void copy_across_recorded(const OsError& rename_failure, const Entry& src, const Entry& dst,
                          std::string_view dst_folder_rel, const Entry& dups, const CopySteps& steps);

// Keeps every other program from opening the file `src` while it is moved
// (a program writing to a file it holds would go on writing into the
// quarantined file). Throws OsError EBUSY when another program has it
// open already, or when that cannot be told.
class UseGuard {
 public:
  virtual ~UseGuard() = default;
  // True when somebody opened the file in spite of the guard, since it
  // was taken.
  virtual bool broken() const = 0;
};
// No guard (nullptr) for an entry that no program holds open: moving a
// link leaves its target where it is.
std::unique_ptr<UseGuard> guard_against_use(const Entry& src, const Entry& dst);

// True when `moved` (not followed) and `kept` (followed) are one file of
// one link reached at two paths, as through a bind mount of a single file.
bool one_file_at_two_paths(const std::filesystem::path& moved, const std::filesystem::path& kept);

// True when the two paths end at the same entry of the same folder, the
// folders on the way resolved (links and mounts followed); false when
// either folder cannot be looked at.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// True for the names of our own temporary copies, which a user's file
// never takes at the top of the quarantine folder.
bool is_own_temporary(std::string_view name);

// The temporaries (copies and records of copies) that an earlier run left
// at the top of the quarantine folder `dups`: our own names only, made by
// a process that is gone, before `run_start_ns` (ns since the epoch).
std::vector<std::string> stale_temporaries(int dups, std::int64_t run_start_ns);

// Removes one of them, and the copy's folder in the tree (below `root`)
// that a record names; a record stays as long as its folder does. A copy's
// folder that is not at its recorded place may have been moved with a
// folder above it: before a scan (`met_copy_folders` null) its record
// stays for the scan to find it; after one, the one folder of its unique
// name among those the walk met goes in its stead (none met: the record
// goes). Best effort.
void remove_temporary(int root, int dups, const std::string& name, const std::vector<std::string>* met_copy_folders);

}  // namespace mover_os
