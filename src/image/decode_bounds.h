// What one picture may cost to decode. A picture's header names its size,
// and a file of a few bytes can name billions of pixels: decoding it would
// take gigabytes and every core for minutes, to give nothing but grey. A
// picture over a bound gets no perceptual hash and no thumbnail; its
// content hash is made as for any file.
#pragma once

#include "image/pixel_size.h"

#include <chrono>
#include <cstdint>

namespace image {

// No picture of more pixels is decoded: 16384 x 16384, the largest WebP.
inline constexpr std::int64_t MAX_PIXELS = std::int64_t{1} << 28;
// Pixels any file may declare, however short (2048 x 2048).
inline constexpr std::int64_t PIXELS_ANY_FILE_MAY_DECLARE = std::int64_t{1} << 22;
// Beyond that, pixels a file may declare for each of its bytes. A picture
// of one flat colour compresses best: a two-colour PNG of it holds about
// 8,000 pixels a byte, a JPEG a few hundred. A file declaring more is cut
// short or made to do harm; a blank picture lost to this bound had nothing
// to compare by look anyway.
inline constexpr std::int64_t MAX_PIXELS_PER_BYTE = 10000;
// Memory a decoder may hold for one picture at once: libjpeg's limit, and
// what a loader that keeps the whole picture (a progressive JPEG's
// coefficients, an interlaced frame) may ask for.
inline constexpr std::int64_t MAX_DECODER_BYTES = std::int64_t{256} << 20;
// How long hashing one picture may take; a 16384 x 16384 photo needs a few
// seconds.
inline constexpr std::chrono::seconds PICTURE_TIME_LIMIT{20};

// What a picture's header says it will cost.
struct DeclaredCost {
  PixelSize size;               // as stored
  std::int64_t file_bytes = 0;  // the file's length
  std::int64_t held_bytes = 0;  // memory the decoder holds at once beyond a few rows
};

// Whether a picture of that cost is decoded at all.
inline bool within_bounds(const DeclaredCost& cost) {
  const std::int64_t pixels = cost.size.count();
  if (pixels > MAX_PIXELS || cost.held_bytes > MAX_DECODER_BYTES) return false;
  return pixels <= PIXELS_ANY_FILE_MAY_DECLARE || pixels / MAX_PIXELS_PER_BYTE <= cost.file_bytes;
}

}  // namespace image
