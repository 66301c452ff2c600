// The review memory: dismissed and deferred group keys, per root.
#pragma once

#include "json_io.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct DupGroup;

// Stored in newly made records; loading does not compare it with the number found in a file.
inline constexpr int SCHEMA_VERSION = 1;

class HarvelState {
 public:
  static HarvelState load(const std::filesystem::path& root);
  HarvelState(std::filesystem::path root, json_io::Json data);

  void save();
  json_io::Json& _root_data();
  bool is_not_a_dup(std::string_view key);
  bool is_deferred(std::string_view key);
  void mark_not_a_dup(std::string_view key);
  void mark_deferred(std::string_view key);
  void remove(std::string_view key);
  std::vector<DupGroup> filter_groups(const std::vector<DupGroup>& groups);

  // Must stay declared before state_path and _root_key, whose initialisers read it.
  std::filesystem::path root;
  std::filesystem::path state_path;

 private:
  // Selects this root's record in _data. It is computed once, at construction.
  std::string _root_key;
  json_io::Json _data;
};
