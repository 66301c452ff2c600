// When the small JPEG a camera stores beside a photo (in its EXIF block)
// may be shown in place of the photo itself: decoding that is a few
// milliseconds, where the photo's own entropy data alone costs a large
// part of a second. The rules are plain arithmetic on sizes, apart from
// the decoder so that they can be checked on their own.
#pragma once

#include "image/pixel_size.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace image {

// An EXIF block lives in one JPEG segment, so a thumbnail in it is never
// larger than that; anything claiming more is not one.
inline constexpr std::size_t EMBEDDED_THUMBNAIL_MAX_BYTES = 65533;
// How far a thumbnail's proportions may stray from its photo's, beyond
// the rounding of its own sides: cameras round, but an editor that crops
// the photo and leaves the old thumbnail makes a different shape.
inline constexpr double EMBEDDED_ASPECT_TOLERANCE = 0.01;

// The size `picture` takes when shrunk (never enlarged) to fit `box`,
// proportions kept, each side rounded and at least 1.
inline PixelSize fit_within(PixelSize picture, PixelSize box) {
  if (picture.width < 1 || picture.height < 1) return {};
  const double scale =
      std::min({1.0, static_cast<double>(box.width) / picture.width, static_cast<double>(box.height) / picture.height});
  auto side = [scale](int s) { return std::max(1, static_cast<int>(std::lround(s * scale))); };
  return {side(picture.width), side(picture.height)};
}

// Whether `thumbnail` has the proportions of `picture`: its shorter side is
// what its longer side implies, give or take a pixel of rounding and the
// tolerance.
inline bool same_proportions(PixelSize picture, PixelSize thumbnail) {
  if (picture.width < 1 || picture.height < 1 || thumbnail.width < 1 || thumbnail.height < 1) return false;
  const bool wide = picture.width >= picture.height;
  const double long_side = wide ? thumbnail.width : thumbnail.height;
  const double short_side = wide ? thumbnail.height : thumbnail.width;
  const double implied = long_side * (wide ? picture.height : picture.width) / (wide ? picture.width : picture.height);
  return std::abs(short_side - implied) <= 1.0 + EMBEDDED_ASPECT_TOLERANCE * implied;
}

// Whether an embedded thumbnail of `thumbnail` pixels may stand for a photo
// of `picture` pixels (both as stored, before any turn) drawn into `box`
// (upright; `quarter_turn` when the orientation tag turns the photo by a
// quarter). It must have the photo's proportions, be no larger than the
// photo, and be large enough to give what the photo would, but for a pixel
// of rounding: a thumbnail is never enlarged.
inline bool embedded_thumbnail_serves(PixelSize picture, PixelSize thumbnail, bool quarter_turn, PixelSize box) {
  if (!same_proportions(picture, thumbnail)) return false;
  if (thumbnail.width > picture.width || thumbnail.height > picture.height) return false;
  auto upright = [quarter_turn](PixelSize s) { return quarter_turn ? PixelSize{s.height, s.width} : s; };
  const PixelSize wanted = fit_within(upright(picture), box);
  const PixelSize have = upright(thumbnail);
  return have.width >= wanted.width - 1 && have.height >= wanted.height - 1;
}

}  // namespace image
