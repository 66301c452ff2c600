// The orientation reader on any bytes, as a JPEG's head and as an EXIF
// block: no crash, no read outside the bytes, and a value from 1 to 8.
#include "image/exif_orientation.h"

#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const int orientation : {image::orientation_in_jpeg_head(bytes), image::orientation_in_exif(bytes)})
    if (orientation < 1 || orientation > 8) std::abort();
  return 0;
}
