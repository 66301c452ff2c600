// The fingerprints of the second visual tier, all drawn from the upright
// 32 x 32 grid the perceptual hash is made from, and hashed the same way:
//
// - `turned`: the hash of the grid in each of the eight orientations, so
//   that a copy turned by a quarter or mirrored meets its original;
// - `centre`: hashes of the middle of the picture at a ladder of sizes, so
//   that a copy with a changed border (cropped, re-framed) or a mark near
//   its edge (a watermark, a caption) meets its original at the size
//   where their middles match.
#pragma once

#include "fingerprint/phash.h"

#include <array>
#include <cstdint>

namespace phash {

inline constexpr int ORIENTATIONS = 8;
// Sides of the middle regions, as fractions of the picture's sides: a
// ladder whose steps are small enough that a crop to 80-100 % always finds
// two regions of nearly the same content.
inline constexpr std::array<double, 4> CENTRE_SIDES = {0.70, 0.65, 0.605, 0.563};

// Below this spread of grey values (standard deviation, 0 to 255) a middle
// region is taken for flat: its hash is noise, or the same for every flat
// picture (a dark wallpaper whose design is at its edges), and is not kept.
inline constexpr double MIN_CENTRE_CONTRAST = 3.0;
// The `centre` value of a region without structure. No hash of a region
// with structure is 0: at least 31 of its 64 coefficients lie above their
// median.
inline constexpr std::uint64_t NO_CENTRE = 0;

struct VisualPrint {
  // By EXIF orientation minus one: turned[0] is the perceptual hash itself.
  std::array<std::uint64_t, ORIENTATIONS> turned{};
  std::array<std::uint64_t, CENTRE_SIDES.size()> centre{};
  bool operator==(const VisualPrint&) const = default;
};

// The middle `side` (a fraction of each side) of the grid, stretched back
// to a whole grid by bilinear sampling.
Grid centre_region(const Grid& grid, double side);

VisualPrint visual_print(const Grid& upright_grid);

}  // namespace phash
