#include "mover.h"

#include "scanner.h"

#include <stdexcept>

bool is_dups_dirname(std::string_view name) { return name == DUPS_DIRNAME || name == LEGACY_DUPS_DIRNAME; }

std::filesystem::path migrate_legacy_dups_dir(const std::filesystem::path& root) { return root / DUPS_DIRNAME; }

std::filesystem::path _windows_safe(const std::filesystem::path& p) { return p; }

Mover::Mover(std::filesystem::path root_) : root(std::move(root_)), dups_dir(migrate_legacy_dups_dir(root)) {}

std::filesystem::path Mover::move_to_dups(const FileInfo&) { throw std::logic_error("Mover: not written yet"); }
std::filesystem::path Mover::move_unreadable(const std::filesystem::path&, std::string_view) {
  throw std::logic_error("Mover: not written yet");
}
std::filesystem::path Mover::move_zero_byte(const std::filesystem::path&, std::string_view) {
  throw std::logic_error("Mover: not written yet");
}
