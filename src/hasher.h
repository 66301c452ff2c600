// Content fingerprints (SHA-256, perceptual image hash) and file-name
// normalization.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t CHUNK_SIZE = 65536;

// Lower-case suffixes, with their dot, of files treated as images.
inline constexpr std::array<std::string_view, 10> IMAGE_EXTENSIONS = {
    ".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp", ".heic", ".heif"};

// True when the name's suffix, lower-cased, is an image suffix.
bool has_image_suffix(std::string_view name);

// Whether perceptual hashing works in this run; settled on first use.
bool phash_available();

// 64 lower-case hex digits. Throws OsError when the file cannot be read.
std::string compute_sha256(const std::filesystem::path& path);

// 16 lower-case hex digits, or no value on any failure; never prints.
std::optional<std::string> compute_phash(const std::filesystem::path& path);

// Differing bits of two perceptual hashes.
int phash_distance(std::uint64_t a, std::uint64_t b);
int phash_distance(std::string_view a, std::string_view b);

// The stem with copy markers removed, lower-cased and trimmed.
std::string normalize_name(std::string_view stem);
