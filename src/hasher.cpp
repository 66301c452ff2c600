#include "hasher.h"

#include "text.h"

#include <bit>
#include <stdexcept>

bool has_image_suffix(std::string_view name) {
  std::string suffix = text::lower(text::split_name(name).suffix);
  for (std::string_view ext : IMAGE_EXTENSIONS)
    if (suffix == ext) return true;
  return false;
}

bool phash_available() { return false; }

std::string compute_sha256(const std::filesystem::path&) { throw std::logic_error("compute_sha256: not written yet"); }

std::optional<std::string> compute_phash(const std::filesystem::path&) { return std::nullopt; }

int phash_distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

int phash_distance(std::string_view a, std::string_view b) {
  return phash_distance(std::stoull(std::string(a), nullptr, 16), std::stoull(std::string(b), nullptr, 16));
}

std::string normalize_name(std::string_view stem) { return text::trim(text::lower(stem)); }
