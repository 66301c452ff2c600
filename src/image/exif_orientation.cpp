/*
 * Finds the orientation, 1 to 8, in a JPEG's EXIF block, working only on bytes already in memory.
 * The JPEG walk steps from segment to segment and hands 0xE1 payloads to the EXIF parser, which
 * searches the first TIFF directory. A missing, malformed or truncated value gives 1, so callers
 * cannot tell it from a stored 1.
 */
#include "image/exif_orientation.h"

#include <cstring>

namespace image {

namespace {

constexpr std::uint8_t EXIF_SIGNATURE[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint16_t ORIENTATION_TAG = 0x0112;
constexpr std::uint16_t SHORT_TYPE = 3;

// Reads numbers of the TIFF block in its own byte order; out of range
// reads give no value.
class TiffBytes {
 public:
  TiffBytes(std::span<const std::uint8_t> bytes, bool big_endian) : bytes_(bytes), big_(big_endian) {}
  // Compares by subtraction, after `at` is known to fit, so a huge offset from the file cannot
  // wrap the sum.
  bool has(std::size_t at, std::size_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
  // Does no range check: callers establish the range first. Little-endian 2A 00 is read from index
  // 1 down, giving 0x002A = 42.
  std::uint32_t number(std::size_t at, int width) const {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      const std::uint32_t byte = bytes_[at + static_cast<std::size_t>(big_ ? i : width - 1 - i)];
      v = (v << 8) | byte;
    }
    return v;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool big_;
};

}  // namespace

int orientation_in_exif(std::span<const std::uint8_t> payload) {
  if (payload.size() < sizeof EXIF_SIGNATURE + 8 ||
      std::memcmp(payload.data(), EXIF_SIGNATURE, sizeof EXIF_SIGNATURE) != 0)
    return 1;
  const std::span<const std::uint8_t> tiff = payload.subspan(sizeof EXIF_SIGNATURE);
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
  const TiffBytes t(tiff, big);
  if (t.number(2, 2) != 42) return 1;
  const std::size_t ifd = t.number(4, 4);
  if (!t.has(ifd, 2)) return 1;
  const std::size_t entries = t.number(ifd, 2);
  for (std::size_t e = 0; e < entries; ++e) {
    const std::size_t at = ifd + 2 + 12 * e;
    if (!t.has(at, 12)) return 1;
    if (t.number(at, 2) != ORIENTATION_TAG) continue;
    if (t.number(at + 2, 2) != SHORT_TYPE || t.number(at + 4, 4) < 1) return 1;
    // A SHORT fills the first two bytes of the four-byte value field in either byte order; reading
    // all four would turn big-endian 00 06 00 00 into 0x60000.
    const std::uint32_t value = t.number(at + 8, 2);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

int orientation_in_jpeg_head(std::span<const std::uint8_t> head) {
  if (head.size() < 4 || head[0] != 0xFF || head[1] != 0xD8) return 1;
  std::size_t at = 2;
  // Segments up to the first that is not one of the header's: the EXIF
  // block, where there is one, is among them.
  while (at + 4 <= head.size() && head[at] == 0xFF) {
    const std::uint8_t marker = head[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // the picture's data, or its end
    const std::size_t length = (std::size_t{head[at + 2]} << 8) | head[at + 3];
    // The length counts its own two bytes, so less than 2 would wrap `length - 2` below.
    if (length < 2 || at + 2 + length > head.size()) return 1;
    if (marker == 0xE1) {
      const int orientation = orientation_in_exif(head.subspan(at + 4, length - 2));
      // An EXIF block ends the search even when it gives 1; other 0xE1 segments are passed over.
      if (orientation != 1 || (length - 2 >= sizeof EXIF_SIGNATURE &&
                               std::memcmp(head.data() + at + 4, EXIF_SIGNATURE, sizeof EXIF_SIGNATURE) == 0))
        return orientation;
    }
    at += 2 + length;
  }
  return 1;
}

}  // namespace image
