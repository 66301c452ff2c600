// The EXIF orientation tag of a JPEG, read from the bytes themselves: the
// same few lines serve the libjpeg path on Linux and Windows, whose
// imaging component does not give the tag everywhere (wine's does not).
// Only the first IFD's orientation entry is read; everything is bounds
// checked, and anything odd gives 1 (as stored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace image {

// Bytes of the file's start that orientation_in_jpeg_head looks at: an
// EXIF block is one segment of at most 64 KiB, and it comes before the
// picture's data.
inline constexpr std::size_t JPEG_HEAD_BYTES = std::size_t{128} * 1024;

// The orientation (1 to 8) in an APP1 segment's payload, which begins
// "Exif\0\0"; 1 when there is none.
int orientation_in_exif(std::span<const std::uint8_t> payload);

// The orientation in the EXIF block among the first segments of a JPEG
// file (`head`: its first bytes, as many as there are up to
// JPEG_HEAD_BYTES); 1 when there is none.
int orientation_in_jpeg_head(std::span<const std::uint8_t> head);

}  // namespace image
