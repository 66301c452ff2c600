// A picture's size in pixels, as the user sees it (upright).
#pragma once

#include <cstdint>

namespace image {

struct PixelSize {
  int width = 0;
  int height = 0;

  std::int64_t count() const { return std::int64_t{width} * height; }
  bool operator==(const PixelSize&) const = default;
};

}  // namespace image
