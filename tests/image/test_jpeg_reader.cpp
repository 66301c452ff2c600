// The JPEG reader must see exactly the pixels libvips' loader sees: the
// hashes it feeds are compared with hashes computed before it existed.
#include "image/jpeg_reader.h"

#include "fingerprint/phash.h"
#include "image/image_decoder.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using image::JpegReduction;
using testsupport::TempDir;

namespace {

// Lets unique_ptr drop one GObject reference, so early returns and failed assertions release the
// image too.
struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// libvips copies the pixels, so the image may outlive `p`. A failure throws because gtest's ASSERT
// macros cannot be used in a function that returns a value.
ImagePtr to_vips(const fixtures::Pixels& p) {
  VipsImage* image =
      vips_image_new_from_memory_copy(p.bytes.data(), p.bytes.size(), p.width, p.height, p.bands, VIPS_FORMAT_UCHAR);
  if (image == nullptr) throw std::runtime_error("vips_image_new_from_memory_copy failed");
  // Raw memory carries no colour meaning, so the band count chooses it: one band is grey, any
  // other count is taken as sRGB.
  image->Type = p.bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return ImagePtr(image);
}

// The grid from the pixels libvips' JPEG loader gives for `path`.
std::optional<phash::Grid> grid_through_libvips(const fs::path& path, int shrink) {
  VipsImage* loaded = nullptr;
  // The options are name and value pairs closed by a null pointer; without that end mark libvips
  // would read on past the arguments.
  if (vips_jpegload(path.c_str(), &loaded, "shrink", shrink, nullptr) != 0) return std::nullopt;
  // Owned from here on, so the early return below releases it.
  const ImagePtr image(loaded);
  std::size_t bytes = 0;
  // libvips loads lazily, so the pixels are decoded in this call, and damage in the picture data
  // may show only now, as a null result.
  void* memory = vips_image_write_to_memory(image.get(), &bytes);
  if (memory == nullptr) return std::nullopt;
  const phash::PixelLayout layout{image->Bands == 1 ? phash::Colour::grey : phash::Colour::rgb, image->Bands, 1};
  phash::GreyReducer reducer(image->Xsize, image->Ysize);
  // Rows are packed without padding: 333 pixels of three bands take 999 bytes. Widening first
  // keeps the product out of int.
  const std::size_t row_bytes = static_cast<std::size_t>(image->Xsize) * image->Bands;
  for (int y = 0; y < image->Ysize; ++y)
    reducer.add_pixels(static_cast<const unsigned char*>(memory) + row_bytes * y, layout);
  // The buffer belongs to the caller and came from GLib's allocator, hence g_free. The grid is
  // asked for afterwards, so the reducer must be done with each row once add_pixels returns.
  g_free(memory);
  return reducer.result();
}

}  // namespace

// Both readers get the same saved file, so what JPEG compression loses is lost to both and the
// grids can be compared exactly.
TEST(JpegReaderTest, SameGridAsLibvipsForEveryKindOfJpeg) {
  TempDir dir;
  // Neither side is a multiple of 8 or 16 (333 = 20 * 16 + 13, 251 = 15 * 16 + 11), so the blocks
  // at the right and bottom edges are only partly picture.
  const fixtures::Pixels colour = fixtures::pattern(fixtures::Pattern::smooth_noise, 333, 251, 4);
  const fixtures::Pixels detail = fixtures::pattern(fixtures::Pattern::shapes, 640, 480, 5);
  fixtures::Pixels grey = fixtures::blank(300, 200, 1);
  // A slanted ramp that wraps to stay within a byte: at x = 36, y = 2 the sum 258 becomes 2.
  for (int y = 0; y < grey.height; ++y)
    for (int x = 0; x < grey.width; ++x) grey.set(x, y, 0, (x * 7 + y * 3) % 256);
  struct Case {
    const char* name;
    // A reference, so the pictures above must outlive the table.
    const fixtures::Pixels& pixels;
    int quality;
    bool progressive;
    VipsForeignSubsample subsample;
    // Counted in coding blocks (MCUs) between markers; 0 writes none.
    int restart_interval;
    int shrink_min_side;
  };
  const Case cases[] = {
      {"baseline 4:2:0", colour, 75, false, VIPS_FOREIGN_SUBSAMPLE_ON, 0, 0},
      {"baseline 4:4:4", colour, 95, false, VIPS_FOREIGN_SUBSAMPLE_OFF, 0, 0},
      {"progressive", detail, 85, true, VIPS_FOREIGN_SUBSAMPLE_ON, 0, 0},
      {"restart markers", detail, 80, false, VIPS_FOREIGN_SUBSAMPLE_ON, 3, 0},
      {"grey", grey, 90, false, VIPS_FOREIGN_SUBSAMPLE_AUTO, 0, 0},
      {"shrunk on load by 4", detail, 85, false, VIPS_FOREIGN_SUBSAMPLE_ON, 0, 120},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".jpg");
    ASSERT_EQ(vips_jpegsave(to_vips(c.pixels).get(), file.c_str(), "Q", c.quality, "interlace", c.progressive,
                            "subsample_mode", c.subsample, "restart_interval", c.restart_interval, nullptr),
              0)
        << c.name;
    // libvips is told the factor, while reduce_jpeg gets only the smallest side and must arrive at
    // the same one. In the last case 640x480 divided by 4 is 160x120, whose short side is exactly
    // the 120 asked for.
    const int shrink = image::jpeg_shrink_factor(c.pixels.width, c.pixels.height, c.shrink_min_side);
    const std::optional<phash::Grid> expected = grid_through_libvips(file, shrink);
    ASSERT_TRUE(expected) << c.name;
    const JpegReduction got = image::reduce_jpeg(file, c.shrink_min_side);
    // Checked before the grid, which is compared only for a picture that was really reduced.
    ASSERT_EQ(got.outcome, JpegReduction::Outcome::reduced) << c.name;
    EXPECT_EQ(got.grid, *expected) << c.name;  // bit for bit
  }
}

TEST(JpegReaderTest, DamageAndInkColoursAreTold) {
  TempDir dir;
  const fixtures::Pixels p = fixtures::pattern(fixtures::Pattern::smooth_noise, 400, 300, 2);
  fixtures::save(p, dir / "good.jpg", fixtures::Format::jpeg);
  const std::string good = testsupport::read_file(dir / "good.jpg");
  // The start of the file is sound and the data stops halfway; a partly read picture must not pass
  // as reduced.
  testsupport::write_file(dir / "cut.jpg", good.substr(0, good.size() / 2));
  testsupport::write_file(dir / "header.jpg", good.substr(0, 300));
  // These first bytes are enough to be taken for a JPEG by signature, so the reader itself has to
  // find that no picture follows.
  testsupport::write_file(dir / "not.jpg", "\xFF\xD8\xFF\xE0 but nothing of a picture after the marker");
  VipsImage* cmyk = nullptr;
  ASSERT_EQ(vips_colourspace(to_vips(p).get(), &cmyk, VIPS_INTERPRETATION_CMYK, nullptr), 0);
  // Takes over the reference vips_colourspace handed out; `cmyk` stays usable until the end of the
  // test.
  const ImagePtr owned(cmyk);
  ASSERT_EQ(vips_jpegsave(cmyk, (dir / "cmyk.jpg").c_str(), nullptr), 0);

  struct Case {
    const char* name;
    JpegReduction::Outcome outcome;
  };
  // The CMYK file is whole, so it has an outcome of its own, apart from damage. missing.jpg is
  // never written: a file that cannot be opened counts as damaged.
  for (const Case& c :
       {Case{"good.jpg", JpegReduction::Outcome::reduced}, Case{"cut.jpg", JpegReduction::Outcome::damaged},
        Case{"header.jpg", JpegReduction::Outcome::damaged}, Case{"not.jpg", JpegReduction::Outcome::damaged},
        Case{"missing.jpg", JpegReduction::Outcome::damaged}, Case{"cmyk.jpg", JpegReduction::Outcome::other_colours}})
    EXPECT_EQ(image::reduce_jpeg(dir / c.name, 0).outcome, c.outcome) << c.name;
}

// A pipe put where a picture was must not hold the reader: it is refused
// at once. (Should the reader block, a writer is opened after a while only
// to let it go.)
TEST(JpegReaderTest, APipeInThePicturesPlaceIsRefusedWithoutWaiting) {
  TempDir dir;
  const fs::path pipe = dir / "photo.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The launch policy matters: a deferred call would not start until get(), and wait_for would
  // never report it ready.
  auto reading = std::async(std::launch::async, [&] { return image::reduce_jpeg(pipe, 0).outcome; });
  const bool finished = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!finished) {
    // Without O_NONBLOCK this open could itself hang if no reader is there. A stuck reader must be
    // let go, since get() and the future's destructor both wait for it.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  // EXPECT rather than ASSERT, so the test goes on to collect the result.
  EXPECT_TRUE(finished) << "the reader waited for a writer";
  EXPECT_EQ(reading.get(), JpegReduction::Outcome::damaged);
}
