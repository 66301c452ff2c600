// Which image format a file's first bytes announce. Most files that merely
// carry an image suffix are told apart here, from one short read, without
// starting the image library at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

namespace image {

// The formats the perceptual hash decodes.
enum class Format { jpeg, png, gif, bmp, tiff, webp, heif };

// Bytes a caller should read from the start of a file before asking:
// enough for every signature, including an ISO media file's brand list.
inline constexpr std::size_t SIGNATURE_BYTES = 64;

// The format whose signature `head` (the first bytes of a file, fewer when
// the file is shorter) starts with, or no value when it can be none of ours.
std::optional<Format> format_from_signature(std::span<const unsigned char> head);

// The format announced by the file at `path`: opened without blocking (a
// FIFO under an image name must not hang the caller), read only when it is
// a regular file, and then for at most SIGNATURE_BYTES. No value when it cannot be one of
// ours or cannot be read. Never throws.
std::optional<Format> format_of_file(const std::filesystem::path& path);

}  // namespace image
