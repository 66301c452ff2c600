// GIF decoding for the perceptual hash, with giflib rather than libvips:
// libvips paints transparent pixels black, while the hash must see each
// pixel's own palette colour with transparency simply ignored.
#pragma once

#include "image/image_decoder.h"

#include <chrono>
#include <filesystem>

namespace image {

// The first frame of the GIF at `path` on its logical screen (the
// background colour around the frame), reduced to the 32 x 32 grey grid.
// Non-interlaced frames stream row by row; interlaced ones are buffered
// (one byte per pixel). Fails for a damaged or truncated file; refused
// over the bounds, or when `deadline` passes.
Reduction reduce_gif(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline);

}  // namespace image
