// SHA-256 results remembered between runs, in one file in the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int SAVE_INTERVAL = 100;

class HashCache {
 public:
  explicit HashCache(const std::filesystem::path& root);

  std::optional<std::string> get(std::string_view rel_path, std::int64_t size, double mtime) const;
  void put(std::string_view rel_path, std::int64_t size, double mtime, std::string_view sha256);
  void save_if_needed();
  void save();

 private:
  std::filesystem::path _path;
  int _dirty_since_save = 0;
};
