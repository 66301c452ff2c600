// JPEG decoding for the perceptual hash with libjpeg itself rather than
// through libvips. libvips' loader drives the same library with its
// default settings, so the pixels are the same; what is saved is libvips'
// pipeline around it, which allocates and clears a fresh buffer at every
// stage for every strip (a quarter of the CPU a photo costs).
#pragma once

#include "fingerprint/phash.h"
#include "image/decode_bounds.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace image {

struct JpegReduction {
  enum class Outcome {
    reduced,        // `grid` holds the result
    damaged,        // not a JPEG we can read, or cut short: no hash
    other_colours,  // CMYK or YCCK, which libvips' loader turns into inks: decode there
    over_bound,     // more than a picture may cost (decode_bounds.h): not decoded
  };
  Outcome outcome = Outcome::damaged;
  phash::Grid grid{};   // as stored: the orientation is not applied
  int orientation = 1;  // the EXIF orientation tag, 1 (as stored) when there is none
};

// The JPEG at `path`, full size, reduced to the 32 x 32 grey grid, with the
// orientation its EXIF block gives. A file
// cut short fails, as libvips' loader fails on truncation; other
// corruption the library recovers from is accepted, as there.
// `shrink_min_side` as in DecodeOptions: the decoder may scale down by 2, 4
// or 8 while both sides stay at least that long (0: never). A picture over
// the bounds is refused from its header (before other_colours is told);
// the library's memory is limited to MAX_DECODER_BYTES, and decoding
// stops at `deadline`.
JpegReduction reduce_jpeg(
    const std::filesystem::path& path, int shrink_min_side,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// What the JPEG at `path` declares it will cost, from its header: a
// progressive (or otherwise many-scan) JPEG holds every coefficient of the
// picture until its last scan. No value when the header cannot be read.
std::optional<DeclaredCost> jpeg_declared_cost(const std::filesystem::path& path);

}  // namespace image
