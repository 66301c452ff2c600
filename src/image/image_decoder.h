// Image decoding for the perceptual hash, kept apart from the arithmetic
// (phash.h) so that a build without an image library still compiles. The
// libvips decoder (image_decoder_vips.cpp) is built into a plugin that
// image_decoder_plugin.cpp loads on first use; image_decoder_none.cpp is
// the build without images.
#pragma once

#include "image/image_signature.h"
#include "fingerprint/phash.h"
#include "image/pixel_size.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace image {

// The smallest side a JPEG may be shrunk to by its decoder before our own
// Lanczos pass; 0 turns shrinking off.
inline constexpr int JPEG_SHRINK_MIN_SIDE = 0;

struct DecodeOptions {
  int jpeg_shrink_min_side = JPEG_SHRINK_MIN_SIDE;
};

// The largest JPEG shrink factor (1, 2, 4 or 8) that keeps both sides at
// least `min_side` (the decoder rounds sides up); 1 when the image is
// already smaller or `min_side` is 0.
constexpr int jpeg_shrink_factor(int width, int height, int min_side) {
  auto shrunk = [](int side, int by) { return (side + by - 1) / by; };
  int shrink = 1;
  while (min_side > 0 && shrink < 8 && shrunk(width, 2 * shrink) >= min_side && shrunk(height, 2 * shrink) >= min_side)
    shrink *= 2;
  return shrink;
}

// Whether an image decoder is installed, known without starting it.
bool decoder_installed();

// Starts the image library once for the process: true when images can be
// decoded. Called only by the hasher, once the first file that can be an
// image comes along.
bool start_decoder();

// Decodes the first frame or page of the image at `path` as `format` (what
// its signature announced, see format_of_file) and reduces it to the
// 32 x 32 grey grid, streaming rows so memory stays bounded, then turns
// the grid upright by the picture's EXIF orientation tag. No value on
// any failure; prints nothing. Requires start_decoder() to have returned
// true.
std::optional<phash::Grid> reduce_image(const std::filesystem::path& path, Format format,
                                        const DecodeOptions& options = {});

// A small upright copy of a picture for showing it, and the picture's own
// size. `rgb` is 8-bit RGB, row-major, without padding; empty (and `size`
// 0 x 0) when only the picture's size could be read.
struct Thumbnail {
  PixelSize full;
  PixelSize size;
  std::vector<std::uint8_t> rgb;

  bool has_pixels() const { return !rgb.empty(); }

  // Whether the picture shows colour: more than one pixel in 200 whose
  // channels differ by more than a JPEG's noise. No value without pixels.
  std::optional<bool> in_colour() const {
    if (rgb.size() < 3) return std::nullopt;
    std::size_t coloured = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      const auto [lo, hi] = std::minmax({rgb[i], rgb[i + 1], rgb[i + 2]});
      coloured += hi - lo > 12;
    }
    return coloured * 200 > rgb.size() / 3;
  }
};

// Reads the picture at `path` (announced as `format`) shrunk on load to fit
// `box`, turned upright by its orientation tag, alpha laid on black. A
// photo's own small JPEG in its EXIF block is shown instead of the photo
// when it may stand for it (see embedded_thumbnail.h); `full` is the
// photo's size all the same. Only for showing: the perceptual hash reads
// the photo itself. Pixel work stops after `time_limit`, leaving only the
// size. No value when not even the size can be read; prints nothing.
// Requires start_decoder().
std::optional<Thumbnail> thumbnail(const std::filesystem::path& path, Format format, PixelSize box,
                                   std::chrono::milliseconds time_limit);

// Frees what the image library keeps for the calling thread.
void release_thread_state();

}  // namespace image
