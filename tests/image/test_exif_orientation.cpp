// The orientation tag read from a JPEG's own bytes.
#include "image/exif_orientation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using image::orientation_in_exif;
using image::orientation_in_jpeg_head;

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, const Bytes& more) {
  for (std::uint8_t b : more) out.push_back(b);
}

// Writes the low `width` bytes of v, most significant first when big. 0x0112 in two bytes becomes
// 01 12 if big and 12 01 if not; higher bits are dropped.
void put(Bytes& out, std::uint32_t v, int width, bool big) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * (big ? width - 1 - i : i))));
}

// An EXIF payload whose first IFD holds `entries` (tag, type, count,
// value) after a first entry of another tag.
Bytes exif(bool big, std::vector<std::array<std::uint32_t, 4>> entries, std::uint32_t ifd_offset = 8) {
  Bytes b;
  // The explicit length keeps the two NUL bytes that end the signature; without it the string
  // would stop after "Exif".
  for (char c : std::string("Exif\0\0", 6)) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(big ? 'M' : 'I');
  b.push_back(big ? 'M' : 'I');
  put(b, 42, 2, big);
  // Counted from the byte-order mark, not from the start of the payload. Mark, 42 and this field
  // take 8 bytes, so 8 means the IFD follows directly.
  put(b, ifd_offset, 4, big);
  std::vector<std::array<std::uint32_t, 4>> all = {{0x010F, 2, 4, 0}};  // the camera's make, first
  for (const auto& e : entries) all.push_back(e);
  put(b, static_cast<std::uint32_t>(all.size()), 2, big);
  for (const auto& [tag, type, count, value] : all) {
    put(b, tag, 2, big);
    put(b, type, 2, big);
    put(b, count, 4, big);
    put(b, value, 2, big);  // a SHORT sits at the start of the value field
    put(b, 0, 2, big);
  }
  // Offset of the next IFD; zero means there is none.
  put(b, 0, 4, big);
  return b;
}

Bytes segment(std::uint8_t marker, const Bytes& payload) {
  Bytes s;
  s.push_back(0xFF);
  s.push_back(marker);
  // The length counts its own two bytes but not the marker, and is big-endian whatever order the
  // EXIF inside uses. A payload of 4 bytes is written as 00 06.
  put(s, static_cast<std::uint32_t>(payload.size() + 2), 2, true);
  append(s, payload);
  return s;
}

Bytes jpeg(const std::vector<Bytes>& segments) {
  Bytes j;
  put(j, 0xFFD8, 2, true);
  for (const Bytes& s : segments) append(j, s);
  put(j, 0xFFDA0002, 4, true);  // the picture's data begins
  put(j, 0x1234, 2, true);
  return j;
}

}  // namespace

TEST(ExifOrientationTest, EveryValueInEitherByteOrder) {
  for (bool big : {false, true})
    for (std::uint32_t value = 1; value <= 8; ++value)
      EXPECT_EQ(orientation_in_exif(exif(big, {{0x0112, 3, 1, value}})), static_cast<int>(value)) << big << value;
}

TEST(ExifOrientationTest, AnythingOddIsAsStored) {
  Bytes cut = exif(false, {{0x0112, 3, 1, 6}});
  // Drops the 4-byte next-IFD offset and the last 8 bytes of the orientation entry, leaving its
  // tag and type without count or value.
  cut.resize(cut.size() - 12);
  Bytes not_tiff = exif(false, {{0x0112, 3, 1, 6}});
  // Byte 8 is the low byte of the 42, after six bytes of signature and two of byte order.
  not_tiff[8] = 41;
  struct Case {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"no orientation entry", exif(false, {{0x0110, 2, 4, 6}})},
      {"value out of range", exif(false, {{0x0112, 3, 1, 9}})},
      {"value 0", exif(true, {{0x0112, 3, 1, 0}})},
      {"not a SHORT", exif(false, {{0x0112, 4, 1, 6}})},
      {"no components", exif(false, {{0x0112, 3, 0, 6}})},
      {"IFD past the end", exif(false, {{0x0112, 3, 1, 6}}, 4000)},
      {"entries cut short", cut},
      {"not TIFF", not_tiff},
      {"no signature", Bytes(40, 'x')},
      {"empty", Bytes()},
  };
  for (const Case& c : cases) EXPECT_EQ(orientation_in_exif(c.payload), 1) << c.what;
}

TEST(ExifOrientationTest, FoundAmongTheHeadersSegmentsBeforeThePicture) {
  const auto text = [](const char* t) {
    Bytes b;
    for (; *t != 0; ++t) b.push_back(static_cast<std::uint8_t>(*t));
    return b;
  };
  const Bytes app0 = segment(0xE0, text("JFIF"));
  // Shares marker E1 with EXIF, so the reader has to go by the signature and carry on to the next
  // segment.
  const Bytes xmp = segment(0xE1, text("http://ns.adobe.com/xap/1.0/"));
  const Bytes tagged = segment(0xE1, exif(true, {{0x0112, 3, 1, 6}}));
  EXPECT_EQ(orientation_in_jpeg_head(jpeg({tagged})), 6);
  EXPECT_EQ(orientation_in_jpeg_head(jpeg({app0, xmp, tagged})), 6);
  EXPECT_EQ(orientation_in_jpeg_head(jpeg({app0})), 1);
  // Nothing after the picture's data begins is a header.
  Bytes after = jpeg({app0});
  append(after, tagged);
  EXPECT_EQ(orientation_in_jpeg_head(after), 1);
  // A head cut inside the block, a segment claiming more than there is,
  // and no JPEG at all.
  Bytes cut = jpeg({app0, tagged});
  // Leaves 28 bytes: 2 for the start marker, 8 of app0 and 18 of the tagged segment, which ends
  // just before the IFD's entry count.
  cut.resize(app0.size() + 20);
  EXPECT_EQ(orientation_in_jpeg_head(cut), 1);
  Bytes overlong = jpeg({tagged});
  // High byte of the first segment's length, after the start marker and the segment's own marker.
  // The claim becomes more than 65,000 bytes.
  overlong[4] = 0xFF;
  EXPECT_EQ(orientation_in_jpeg_head(overlong), 1);
  EXPECT_EQ(orientation_in_jpeg_head(Bytes{0x89, 'P', 'N', 'G', 0, 0}), 1);
}
