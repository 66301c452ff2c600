// The quarantine mover: files leave the tree only through here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct FileInfo;

inline constexpr std::string_view DUPS_DIRNAME = ".vessik_dups_tbd";
inline constexpr std::string_view LEGACY_DUPS_DIRNAME = "z_Dups_TBD";
inline constexpr std::string_view MOVE_LOG_FILENAME = "move_log.txt";

// True for either quarantine folder name (exact, with case).
bool is_dups_dirname(std::string_view name);

// Chooses the quarantine folder of `root`, renaming a legacy folder where it can.
std::filesystem::path migrate_legacy_dups_dir(const std::filesystem::path& root);

// The extended-length form on Windows; unchanged elsewhere.
std::filesystem::path _windows_safe(const std::filesystem::path& p);

class Mover {
 public:
  explicit Mover(std::filesystem::path root);
  virtual ~Mover() = default;

  // Each returns where the file lies afterwards; failures are OsError.
  std::filesystem::path move_to_dups(const FileInfo& file_info);
  std::filesystem::path move_unreadable(const std::filesystem::path& path, std::string_view rel_path);
  std::filesystem::path move_zero_byte(const std::filesystem::path& path, std::string_view rel_path);

  std::filesystem::path root;
  std::filesystem::path dups_dir;
};
