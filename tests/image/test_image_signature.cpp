// Telling image files from the rest by their first bytes.
#include "image/image_signature.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using image::Format;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Reads the bytes in place through a span, so nothing is copied. The length comes from the view,
// so zero bytes inside a header count like others.
std::optional<Format> format_of(std::string_view bytes) {
  return image::format_from_signature(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Appends each part by its own length, so zeros in a part made with an explicit length survive.
// The parts may be views of temporaries such as le32(70), which live only until the end of the
// calling expression; the result therefore owns its bytes.
std::string bytes_of(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// A 32-bit value in the byte order a header stores it.
std::string le32(std::uint32_t v) {
  // The braces build the string from four chars, zeros included. For example, 1000 is 0x3E8 and
  // gives E8 03 00 00.
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
          static_cast<char>(v >> 24)};
}
std::string be32(std::uint32_t v) {
  // Highest byte first: 16 gives 00 00 00 10.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
          static_cast<char>(v & 0xFF)};
}

// The 14-byte file header of a BMP followed by an info header of `info_size`.
std::string bmp_head(std::uint32_t info_size) {
  // "BM" and three 32-bit values make the 14 bytes, so `info_size` lands at offset 14 and the
  // whole head is 26 bytes long. Only that field differs between the BMP rows built here.
  return bytes_of({"BM", le32(70), le32(0), le32(54), le32(info_size), le32(2), le32(2)});
}

// An ISO media "ftyp" box with the given major and compatible brands.
std::string ftyp(std::string_view major, std::initializer_list<std::string_view> compatible) {
  // Brands are joined without separators, so each must be exactly four characters; that is why
  // QuickTime's is written with two trailing spaces.
  std::string brands;
  for (std::string_view b : compatible) brands += b;
  // The 16 covers the size, the type, the major brand and the minor version, four bytes each. Two
  // compatible brands add 8, giving a box size of 24. The empty "free" box after it lies outside
  // that size.
  return bytes_of(
      {be32(static_cast<std::uint32_t>(16 + brands.size())), "ftyp", major, le32(0), brands, be32(8), "free"});
}

// The length must be given: a view made from the bare literal would stop at the first zero and be
// empty. It fills the minor version in the row whose box size of 16 ends just before "mif1", so
// that brand must not be counted.
constexpr std::string_view NUL4("\0\0\0\0", 4);

}  // namespace

// The near misses show that a familiar start is not enough. The invoice text is 27 bytes, longer
// than a bmp_head, but has "voic" at offset 14 where a header size belongs. The TIFF mark 2B 01
// reads as 0x012B in little-endian order, not BigTIFF's 0x002B.
TEST(ImageSignatureTest, RealHeadersAndNearMisses) {
  struct Row {
    const char* what;
    // A head given as a plain literal ends at its first zero byte; bytes beyond one need an
    // explicit length or the helpers above.
    std::string head;
    std::optional<Format> expected;
  } rows[] = {
      // the signatures of our formats
      {"JPEG (JFIF)", bytes_of({"\xFF\xD8\xFF\xE0", std::string_view("\0\x10JFIF\0", 7)}), Format::jpeg},
      {"JPEG (Exif)",
       "\xFF\xD8\xFF\xE1\x12\x34"
       "Exif",
       Format::jpeg},
      {"JPEG, three bytes", "\xFF\xD8\xFF", Format::jpeg},
      {"PNG", bytes_of({"\x89PNG\r\n\x1A\n", std::string_view("\0\0\0\x0DIHDR", 8)}), Format::png},
      {"GIF 89a", "GIF89a\x01\x00\x01\x00", Format::gif},
      {"GIF 87a", "GIF87a", Format::gif},
      {"BMP, Windows info header", bmp_head(40), Format::bmp},
      {"BMP, OS/2 core header", bmp_head(12), Format::bmp},
      {"BMP, version 5 header", bmp_head(124), Format::bmp},
      {"TIFF, little-endian", bytes_of({std::string_view("II*\0", 4), le32(8)}), Format::tiff},
      {"TIFF, big-endian", bytes_of({std::string_view("MM\0*", 4), be32(8)}), Format::tiff},
      {"BigTIFF", bytes_of({std::string_view("II+\0\x08\0\0\0", 8)}), Format::tiff},
      {"WebP", bytes_of({"RIFF", le32(1000), "WEBPVP8 "}), Format::webp},
      {"HEIC", ftyp("heic", {"mif1", "heic"}), Format::heif},
      {"HEIF by a compatible brand only", ftyp("abcd", {"isom", "mif1"}), Format::heif},
      {"AVIF", ftyp("avif", {"mif1", "miaf"}), Format::heif},
      // near misses: one byte off, too short, or a neighbour format
      {"JPEG start marker without a segment", "\xFF\xD8\x00\xE0", std::nullopt},
      {"JPEG cut after two bytes", "\xFF\xD8", std::nullopt},
      {"PNG with one byte changed", "\x89PNG\r\n\x1A\x0B", std::nullopt},
      {"PNG with line ends translated", "\x89PNG\n\x1A\n\0", std::nullopt},
      {"GIF of an unknown version", "GIF88a", std::nullopt},
      {"text starting with BM", "BMW service invoice, March\n", std::nullopt},
      {"BM and a short header", bmp_head(20), std::nullopt},
      {"BM cut inside the header", "BM\x46\0\0\0", std::nullopt},
      {"TIFF order mark with a wrong number", std::string("II\x2B\x01", 4), std::nullopt},
      {"TIFF cut after three bytes", std::string("II*", 3), std::nullopt},
      {"RIFF audio", bytes_of({"RIFF", le32(1000), "WAVEfmt "}), std::nullopt},
      {"RIFF cut before its form type", "RIFF\x10\0\0\0", std::nullopt},
      {"MP4 video", ftyp("isom", {"isom", "iso2", "avc1", "mp41"}), std::nullopt},
      {"QuickTime movie", ftyp("qt  ", {"qt  "}), std::nullopt},
      {"brand past the end of the ftyp box", bytes_of({be32(16), "ftypisom", NUL4, "mif1"}), std::nullopt},
      {"ftyp box without brands", bytes_of({be32(8), "ftyp"}), std::nullopt},
      // other files that end up with image names
      {"PDF", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", std::nullopt},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"ZIP", std::string("PK\x03\x04\x14\0\0\0", 8), std::nullopt},
      {"HTML error page", "<!DOCTYPE html><html><body>404</body></html>", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(format_of(r.head), r.expected) << r.what;
}

TEST(ImageSignatureTest, FilesAreReadOnlyWhenRegular) {
  TempDir dir;
  write_file(dir / "photo.gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00");
  // The right extension and the first three letters, but no version after them: the name must not
  // decide.
  write_file(dir / "notes.gif", "GIF, but only the word\n");
  write_file(dir / "empty.png", "");
  fs::create_directory(dir / "folder.png");
  // Links and pipes where the system makes them freely.
  if (testsupport::POSIX) {
    // A link to a regular picture counts as that picture, so link.gif expects the same answer as
    // its target.
    fs::create_symlink(dir / "photo.gif", dir / "link.gif");
    testsupport::make_fifo(dir / "pipe.png");  // a reader would wait for a writer forever
  }
  const std::pair<const char*, std::optional<Format>> rows[] = {
      {"photo.gif", Format::gif},    {"link.gif", Format::gif},    {"notes.gif", std::nullopt},
      {"empty.png", std::nullopt},   {"folder.png", std::nullopt}, {"pipe.png", std::nullopt},
      {"missing.png", std::nullopt},
  };
  for (const auto& [name, expected] : rows) {
    // Skips the link and the pipe where they were not made. symlink_status looks at the name
    // itself without opening it. A new row whose file is never created above is skipped silently,
    // not failed; only missing.png is meant to be absent.
    if (!fs::exists(fs::symlink_status(dir / name)) && name != std::string_view("missing.png")) continue;
    EXPECT_EQ(image::format_of_file(dir / name), expected) << name;
  }
}
