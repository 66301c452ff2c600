// Pictures that declare more than a decoder may spend on them: refused from
// their headers, told apart from damage, and given their size alone at the
// prompt.
#include "fingerprint/hasher.h"
#include "image/decode_bounds.h"
#include "image/gif_reader.h"
#include "image/image_decoder.h"
#include "image/jpeg_reader.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using fixtures::Format;
using image::DeclaredCost;
using image::PixelSize;
using testsupport::TempDir;

namespace {

// Returns the encoded bytes, so callers can patch the header or cut the data short. The
// progressive variant is the saved file loaded again and written with interlace on. A failed vips
// call throws, so no test goes on with half-made input.
std::string jpeg_of(const fixtures::Pixels& p, bool progressive) {
  TempDir dir;
  const fs::path file = dir.path() / "p.jpg";
  fixtures::save(p, file, Format::jpeg, 90);
  if (!progressive) return testsupport::read_file(file);
  VipsImage* loaded = nullptr;
  if (vips_jpegload(file.c_str(), &loaded, nullptr) != 0) throw std::runtime_error("jpegload failed");
  const int rc = vips_jpegsave(loaded, (dir.path() / "q.jpg").c_str(), "interlace", TRUE, nullptr);
  // The loaded image is released before the result of the save is checked, so the throw below
  // doesn't leak it.
  g_object_unref(loaded);
  if (rc != 0) throw std::runtime_error("jpegsave failed");
  return testsupport::read_file(dir.path() / "q.jpg");
}

// Gives nullopt when the format isn't recognised or the decoder doesn't start, so a caller's
// ASSERT on the result covers both as well as a failed thumbnail.
std::optional<image::Thumbnail> thumbnail_of(const fs::path& path) {
  const std::optional<image::Format> format = image::format_of_file(path);
  if (!format || !image::start_decoder()) return std::nullopt;
  return image::thumbnail(path, *format, {30, 30}, std::chrono::seconds(10));
}

}  // namespace

TEST(DecodeBoundsTest, PixelsTheirRatioToTheFileAndTheMemoryHeldDecide) {
  constexpr std::int64_t KB = 1024;
  struct Case {
    const char* name;
    // Picture size, file bytes, then bytes held while decoding. 16384 x 16384 is 268,435,456
    // pixels and passes; one more column at the same file size doesn't. A ratio of about 70,000
    // pixels per byte (2048 x 2048 in 60 bytes) still passes. For held memory, 96,000,000 bytes
    // pass and 324,000,000 don't.
    DeclaredCost cost;
    bool decoded;
  } cases[] = {
      {"a camera photo", {{6000, 4000}, 8000 * KB, 0}, true},
      {"the largest WebP", {{16384, 16384}, 40000 * KB, 0}, true},
      {"one pixel more", {{16385, 16384}, 40000 * KB, 0}, false},
      {"a JPEG's largest sides in a small file", {{65500, 65500}, 2 * KB, 0}, false},
      {"small sides in a few bytes", {{2048, 2048}, 60, 0}, true},
      {"30000 x 30000 in 3 KB", {{30000, 30000}, 3 * KB, 0}, false},
      {"a flat two-colour scan", {{10000, 8000}, 9 * KB, 0}, true},
      {"a progressive photo held whole", {{9000, 6000}, 4000 * KB, 9000 * 6000 * 3 * 2}, false},
      {"a progressive photo that fits", {{6000, 4000}, 4000 * KB, 6000 * 4000 * 2 * 2}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(image::within_bounds(c.cost), c.decoded) << c.name;
}

TEST(DecodeBoundsTest, BombsAreRefusedFromTheirHeadersAndToldApartFromDamage) {
  TempDir dir;
  // The true size is 64 x 48, which the cut files below must still report, since half of the bytes
  // is enough to keep the header.
  const fixtures::Pixels p = fixtures::pattern(fixtures::Pattern::smooth_noise, 64, 48, 3);
  fixtures::save(p, dir.path() / "small.png", Format::png);
  const std::string png = testsupport::read_file(dir.path() / "small.png");
  const std::string baseline = jpeg_of(p, false), progressive = jpeg_of(p, true);
  struct Case {
    const char* name;
    std::string bytes;
    // Tells the two kinds of failure apart: neither gives a hash, but only a picture refused for
    // its declared size sets this flag.
    bool over_bound;
    PixelSize declared;  // what the prompt's caption shows
  };
  const Case cases[] = {
      {"progressive.jpg", fixtures::jpeg_declaring(progressive, 30000, 30000), true, {30000, 30000}},
      {"baseline.jpg", fixtures::jpeg_declaring(baseline, 65500, 65500), true, {65500, 65500}},
      {"screen.gif", fixtures::gif_declaring(65535, 65535), true, {65535, 65535}},
      {"wide.png", fixtures::png_declaring(png, 30000, 20000), true, {30000, 20000}},
      // Damage is no bomb: a picture cut short, a header without pixels.
      {"cut.jpg", baseline.substr(0, baseline.size() / 2), false, {64, 48}},
      {"cut.png", png.substr(0, png.size() / 2), false, {64, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    testsupport::write_file(file, c.bytes);
    const PhashResult result = phash_of(file);
    EXPECT_FALSE(result.value.has_value());
    EXPECT_EQ(result.over_bound, c.over_bound);
    const std::optional<image::Thumbnail> t = thumbnail_of(file);
    // Even a picture that can't be decoded yields a thumbnail object, holding its declared size
    // and no pixels. ASSERT stops here because the next lines dereference it.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->full, c.declared);
    EXPECT_FALSE(t->has_pixels());
  }
  // Under 64 bytes declare 65535 x 65535, over four billion pixels, so the size of a file says
  // nothing about the cost of decoding it.
  EXPECT_LT(fixtures::gif_declaring(65535, 65535).size(), 64u);
  // The same pictures whole are hashed and shown.
  testsupport::write_file(dir.path() / "whole.jpg", progressive);
  // The counterpart to the loop above: without it, a decoder that refused everything would pass.
  // whole.jpg holds the same progressive bytes that were patched for progressive.jpg.
  for (const char* whole : {"small.png", "whole.jpg"}) {
    SCOPED_TRACE(whole);
    EXPECT_TRUE(phash_of(dir.path() / whole).value.has_value());
    const std::optional<image::Thumbnail> t = thumbnail_of(dir.path() / whole);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->has_pixels());
  }
}

TEST(DecodeBoundsTest, DecodingStopsAtItsDeadline) {
  TempDir dir;
  const fixtures::Pixels p = fixtures::pattern(fixtures::Pattern::shapes, 200, 150, 4);
  fixtures::save(p, dir.path() / "a.jpg", Format::jpeg);
  fixtures::save(p, dir.path() / "a.gif", Format::gif);
  // Already over before the call starts, so the result doesn't depend on the machine's speed. Each
  // file is also read with a minute to spare, which shows that the deadline alone makes the
  // difference.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Running out of time is reported with the same outcome as a picture that declares too much, not
  // as damage.
  EXPECT_EQ(image::reduce_jpeg(dir.path() / "a.jpg", 0, past).outcome, image::JpegReduction::Outcome::over_bound);
  EXPECT_EQ(image::reduce_jpeg(dir.path() / "a.jpg", 0, later).outcome, image::JpegReduction::Outcome::reduced);
  EXPECT_EQ(image::reduce_gif(dir.path() / "a.gif", past).outcome, image::Reduction::Outcome::over_bound);
  EXPECT_EQ(image::reduce_gif(dir.path() / "a.gif", later).outcome, image::Reduction::Outcome::reduced);
}

// A progressive JPEG keeps every coefficient until its last scan: one too
// large to hold is refused, while the same picture stored baseline (read a
// few rows at a time) is hashed.
TEST(DecodeMemoryBoundTest, AProgressiveJpegTooLargeToHoldIsRefused) {
  TempDir dir;
  // 6800 x 6800 is 46,240,000 pixels, far below the pixel count accepted above, so the memory held
  // has to decide here.
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 6800, 6800, "bands", 3, nullptr), 0);
  VipsImage* srgb = nullptr;
  ASSERT_EQ(vips_copy(black, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  // The copy keeps its own reference to its source, so this one can be dropped at once.
  g_object_unref(black);
  const fs::path progressive = dir.path() / "progressive.jpg", baseline = dir.path() / "baseline.jpg";
  // The two files differ only in interlace. Subsampling is off so that all three planes keep full
  // resolution, which the expected byte count below relies on.
  for (const auto& [file, interlace] : {std::pair{progressive, TRUE}, {baseline, FALSE}})
    ASSERT_EQ(vips_jpegsave(srgb, file.c_str(), "Q", 50, "interlace", interlace, "subsample_mode",
                            VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr),
              0);
  g_object_unref(srgb);
  const std::optional<DeclaredCost> held = image::jpeg_declared_cost(progressive);
  ASSERT_TRUE(held.has_value());
  // 6800 / 8 gives 850 blocks a side, and each block has 64 coefficients of two bytes, so 128
  // bytes. In all that is 277,440,000 bytes.
  EXPECT_EQ(held->held_bytes, std::int64_t{850 * 850} * 3 * 128);  // three planes of 8 x 8 blocks
  EXPECT_GT(held->held_bytes, image::MAX_DECODER_BYTES);
  EXPECT_EQ(image::jpeg_declared_cost(baseline)->held_bytes, 0);
  const PhashResult refused = phash_of(progressive);
  EXPECT_FALSE(refused.value.has_value());
  EXPECT_TRUE(refused.over_bound);
  EXPECT_TRUE(phash_of(baseline).value.has_value());
}
