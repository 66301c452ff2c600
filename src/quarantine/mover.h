// The quarantine mover: files leave the tree only through here.
#pragma once

#include "os/os_error.h"
#include "os/unique_fd.h"
#include "util/well_known_names.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FileInfo;

// How many collision names a repeated move looks at to find where an
// earlier move put the file.
inline constexpr int MAX_PROBED_COLLISION = 32;

// True for either quarantine folder name (exact, with case).
bool is_dups_dirname(std::string_view name);

// True for the names the mover gives the private folders of its copies
// into the tree (and its temporary copies): a folder of such a name holds
// at most half a copy of ours, never a file of the user's.
bool is_copy_folder_name(std::string_view name);

// The name of the quarantine folder that `folder` is, whatever it is called
// where it is reached (a bind mount, a mount of its disk elsewhere): it
// holds a move log whose first line names a quarantine folder that is this
// very folder. No value otherwise.
std::optional<std::string> quarantine_folder_by_identity(const std::filesystem::path& folder);

// Chooses the quarantine folder of `root`, renaming a legacy folder where it can.
std::filesystem::path migrate_legacy_dups_dir(const std::filesystem::path& root);

// The extended-length form on Windows; unchanged elsewhere.
std::filesystem::path windows_safe(const std::filesystem::path& p);

// Renames `src` to `dst` without ever replacing an entry at `dst`. Throws
// OsError: code EEXIST when `dst` is taken, EXDEV across file systems.
void rename_noreplace(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies `src` to a fresh hidden name in the folder `dir` and flushes it to
// disk: contents (holes kept), owner where allowed, extended attributes,
// permission bits and timestamps for a file, the link itself
// for a link (or its target's contents with `follow_links`), a new node of
// the same kind for pipes, sockets and devices. Returns the new path; on
// failure nothing is left behind and OsError is thrown.
std::filesystem::path copy_to_temp(const std::filesystem::path& src, const std::filesystem::path& dir,
                                   bool follow_links = false);

// True when moving the entry at `moved` would take away the content that
// `kept` names: `kept` is that very directory entry reached by another path
// (a bind mount, a linked folder), or a link whose chain of links runs
// through it, or the same single file (one link) mounted at a second name.
// A hard link is a second entry of the same file, so moving one name leaves
// the other whole and does not count. What cannot be looked at
// (a vanished or unreachable path) counts as no.
bool move_would_take_kept(const std::filesystem::path& moved, const std::filesystem::path& kept);

// A move refused because its line could not be added to the move log: no
// file moves without its record, so after the first such failure the
// mover moves nothing more in this run.
class MoveLogFailure : public OsError {
 public:
  using OsError::OsError;
};

class Mover {
 public:
  // Sets dups_dir (renaming a legacy folder where it can) and removes
  // temporary copies that an earlier, interrupted run left in the
  // quarantine folder; creates nothing.
  explicit Mover(std::filesystem::path root);
  virtual ~Mover() = default;
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  // Each returns where the file lies afterwards; failures are OsError.
  // The file is found by its relative path below the root, one folder at a
  // time without following links: a source whose folders changed into
  // links (or no longer lead to it) is not moved.
  std::filesystem::path move_to_dups(const FileInfo& file_info);
  std::filesystem::path move_unreadable(const std::filesystem::path& path, std::string_view rel_path);
  std::filesystem::path move_zero_byte(const std::filesystem::path& path, std::string_view rel_path);

  // Moves the entry at `src_rel` to `dst_rel` (both relative to the root,
  // components joined by '/'), creating the missing folders of `dst_rel`.
  // Never replaces anything (OsError EEXIST when `dst_rel` is taken), never
  // follows a link in a folder of either path (ELOOP or ENOTDIR), copies
  // across file systems with the same checks as every other move. Writes
  // no log line: the caller records what it does.
  void move_noreplace_beneath(std::string_view src_rel, std::string_view dst_rel);

  // After a whole scan of the tree, which came upon the copies' folders
  // `met` (relative paths) and left them out: the copies an earlier run
  // left whose records no longer lead to their folders (moved with a
  // folder above them) are removed where the walk met them, with their
  // records; a record whose folder the walk met nowhere goes.
  void remove_moved_copy_folders(const std::vector<std::string>& met) const;

  std::filesystem::path root;
  std::filesystem::path dups_dir;

  // An entry of an open folder: the folder's descriptor, the entry's name
  // in it, and its whole path for messages.
  struct Entry {
    int dir;
    std::string name;
    std::filesystem::path path;
  };

 protected:
  // The last step of a move, which must never replace an entry at `dst`.
  // Tests override it to stage a race or a move across file systems.
  virtual void rename_entry_noreplace(const Entry& src, const Entry& dst);
  // Called when a member of a group has been checked against the scan,
  // just before it is moved: tests change the source here.
  virtual void on_checked(const std::filesystem::path& src) { (void)src; }
  // Called when a copy across file systems is complete, just before the
  // source is checked and removed: tests change the source here.
  virtual void on_copied(const Entry& src) { (void)src; }
  // Called when that copy is in place, just before the source's entry is
  // removed: tests put something else at its name here.
  virtual void on_placed(const Entry& src) { (void)src; }

  // `target`, or the first free collision name "{stem}_{n}{suffix}" beside it.
  std::filesystem::path resolve_collision(const std::filesystem::path& target) const;
  // Where an earlier move of this file ended: `dst` or one of its first
  // collision names, by name only; no value when none exists.
  std::optional<std::filesystem::path> existing_dest(const std::filesystem::path& dst) const;

 private:
  std::filesystem::path log_path_;
  mutable UniqueFd root_fd_;
  std::optional<MoveLogFailure> log_failure_;  // set by the first line that could not be logged
  std::int64_t run_start_ns_;

  int root_fd() const;
  // Where a file lies after a move: put there by this move, or found there
  // by name only (left by an earlier move, or by this one when its last
  // step failed after the file arrived), which a caller that knows the
  // file checks.
  struct Placement {
    std::filesystem::path at;
    bool found_by_name = false;
  };
  Placement move_into(std::string_view subdir, const std::filesystem::path& src, std::string_view rel_path);
  // Only looks for the earlier move of a file gone from its place; OsError
  // ENOENT when there is none.
  Placement earlier_move(const std::filesystem::path& src, std::string_view rel_path);
  UniqueFd ensure_dups_dir() const;
  // The quarantine folder when it is there, an empty descriptor otherwise.
  UniqueFd open_dups_dir_if_there() const;
  // Appends the line of a move, or throws MoveLogFailure (and refuses
  // every later move) when it cannot.
  void log_move(const std::filesystem::path& src, const std::filesystem::path& dst);
  // Throws the log's failure when an earlier line could not be written.
  void refuse_after_log_failure() const;
  // Puts the file in place, copying across file systems; `scratch` is a
  // folder on the destination's file system for the temporary copy.
  void put_in_place(const Entry& src, const Entry& dst, const Entry& scratch);
  // The same for a problem file, which is moved only when no other program
  // has it open: a program writing to a file it holds (an empty database
  // journal, a log) would go on writing into the quarantined file, and its
  // next start would find nothing at the old place. Where that cannot be
  // told, the file stays (OsError EBUSY).
  void put_unused_in_place(const Entry& src, const Entry& dst, const Entry& scratch);
  // `met`: the copies' folders a scan came upon; none before a scan.
  void remove_stale_temporaries(const std::vector<std::string>* met = nullptr) const;
};
