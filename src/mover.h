// The quarantine mover: files leave the tree only through here.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct FileInfo;

inline constexpr std::string_view DUPS_DIRNAME = ".vessik_dups_tbd";
inline constexpr std::string_view LEGACY_DUPS_DIRNAME = "z_Dups_TBD";
inline constexpr std::array<std::string_view, 2> ALL_DUPS_DIRNAMES = {DUPS_DIRNAME, LEGACY_DUPS_DIRNAME};
inline constexpr std::string_view MOVE_LOG_FILENAME = "move_log.txt";
inline constexpr std::string_view UNREADABLE_DIRNAME = "unreadable";
inline constexpr std::string_view ZERO_BYTE_DIRNAME = "zero_byte";

// How many collision names a repeated move looks at to find where an
// earlier move put the file.
inline constexpr int MAX_PROBED_COLLISION = 32;

// True for either quarantine folder name (exact, with case).
bool is_dups_dirname(std::string_view name);

// Chooses the quarantine folder of `root`, renaming a legacy folder where it can.
std::filesystem::path migrate_legacy_dups_dir(const std::filesystem::path& root);

// The extended-length form on Windows; unchanged elsewhere.
std::filesystem::path _windows_safe(const std::filesystem::path& p);

// Renames `src` to `dst` without ever replacing an entry at `dst`. Throws
// OsError: code EEXIST when `dst` is taken, EXDEV across file systems.
void rename_noreplace(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies `src` to a fresh hidden name in the folder `dir` and flushes it to
// disk: contents, permission bits and timestamps for a file, the link itself
// for a link (or its target's contents with `follow_links`), a new node of
// the same kind for pipes, sockets and devices. Returns the new path; on
// failure nothing is left behind and OsError is thrown.
std::filesystem::path copy_to_temp(const std::filesystem::path& src, const std::filesystem::path& dir,
                                   bool follow_links = false);

// True when moving the entry at `moved` would take away the content that
// `kept` names: `kept` is that very directory entry reached by another path
// (a bind mount, a linked folder), or a link whose chain of links runs
// through it. A hard link is a second entry of the same file, so moving one
// name leaves the other whole and does not count. What cannot be looked at
// (a vanished or unreachable path) counts as no.
bool move_would_take_kept(const std::filesystem::path& moved, const std::filesystem::path& kept);

class Mover {
 public:
  // Sets dups_dir (renaming a legacy folder where it can); creates nothing.
  explicit Mover(std::filesystem::path root);
  virtual ~Mover() = default;
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  // Each returns where the file lies afterwards; failures are OsError.
  std::filesystem::path move_to_dups(const FileInfo& file_info);
  std::filesystem::path move_unreadable(const std::filesystem::path& path, std::string_view rel_path);
  std::filesystem::path move_zero_byte(const std::filesystem::path& path, std::string_view rel_path);

  std::filesystem::path root;
  std::filesystem::path dups_dir;

 protected:
  // The last step of a move, which must never replace an entry at `dst`.
  // Tests override it to stage a race or a move across file systems.
  virtual void _rename_noreplace(const std::filesystem::path& src, const std::filesystem::path& dst);

  // `target`, or the first free collision name "{stem}_{n}{suffix}" beside it.
  std::filesystem::path _resolve_collision(const std::filesystem::path& target) const;
  // Where an earlier move of this file ended: `dst` or one of its first
  // collision names, by name only; no value when none exists.
  std::optional<std::filesystem::path> _existing_dest(const std::filesystem::path& dst) const;

 private:
  std::filesystem::path _log_path;

  std::filesystem::path _move_into(std::string_view subdir, const std::filesystem::path& src,
                                   std::string_view rel_path);
  void _ensure_dups_dir() const;
  void _log_move(const std::filesystem::path& src, const std::filesystem::path& dst) const;
  std::filesystem::path _move(const std::filesystem::path& src, const std::filesystem::path& dst);
  // Puts the file in place, copying across file systems.
  void _put_in_place(const std::filesystem::path& src, const std::filesystem::path& dst);
  void _copy_across(const std::filesystem::path& src, const std::filesystem::path& dst);
};
