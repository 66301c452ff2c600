// Perceptual hashes of real image files, made at run time with libvips.
#include "fingerprint/hasher.h"
#include "image/image_signature.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"
#include "support/tiny_png.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using fixtures::Format;
using fixtures::Pixels;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr const char* SOLID_HASH = "8000000000000000";  // only the mean term above the median
// In a black picture the mean term is zero like all the others, so nothing lies above the median
// and no bit is set.
constexpr const char* BLACK_HASH = "0000000000000000";

// Records a failure without stopping the test and returns an empty string. Use it where a hash
// must exist, and compute_phash() directly where std::nullopt is a possible answer.
std::string hash_of(const fs::path& path) {
  const std::optional<std::string> h = compute_phash(path);
  if (!h) {
    ADD_FAILURE() << "no hash for " << path;
    return {};
  }
  return *h;
}

// Sixteen hex digits fill the 64 bits exactly. stoull throws on an empty string, so a failed
// hash_of() passed in here ends the test.
std::uint64_t bits_of(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

// Sends this process's standard output and error to a file for a while.
class CapturedOutput {
 public:
  // Redirects descriptors 1 and 2 rather than the C++ streams, so that messages written by C
  // libraries are caught too. The flushes come first because text still buffered from before would
  // otherwise end up in the file.
  explicit CapturedOutput(fs::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicates keep the original destinations open while 1 and 2 point at the file; finish()
    // needs them to restore the output.
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts the output back and returns what was written in between. There is no destructor that does
  // this, so call it exactly once, and before any check whose message should be seen.
  std::string finish() {
    // Flushed while 1 and 2 still point at the file; after the switch, buffered text would go to
    // the terminal and be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    return testsupport::read_file(file_);
  }

 private:
  fs::path file_;
  int saved_out_, saved_err_;
};

}  // namespace

TEST(PhashImageTest, IsAvailableWithImagesBuiltIn) { EXPECT_TRUE(phash_available()); }

TEST(PhashImageTest, SuffixDecidesWhetherAFileIsTriedContentDecidesTheFormat) {
  TempDir dir;
  const Pixels p = fixtures::pattern(fixtures::Pattern::shapes, 120, 90, 1);
  fixtures::save(p, dir / "photo.png", Format::png);
  const std::string expected = hash_of(dir / "photo.png");
  // A picture that hashed like a plain colour would let a wrongly decoded file match by accident,
  // so the test stops here if the pattern is too weak.
  ASSERT_NE(expected, SOLID_HASH);
  const std::string png_bytes = testsupport::read_file(dir / "photo.png");
  struct Row {
    const char* name;
    // Upper and lower case count the same, and only the last suffix matters, so x.jpg.bak is not
    // tried. A bare .jpg is a hidden file's name without a suffix for std::filesystem.
    bool tried;
  } rows[] = {{"photo.JPG", true},   {"photo.jpeg", true}, {"photo.Heif", true}, {"x.jpg", true},
              {"scan.Tiff", true},   {"photo.raw", false}, {"photo", false},     {".jpg", false},
              {"image.avif", false}, {"x.jpg.bak", false}};
  // Each name gets the same PNG bytes, so a tried file must give the PNG's hash even when it is
  // called .JPG or .Tiff, and a std::nullopt can only be due to the name.
  for (const Row& r : rows) {
    write_file(dir / r.name, png_bytes);  // PNG bytes whatever the name says
    const std::optional<std::string> h = compute_phash(dir / r.name);
    if (r.tried)
      EXPECT_EQ(h, expected) << r.name;
    else
      EXPECT_EQ(h, std::nullopt) << r.name;
  }
}

TEST(PhashImageTest, WrittenImagesAreKnownByTheirSignature) {
  TempDir dir;
  const Pixels p = fixtures::few_colours(40, 30, 3);
  const std::pair<Format, image::Format> rows[] = {
      {Format::png, image::Format::png},           {Format::png_interlaced, image::Format::png},
      {Format::jpeg, image::Format::jpeg},         {Format::gif, image::Format::gif},
      {Format::bmp, image::Format::bmp},           {Format::tiff, image::Format::tiff},
      {Format::tiff_deflate, image::Format::tiff}, {Format::webp_lossless, image::Format::webp},
      {Format::heic, image::Format::heif},
  };
  int n = 0;
  for (const auto& [written, expected] : rows) {
    // The names have no suffix (image0, image1, ...), so the format can be found only from the
    // bytes.
    const fs::path file = dir / ("image" + std::to_string(n++));
    fixtures::save(p, file, written);
    EXPECT_EQ(image::format_of_file(file), expected) << file;
  }
  // The cheap check before any decoding: an image name and an image's bytes.
  fixtures::save(p, dir / "real.png", Format::png);
  // The three further files vary name and content separately: image bytes under another image
  // suffix pass, while image bytes under .raw and text under .jpg each fail one half of the check.
  fs::copy_file(dir / "real.png", dir / "png-bytes.jpg");
  fs::copy_file(dir / "real.png", dir / "png-bytes.raw");
  write_file(dir / "letter.jpg", "Dear reader,\n");
  EXPECT_TRUE(may_be_image(dir / "real.png"));
  EXPECT_TRUE(may_be_image(dir / "png-bytes.jpg"));
  EXPECT_FALSE(may_be_image(dir / "png-bytes.raw"));
  EXPECT_FALSE(may_be_image(dir / "letter.jpg"));
}

TEST(PhashImageTest, TinyImageHashes) {
  TempDir dir;
  write_file(dir / "pixel.png", TINY_PNG);
  EXPECT_EQ(compute_phash(dir / "pixel.png"), SOLID_HASH);
}

TEST(PhashImageTest, SamePixelsGiveTheSameHashInEveryLosslessFormat) {
  TempDir dir;
  // Few colours, so that palette formats hold the pixels exactly.
  const Pixels p = fixtures::few_colours(97, 61, 5);
  fixtures::save(p, dir / "ref.png", Format::png);
  const std::string expected = hash_of(dir / "ref.png");
  // Without this, formats that all decoded to a flat picture would agree with each other and pass.
  ASSERT_NE(expected, SOLID_HASH);
  const std::pair<const char*, Format> rows[] = {
      {"a.tif", Format::tiff},
      {"b.tiff", Format::tiff_deflate},
      {"c.webp", Format::webp_lossless},
      {"d.bmp", Format::bmp},
      {"e.gif", Format::gif},
      {"f.png", Format::png_palette},
      {"g.png", Format::png_interlaced},
  };
  for (const auto& [name, format] : rows) {
    fixtures::save(p, dir / name, format);
    EXPECT_EQ(compute_phash(dir / name), expected) << name;
  }
}

TEST(PhashImageTest, LossyFormatsStayClose) {
  TempDir dir;
  const Pixels p = fixtures::pattern(fixtures::Pattern::smooth_noise, 300, 200, 9);
  fixtures::save(p, dir / "ref.png", Format::png);
  fixtures::save(p, dir / "q.jpg", Format::jpeg, 90);
  fixtures::save(p, dir / "q.heic", Format::heic, 90);
  // The lossless PNG is the reference, so the distances below measure the loss of one format each:
  // at most 4 of the 64 bits may differ.
  const std::string ref = hash_of(dir / "ref.png");
  EXPECT_LE(phash_distance(ref, hash_of(dir / "q.jpg")), 4);
  EXPECT_LE(phash_distance(ref, hash_of(dir / "q.heic")), 4);
}

TEST(PhashImageTest, TransparencyIsDroppedNotBlended) {
  TempDir dir;
  const Pixels rgb = fixtures::pattern(fixtures::Pattern::shapes, 80, 64, 3);
  fixtures::save(rgb, dir / "rgb.png", Format::png);
  const std::string expected = hash_of(dir / "rgb.png");

  // The same colours with an alpha channel that is 0 over half the picture.
  Pixels rgba = fixtures::blank(80, 64, 4);
  // Alpha is 0 in the left 40 columns and rises from 0 in the top row to 255 in the bottom row on
  // the right, for example 255 * 31 / 63 = 125 in row 31. Blending against any background would
  // change the colours, so an equal hash means that alpha was ignored.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 80; ++x) {
      for (int b = 0; b < 3; ++b) rgba.set(x, y, b, rgb.get(x, y, b));
      rgba.set(x, y, 3, x < 40 ? 0 : 255 * y / 63);
    }
  fixtures::save(rgba, dir / "rgba.png", Format::png);
  fixtures::save(rgba, dir / "rgba.tif", Format::tiff);
  EXPECT_EQ(compute_phash(dir / "rgba.png"), expected);
  EXPECT_EQ(compute_phash(dir / "rgba.tif"), expected);

  // Grey with alpha against plain grey.
  Pixels grey = fixtures::blank(50, 70, 1), grey_alpha = fixtures::blank(50, 70, 2);
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 50; ++x) {
      // The squared term keeps the grey from being a plain ramp: at x = 10, y = 20 it is (70 +
      // 400) % 256 = 214.
      const int v = (x * 7 + y * y) % 256;
      grey.set(x, y, 0, v);
      grey_alpha.set(x, y, 0, v);
      // Alpha alternates between 0 and 128 like a chessboard, so no pixel is fully opaque and
      // blending would show everywhere.
      grey_alpha.set(x, y, 1, (x + y) % 2 ? 0 : 128);
    }
  fixtures::save(grey, dir / "grey.png", Format::png);
  fixtures::save(grey_alpha, dir / "grey_alpha.png", Format::png);
  EXPECT_EQ(compute_phash(dir / "grey_alpha.png"), hash_of(dir / "grey.png"));
}

TEST(PhashImageTest, GifPixelsKeepTheirPaletteColour) {
  TempDir dir;
  // Palette: white, red, green, blue; white (index 0) marked transparent.
  // The left half is index 0: seen as white without its transparency, as
  // black if transparency were blended away.
  const std::vector<std::uint8_t> palette{255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  const int w = 40, h = 30;
  std::vector<std::uint8_t> indices(w * h);
  // The right half is made of bands five rows high: rows 0-4 use index 1, rows 5-9 index 2, rows
  // 10-14 index 3, and row 15 starts again with 1.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) indices[y * w + x] = x < w / 2 ? 0 : static_cast<std::uint8_t>(1 + (y / 5) % 3);
  // The argument after the indices names the transparent entry, with -1 for none. The pixels are
  // the same in all three files, so neither transparency nor the interlaced row order may change
  // the hash.
  write_file(dir / "transparent.gif", fixtures::gif_bytes(w, h, palette, indices, 0));
  write_file(dir / "opaque.gif", fixtures::gif_bytes(w, h, palette, indices, -1));
  write_file(dir / "interlaced.gif", fixtures::gif_bytes(w, h, palette, indices, 0, true));
  const std::string opaque = hash_of(dir / "opaque.gif");
  EXPECT_EQ(compute_phash(dir / "transparent.gif"), opaque);
  EXPECT_EQ(compute_phash(dir / "interlaced.gif"), opaque);
  // The same picture as RGB.
  Pixels rgb = fixtures::blank(w, h, 3);
  // Looks the colours up by hand, three bytes to an entry: index 2 starts at byte 6 and gives 0,
  // 255, 0, which is green.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < 3; ++b) rgb.set(x, y, b, palette[indices[y * w + x] * 3 + b]);
  fixtures::save(rgb, dir / "rgb.png", Format::png);
  // Ties the GIF hashes to a picture that never had a palette; otherwise all three could agree on
  // the same wrong colours.
  EXPECT_EQ(opaque, hash_of(dir / "rgb.png"));
}

TEST(PhashImageTest, SixteenBitSamplesAreScaledNotClipped) {
  TempDir dir;
  const Pixels p8 = fixtures::pattern(fixtures::Pattern::radial_gradient, 70, 90, 4);
  Pixels p16 = fixtures::blank(70, 90, 3, 0, true);
  Pixels g8 = fixtures::blank(70, 90, 1), g16 = fixtures::blank(70, 90, 1, 0, true);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 70; ++x) {
      // Any low byte: only the high byte may count.
      for (int b = 0; b < 3; ++b) p16.set(x, y, b, p8.get(x, y, b) * 256 + (x * 31 + b) % 256);
      // The grey pictures reuse the green band of the colour pattern.
      g8.set(x, y, 0, p8.get(x, y, 1));
      // Multiplying by 257 repeats the byte in both halves, the usual way to widen 8 bits to 16:
      // 200 becomes 51400, or 0xC8C8.
      g16.set(x, y, 0, p8.get(x, y, 1) * 257);
    }
  fixtures::save(p8, dir / "rgb8.png", Format::png);
  fixtures::save(g8, dir / "grey8.png", Format::png);
  const std::string rgb8 = hash_of(dir / "rgb8.png"), grey8 = hash_of(dir / "grey8.png");
  ASSERT_NE(rgb8, SOLID_HASH);  // a clipped image would be all white
  ASSERT_NE(grey8, SOLID_HASH);
  fixtures::save(p16, dir / "rgb16.png", Format::png);
  fixtures::save(p16, dir / "rgb16.tif", Format::tiff);
  fixtures::save(g16, dir / "grey16.png", Format::png);
  fixtures::save(g16, dir / "grey16.tif", Format::tiff);
  EXPECT_EQ(compute_phash(dir / "rgb16.png"), rgb8);
  EXPECT_EQ(compute_phash(dir / "rgb16.tif"), rgb8);
  EXPECT_EQ(compute_phash(dir / "grey16.png"), grey8);
  EXPECT_EQ(compute_phash(dir / "grey16.tif"), grey8);
}

TEST(PhashImageTest, CmykIsConvertedWithoutColourProfiles) {
  TempDir dir;
  const Pixels rgb = fixtures::pattern(fixtures::Pattern::shapes, 64, 48, 8);
  // Inks that print exactly the RGB picture: C = 255 - R, ..., no black.
  Pixels cmyk = fixtures::blank(64, 48, 4);
  // Marks the four bands as inks; without it they could be taken for RGB with alpha.
  cmyk.interpretation = VIPS_INTERPRETATION_CMYK;
  // Black ink only: K = k prints the grey 255 - k.
  Pixels black_ink = cmyk;
  Pixels grey = fixtures::blank(64, 48, 1);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // A red of 200 is stored as 55 of the first ink, and the plain conversion 255 - 55 gives 200
      // back. A colour profile would give other values and so break the exact comparisons below.
      for (int b = 0; b < 3; ++b) cmyk.set(x, y, b, 255 - rgb.get(x, y, b));
      // At x = 10, y = 20 the black ink is 40 + 60 = 100, which has to print as grey 155.
      const int k = (x * 4 + y * 3) % 256;
      black_ink.set(x, y, 3, k);
      grey.set(x, y, 0, 255 - k);
    }
  fixtures::save(rgb, dir / "rgb.png", Format::png);
  fixtures::save(grey, dir / "grey.png", Format::png);
  fixtures::save(cmyk, dir / "cmyk.tif", Format::tiff);
  fixtures::save(black_ink, dir / "black.tif", Format::tiff);
  EXPECT_EQ(compute_phash(dir / "cmyk.tif"), hash_of(dir / "rgb.png"));
  EXPECT_EQ(compute_phash(dir / "black.tif"), hash_of(dir / "grey.png"));
  // A CMYK JPEG is lossy but must land near the same picture.
  fixtures::save(cmyk, dir / "cmyk.jpg", Format::jpeg, 95);
  EXPECT_LE(phash_distance(hash_of(dir / "cmyk.jpg"), hash_of(dir / "rgb.png")), 4);
}

TEST(PhashImageTest, FirstPageCounts) {
  TempDir dir;
  const Pixels first = fixtures::pattern(fixtures::Pattern::stripes, 64, 64, 21);
  const Pixels second = fixtures::pattern(fixtures::Pattern::radial_gradient, 64, 64, 22);
  fixtures::save(first, dir / "first.png", Format::png);
  fixtures::save(second, dir / "second.png", Format::png);
  // If both pages hashed alike, the check below could not tell which one was read.
  ASSERT_NE(hash_of(dir / "first.png"), hash_of(dir / "second.png"));
  fixtures::save_multipage_tiff({first, second}, dir / "pages.tif");
  EXPECT_EQ(compute_phash(dir / "pages.tif"), hash_of(dir / "first.png"));
}

// A copy stored turned, with the tag that turns it back, hashes as the
// picture it shows; without the tag it would not. Pictures without a tag
// hash as they are stored (the oracle test pins those).
TEST(PhashImageTest, EveryOrientationTagIsAppliedBeforeHashing) {
  TempDir dir;
  // Wider than high, so that the quarter turns also swap width and height.
  const Pixels shown = fixtures::pattern(fixtures::Pattern::shapes, 160, 96, 23);
  fixtures::save(shown, dir / "shown.tif", Format::tiff);
  fixtures::save(shown, dir / "shown.jpg", Format::jpeg, 95);
  // Each format has its own reference, so that the JPEG copies are compared with a JPEG and the
  // loss common to both does not count against the turning.
  const std::uint64_t lossless = bits_of(hash_of(dir / "shown.tif"));
  const std::uint64_t lossy = bits_of(hash_of(dir / "shown.jpg"));
  // These are the eight values of the EXIF orientation tag; 1 means stored upright, the others
  // cover the turns and mirror images.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const Pixels stored = fixtures::stored_turned(shown, orientation);
    const std::string name = std::to_string(orientation);
    fixtures::save(stored, dir / (name + ".tif"), Format::tiff, 0, orientation);
    fixtures::save(stored, dir / (name + ".jpg"), Format::jpeg, 95, orientation);
    fixtures::save(stored, dir / (name + "-untagged.tif"), Format::tiff);
    // The grid is turned rather than the picture, so rounding may move a bit.
    EXPECT_LE(phash_distance(bits_of(hash_of(dir / (name + ".tif"))), lossless), 1);
    // The turned pixels are compressed anew in other blocks, so a JPEG gets more room than the
    // lossless copy.
    EXPECT_LE(phash_distance(bits_of(hash_of(dir / (name + ".jpg"))), lossy), 3);
    // With orientation 1 the untagged copy is the shown picture itself. For the others the large
    // distance proves that the small ones above come from applying the tag and not from a pattern
    // that looks alike when turned.
    if (orientation > 1) {
      EXPECT_GT(phash_distance(bits_of(hash_of(dir / (name + "-untagged.tif"))), lossless), 10);
    }
  }
}

TEST(PhashImageTest, SolidColoursHashToTheMeanBitAlone) {
  TempDir dir;
  struct Row {
    int width, height, value;
    Format format;
    const char* name;
    const char* hash;
  } rows[] = {
      {1, 1, 200, Format::png, "a.png", SOLID_HASH},     {5, 3, 17, Format::png, "b.png", SOLID_HASH},
      {100, 37, 255, Format::tiff, "c.tif", SOLID_HASH}, {640, 480, 90, Format::jpeg, "d.jpg", SOLID_HASH},
      {33, 2000, 128, Format::png, "e.png", SOLID_HASH}, {3000, 7, 1, Format::webp_lossless, "f.webp", SOLID_HASH},
      {64, 64, 0, Format::png, "g.png", BLACK_HASH},     {700, 600, 0, Format::jpeg, "h.jpg", BLACK_HASH},
  };
  // The sizes run from a single pixel to strips of 33 by 2000 and 3000 by 7, because scaling must
  // not leave rounding noise that lifts another term above the median. The value 1 shows that even
  // the darkest non-black colour keeps its mean bit.
  for (const Row& r : rows) {
    fixtures::save(fixtures::blank(r.width, r.height, 3, r.value), dir / r.name, r.format);
    EXPECT_EQ(compute_phash(dir / r.name), r.hash) << r.name;
  }
}

TEST(PhashImageTest, MirroredImagesHaveUniformOddFrequencyBits) {
  // A left-right mirror image has exactly zero odd horizontal frequencies:
  // their bits (columns 1, 3, 5, 7 of each row) all compare the same way
  // with the median. Likewise odd rows for a top-bottom mirror image.
  constexpr std::uint64_t ODD_COLUMNS = 0x5555555555555555ULL;
  // The highest byte is row 0, so the bytes set to ff are rows 1, 3, 5 and 7.
  constexpr std::uint64_t ODD_ROWS = 0x00ff00ff00ff00ffULL;
  TempDir dir;
  // Even and odd sizes, larger and smaller pictures: the symmetry has to survive the scaling in
  // each case.
  for (auto [w, h] : {std::pair{64, 64}, {101, 77}, {640, 480}, {30, 18}})
    for (unsigned seed : {1u, 2u, 3u}) {
      const Pixels base = fixtures::pattern(fixtures::Pattern::smooth_noise, w, h, seed);
      const std::string tag = fmt::format("{}x{}-{}", w, h, seed);
      const fs::path lr_file = dir / fmt::format("lr{}.png", tag), tb_file = dir / fmt::format("tb{}.png", tag);
      fixtures::save(fixtures::mirrored_left_right(base), lr_file, Format::png);
      fixtures::save(fixtures::mirrored_top_bottom(base), tb_file, Format::png);
      const std::uint64_t lr = bits_of(hash_of(lr_file));
      const std::uint64_t tb = bits_of(hash_of(tb_file));
      // Which of the two it is depends on the picture: zero terms are all set when the median is
      // negative and all clear otherwise. A mix means that the scaling or the transform is not
      // exactly symmetric.
      EXPECT_TRUE((lr & ODD_COLUMNS) == 0 || (lr & ODD_COLUMNS) == ODD_COLUMNS) << tag << std::hex << " " << lr;
      EXPECT_TRUE((tb & ODD_ROWS) == 0 || (tb & ODD_ROWS) == ODD_ROWS) << tag << std::hex << " " << tb;
    }
}

TEST(PhashImageTest, BrokenFilesGiveNoValueAndPrintNothing) {
  TempDir dir;
  const Pixels p = fixtures::pattern(fixtures::Pattern::smooth_noise, 400, 300, 2);
  fixtures::save(p, dir / "good.jpg", Format::jpeg);
  fixtures::save(p, dir / "good.png", Format::png);
  fixtures::save(p, dir / "good.heic", Format::heic);
  fixtures::save(p, dir / "good.webp", Format::webp_lossless);
  fixtures::save(p, dir / "good.tif", Format::tiff);
  fixtures::save(fixtures::few_colours(400, 300, 2), dir / "good.gif", Format::gif);
  // Keeps the first part of a good file, so the header is genuine and the damage shows up only
  // further on in the data; at 0.01 little more than the start of the PNG is left.
  auto cut = [&](const char* from, const char* to, double keep) {
    const std::string bytes = testsupport::read_file(dir / from);
    write_file(dir / to, bytes.substr(0, static_cast<std::size_t>(bytes.size() * keep)));
  };
  cut("good.jpg", "truncated.jpg", 0.5);
  cut("good.png", "truncated.png", 0.5);
  cut("good.heic", "truncated.heic", 0.5);
  cut("good.webp", "truncated.webp", 0.5);
  cut("good.tif", "truncated.tif", 0.5);
  cut("good.gif", "truncated.gif", 0.5);
  cut("good.png", "header_only.png", 0.01);
  write_file(dir / "empty.png", "");
  write_file(dir / "text.gif", "GIF? no, just some text that names itself a picture\n");
  write_file(dir / "noise.jpg", std::string(5000, '\x5a'));
  write_file(dir / "drawing.png",  // an SVG: a format we never hand to a loader
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\"><rect width=\"40\" "
             "height=\"20\" fill=\"red\"/></svg>\n");
  // A PDF under an image name: the suffix lets it through, so its content has to rule it out.
  write_file(dir / "doc.jpg", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");
  // Begins with the BMP signature, but the header fields after it are nonsense.
  write_file(dir / "bad.bmp", std::string("BM") + std::string(60, '\x01'));
  // From here on the names do not lead to regular files: a folder, a link to nothing, a pipe and a
  // device.
  fs::create_directory(dir / "folder.png");
  fs::create_symlink(dir / "nowhere.png", dir / "dangling.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);  // would block a reader with no writer
  // This device delivers bytes without end, so reading it to the end of the file would never
  // finish.
  fs::create_symlink("/dev/zero", dir / "endless.jpg");

  // The capture file lies beside the temporary folder, not in it, and so has to be removed
  // separately below.
  CapturedOutput output(dir.path().parent_path() / (dir.path().filename().string() + ".out"));
  // Results are only collected while the output is captured. An expectation failing in that loop
  // would print its message into the file and make the check for silence fail as well.
  std::map<std::string, std::optional<std::string>> results;
  for (const char* name :
       {"truncated.jpg", "truncated.png", "truncated.heic", "truncated.webp", "truncated.tif", "truncated.gif",
        "header_only.png", "empty.png", "text.gif", "noise.jpg", "drawing.png", "doc.jpg", "bad.bmp", "folder.png",
        "dangling.png", "missing.png", "pipe.png", "endless.jpg"})
    results[name] = compute_phash(dir / name);
  // The output is restored before the first expectation, so failure messages reach the terminal
  // again.
  const std::string printed = output.finish();
  fs::remove(dir.path().parent_path() / (dir.path().filename().string() + ".out"));

  for (const auto& [name, hash] : results) EXPECT_EQ(hash, std::nullopt) << name;
  EXPECT_EQ(printed, "");
  // The intact originals do hash: the failures above are the damage.
  for (const char* name : {"good.jpg", "good.png", "good.heic", "good.webp", "good.tif", "good.gif"})
    EXPECT_NE(compute_phash(dir / name), std::nullopt) << name;
}

TEST(PhashImageTest, ThreadsHashConcurrentlyWithTheSameResults) {
  TempDir dir;
  std::vector<fs::path> files;
  int i = 0;
  for (fixtures::Pattern kind : fixtures::ALL_PATTERNS) {
    // Each pattern gets its own width and seed, so a result mixed up between threads is unlikely
    // to match by chance.
    const Pixels p = fixtures::pattern(kind, 150 + 10 * i, 100, static_cast<unsigned>(i));
    files.push_back(dir / fmt::format("p{}.png", i));
    fixtures::save(p, files.back(), Format::png);
    files.push_back(dir / fmt::format("j{}.jpg", i));
    fixtures::save(p, files.back(), Format::jpeg);
    ++i;
  }
  std::vector<std::string> sequential;
  // The reference values are computed on one thread before any other starts.
  for (const fs::path& f : files) sequential.push_back(hash_of(f));
  // Sized before the threads start, so the references they hold stay valid. Each thread appends to
  // its own vector, which is why no lock is needed.
  std::vector<std::vector<std::optional<std::string>>> per_thread(3);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&files, &out] {
      for (int round = 0; round < 3; ++round)
        for (const fs::path& f : files) out.push_back(compute_phash(f));
      // Called by the worker itself after its last hash, because it concerns the calling thread
      // and the main thread could not do it on its behalf.
      release_thread_image_state();
    });
  // The results may be read only after the join; until then the workers are still appending.
  for (auto& t : threads) t.join();
  for (const auto& out : per_thread) {
    ASSERT_EQ(out.size(), 3 * files.size());
    // Each round goes through the files in the same order, so result k belongs to file k %
    // files.size(): with 8 files, result 19 is file 3 in the third round.
    for (std::size_t k = 0; k < out.size(); ++k)
      EXPECT_EQ(out[k], sequential[k % files.size()]) << files[k % files.size()];
  }
}
