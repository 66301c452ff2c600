// Thumbnails of real picture files, and the group's preview as the prompt
// shows it.
#include "console/group_prompt.h"
#include "console/preview.h"
#include "fingerprint/hasher.h"
#include "group/matcher.h"
#include "group/matcher_rules.h"
#include "image/image_decoder.h"
#include "image/image_signature.h"
#include "scan/scanner.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>

namespace fs = std::filesystem;
using fixtures::Format;
using image::PixelSize;
using testsupport::TempDir;

namespace {

std::optional<image::Thumbnail> thumbnail_of(const fs::path& path, PixelSize box,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::optional<image::Format> format = image::format_of_file(path);
  if (!format || !image::start_decoder()) return std::nullopt;
  return image::thumbnail(path, *format, box, limit);
}

size_t count_of(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

TEST(ThumbnailTest, SizesAreUprightAndThumbnailsFitTheirBox) {
  TempDir dir;
  const fixtures::Pixels wide = fixtures::pattern(fixtures::Pattern::diagonal_gradient, 300, 200, 3);
  struct Case {
    const char* name;
    Format format;
    int orientation;
    PixelSize full;
    PixelSize thumbnail;
  } cases[] = {
      {"plain.jpg", Format::jpeg, 0, {300, 200}, {30, 20}},
      {"turned.jpg", Format::jpeg, 6, {200, 300}, {20, 30}},  // a quarter turn: upright it stands
      {"mirrored.jpg", Format::jpeg, 2, {300, 200}, {30, 20}},
      {"a.png", Format::png, 0, {300, 200}, {30, 20}},
      {"a.gif", Format::gif, 0, {300, 200}, {30, 20}},
      {"a.webp", Format::webp_lossless, 0, {300, 200}, {30, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::save(wide, dir.path() / c.name, c.format, 90, c.orientation);
    const std::optional<image::Thumbnail> t = thumbnail_of(dir.path() / c.name, {30, 30});
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->full, c.full);
    EXPECT_EQ(t->size, c.thumbnail);
    EXPECT_EQ(t->rgb.size(), static_cast<size_t>(c.thumbnail.count()) * 3);
  }
  // Never enlarged.
  fixtures::save(fixtures::blank(4, 3, 3, 80), dir.path() / "tiny.png", Format::png);
  const std::optional<image::Thumbnail> tiny = thumbnail_of(dir.path() / "tiny.png", {30, 30});
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->size, (PixelSize{4, 3}));
}

TEST(ThumbnailTest, NothingForWhatCannotBeReadAndOnlyTheSizeForALatePicture) {
  TempDir dir;
  testsupport::write_file(dir.path() / "fake.jpg", "\xff\xd8\xff\xe0 not really a picture");
  EXPECT_FALSE(thumbnail_of(dir.path() / "fake.jpg", {30, 30}).has_value());

  // Cut short after its header: the size is known, the pixels are not.
  fixtures::save(fixtures::pattern(fixtures::Pattern::white_noise, 400, 300, 4), dir.path() / "whole.png", Format::png);
  const std::string whole = testsupport::read_file(dir.path() / "whole.png");
  testsupport::write_file(dir.path() / "cut.png", whole.substr(0, whole.size() / 3));
  const std::optional<image::Thumbnail> cut = thumbnail_of(dir.path() / "cut.png", {30, 30});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->full, (PixelSize{400, 300}));
  EXPECT_FALSE(cut->has_pixels());

  // No time at all to decode: the size alone.
  fixtures::save(fixtures::pattern(fixtures::Pattern::white_noise, 3000, 2000, 5), dir.path() / "big.png", Format::png);
  const std::optional<image::Thumbnail> late =
      thumbnail_of(dir.path() / "big.png", {30, 30}, std::chrono::milliseconds(0));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->full, (PixelSize{3000, 2000}));
  EXPECT_FALSE(late->has_pixels());
}

// Thumbnails made on many threads at once, as the prompt's picture pool
// makes them: each must be whole and of its own picture. The image
// library's vector code generator shares one code area between threads
// without guarding its release, so pictures shrunk with it on several
// threads at once corrupted the heap now and then; this runs enough of
// them at once to show that within a few rounds.
TEST(ThumbnailTest, ManyThreadsAtOnceEachGetTheirOwnWholePicture) {
  TempDir dir;
  constexpr int PICTURES = 24, ROUNDS = 8;
  std::vector<fs::path> paths;
  for (int i = 0; i < PICTURES; ++i) {
    paths.push_back(dir.path() / fmt::format("p{}.png", i));
    fixtures::save(fixtures::blank(90, 60, 3, 10 * i), paths.back(), Format::png);
  }
  const std::unique_ptr<ThreadPool> pool = preview::make_picture_pool();
  ASSERT_NE(pool, nullptr);
  for (int round = 0; round < ROUNDS; ++round) {
    const std::vector<std::optional<image::Thumbnail>> read =
        preview::read_pictures(pool.get(), paths, {30, 30}, std::chrono::seconds(30), std::chrono::seconds(30));
    ASSERT_EQ(read.size(), paths.size());
    for (int i = 0; i < PICTURES; ++i) {
      SCOPED_TRACE(fmt::format("round {}, picture {}", round, i));
      ASSERT_TRUE(read[i] && read[i]->has_pixels());
      ASSERT_EQ(read[i]->size, (PixelSize{30, 20}));
      const auto [lo, hi] = std::minmax_element(read[i]->rgb.begin(), read[i]->rgb.end());
      EXPECT_EQ(*lo, 10 * i);
      EXPECT_EQ(*hi, 10 * i);
    }
  }
}

namespace {

// A flat colour with a little grain (none for seed 0), so that a JPEG of it
// has entropy data worth cutting.
fixtures::Pixels grainy(int width, int height, std::array<int, 3> rgb, unsigned seed) {
  fixtures::Pixels p = fixtures::blank(width, height, 3);
  const fixtures::Pixels grain = fixtures::pattern(fixtures::Pattern::white_noise, width, height, seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < 3; ++b)
        p.set(x, y, b, std::clamp(rgb[b] + (seed == 0 ? 0 : (grain.get(x, y, b) - 128) / 16), 0, 255));
  return p;
}

// The picture's mean colour over rows [top, bottom).
std::array<double, 3> mean_colour(const image::Thumbnail& t, int top, int bottom) {
  std::array<double, 3> sum{};
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < t.size.width; ++x)
      for (int b = 0; b < 3; ++b) sum[b] += t.rgb[(static_cast<size_t>(y) * t.size.width + x) * 3 + b];
  const double n = static_cast<double>(bottom - top) * t.size.width;
  for (double& v : sum) v /= n;
  return sum;
}

enum class Hue { red, green, blue, other };

Hue hue_of(const std::array<double, 3>& c) {
  for (int b = 0; b < 3; ++b)
    if (c[b] > 150 && c[(b + 1) % 3] < 80 && c[(b + 2) % 3] < 80) return static_cast<Hue>(b);
  return Hue::other;
}

Hue hue_of(const image::Thumbnail& t) { return hue_of(mean_colour(t, 0, t.size.height)); }

constexpr std::array<int, 3> RED{220, 30, 30}, GREEN{30, 200, 30}, BLUE{30, 30, 220};

// A blue photo of 600 x 400 (as stored) whose EXIF block carries `embedded`.
fs::path blue_photo_with(const fs::path& dir, const std::string& name, const std::string& embedded,
                         int orientation = 0) {
  fixtures::save_jpeg_with_thumbnail(grainy(600, 400, BLUE, 1), embedded, dir / name, orientation);
  return dir / name;
}

std::string red_jpeg(int width, int height, unsigned seed = 2) {
  return fixtures::jpeg_bytes(grainy(width, height, RED, seed));
}

// Sets the 32-bit value of the EXIF entry `tag` (a LONG, count 1) wherever
// it is in the file, in either byte order; false when there is none.
bool patch_exif_long(std::string& file, std::uint16_t tag, std::uint32_t value) {
  auto put = [](bool big_endian, std::uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return big_endian ? s : std::string(s.rbegin(), s.rend());
  };
  bool patched = false;
  for (const bool big : {true, false}) {
    const std::string entry = put(big, tag, 2) + put(big, 4, 2) + put(big, 1, 4);
    for (size_t at = file.find(entry); at != std::string::npos; at = file.find(entry, at + 1)) {
      file.replace(at + entry.size(), 4, put(big, value, 4));
      patched = true;
    }
  }
  return patched;
}

constexpr std::uint16_t THUMBNAIL_LENGTH_TAG = 0x0202;

}  // namespace

TEST(EmbeddedThumbnailTest, APhotosOwnThumbnailIsShownTurnedAsThePhotoWithThePhotosSize) {
  TempDir dir;
  // Plain: the red thumbnail, not the blue photo, at the photo's size.
  const fs::path plain = blue_photo_with(dir.path(), "plain.jpg", red_jpeg(150, 100));
  const std::optional<image::Thumbnail> t = thumbnail_of(plain, {30, 30});
  ASSERT_TRUE(t && t->has_pixels());
  EXPECT_EQ(t->full, (PixelSize{600, 400}));
  EXPECT_EQ(t->size, (PixelSize{30, 20}));
  EXPECT_EQ(hue_of(*t), Hue::red);

  // Turned by a quarter (orientation 6): the thumbnail's left half, red,
  // becomes the top; its right half, green, the bottom.
  fixtures::Pixels halves = grainy(150, 100, RED, 3);
  const fixtures::Pixels green = grainy(150, 100, GREEN, 4);
  for (int y = 0; y < 100; ++y)
    for (int x = 75; x < 150; ++x)
      for (int b = 0; b < 3; ++b) halves.set(x, y, b, green.get(x, y, b));
  const fs::path turned = blue_photo_with(dir.path(), "turned.jpg", fixtures::jpeg_bytes(halves), 6);
  const std::optional<image::Thumbnail> u = thumbnail_of(turned, {30, 30});
  ASSERT_TRUE(u && u->has_pixels());
  EXPECT_EQ(u->full, (PixelSize{400, 600}));
  EXPECT_EQ(u->size, (PixelSize{20, 30}));
  EXPECT_EQ(hue_of(mean_colour(*u, 0, 13)), Hue::red);
  EXPECT_EQ(hue_of(mean_colour(*u, 17, 30)), Hue::green);

  // The caption at the prompt gives the photo's upright size.
  std::vector<FileInfo> records{{turned, "turned.jpg", 1, 1.0}};
  DupGroup group{Tier::possible, GroupReason::phash, {&records[0]}};
  testsupport::CapturedConsole out(true, 120);
  preview::GroupPreview preview(true, preview::Protocol::half_blocks);
  preview.show_pictures(group);
  EXPECT_NE(out.text().find("[1] 400x600"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("150x100"), std::string::npos);
}

TEST(EmbeddedThumbnailTest, ThePerceptualHashIsThePhotosOwn) {
  TempDir dir;
  const fs::path with = blue_photo_with(dir.path(), "with.jpg", red_jpeg(150, 100));
  fixtures::save(grainy(600, 400, BLUE, 1), dir.path() / "without.jpg", Format::jpeg, 90);
  ASSERT_TRUE(phash_available());
  const std::optional<std::string> a = compute_phash(with), b = compute_phash(dir.path() / "without.jpg");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(EmbeddedThumbnailTest, AThumbnailThatCannotStandForThePhotoLeavesThePhotoShown) {
  TempDir dir;
  const std::string red = red_jpeg(150, 100);
  std::string length_past_block;
  {
    const fs::path p = blue_photo_with(dir.path(), "source.jpg", red);
    length_past_block = testsupport::read_file(p);
    ASSERT_TRUE(patch_exif_long(length_past_block, THUMBNAIL_LENGTH_TAG, 0x00FFFFF0));
  }
  std::string cut_short = red.substr(0, red.size() / 2);
  std::string not_a_jpeg(2000, 'x');
  std::string bad_start = red;
  bad_start[1] = 0;
  struct Case {
    const char* name;
    std::string file;  // the whole file when `embedded` is empty
    std::string embedded;
  } cases[] = {
      {"other proportions (letterboxed 4:3)", "", red_jpeg(160, 120)},
      {"too small for the box", "", red_jpeg(15, 10)},
      {"larger than the photo", "", red_jpeg(900, 600, 0)},  // flat, to fit in the EXIF block
      {"cut short", "", cut_short},
      {"not a JPEG", "", not_a_jpeg},
      {"no JPEG signature", "", bad_start},
      {"length reaching past the EXIF block", length_past_block, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "photo.jpg";
    if (c.embedded.empty())
      testsupport::write_file(p, c.file);
    else
      blue_photo_with(dir.path(), "photo.jpg", c.embedded);
    const std::optional<image::Thumbnail> t = thumbnail_of(p, {30, 30});
    ASSERT_TRUE(t && t->has_pixels());
    EXPECT_EQ(t->full, (PixelSize{600, 400}));
    EXPECT_EQ(t->size, (PixelSize{30, 20}));
    EXPECT_EQ(hue_of(*t), Hue::blue);
  }
}

TEST(EmbeddedThumbnailTest, AFileCutInsideItsExifBlockGivesNothing) {
  TempDir dir;
  const std::string red = red_jpeg(150, 100);
  const std::string whole = testsupport::read_file(blue_photo_with(dir.path(), "whole.jpg", red));
  const size_t thumbnail_at = whole.find(red.substr(0, 64));
  ASSERT_NE(thumbnail_at, std::string::npos);
  for (const size_t cut : {thumbnail_at - 20, thumbnail_at + red.size() / 2, thumbnail_at + red.size() - 1}) {
    SCOPED_TRACE(cut);
    testsupport::write_file(dir.path() / "cut.jpg", whole.substr(0, cut));
    EXPECT_FALSE(thumbnail_of(dir.path() / "cut.jpg", {30, 30}).has_value());
  }
}

namespace {

// A group of `pictures` PNGs of 60 x 40 (the last turned JPEG of 40 x 60
// when `turned` is set) and one text file.
struct PictureGroup {
  TempDir dir;
  std::vector<FileInfo> records;
  DupGroup group{Tier::possible, GroupReason::phash, {}};

  explicit PictureGroup(int pictures) {
    const fixtures::Pixels p = fixtures::pattern(fixtures::Pattern::shapes, 60, 40, 9);
    for (int i = 0; i < pictures; ++i) {
      const std::string name = fmt::format("p{}.png", i);
      fixtures::save(p, dir.path() / name, Format::png);
      records.emplace_back(dir.path() / name, name, 100 + i, 1.0);
    }
    testsupport::write_file(dir.path() / "notes.txt", "words");
    records.emplace_back(dir.path() / "notes.txt", "notes.txt", 5, 1.0);
    for (FileInfo& r : records) group.files.push_back(&r);
  }
};

std::string shown(const PictureGroup& g, int width, bool thumbnails) {
  testsupport::CapturedConsole out(true, width);
  preview::GroupPreview preview(thumbnails, preview::Protocol::half_blocks);
  preview.show_pictures(g.group);
  const KeeperSuggestion s = preview.suggest(g.group, {});
  show_suggestion(s.index, keeper_reason_text(s, {}), 0);
  return out.text();
}

std::string without_styles(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

}  // namespace

TEST(GroupPreviewTest, ThumbnailsSideBySideWrapAtTheWidthWithCaptionsUnderThem) {
  const PictureGroup g(7);
  // 120 columns hold six boxes of at least 16 columns: each gets 18.
  const std::string text = without_styles(shown(g, 120, true));
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  // 60 x 40 shrinks to 18 x 12: six lines of half blocks a row.
  ASSERT_EQ(lines.size(), 6u + 1u + 6u + 1u + 1u) << text;
  EXPECT_EQ(count_of(lines[0], "\u2580"), 6u * 18u);
  EXPECT_EQ(count_of(lines[7], "\u2580"), 1u * 18u);
  EXPECT_EQ(lines[6],
            "  [1] 60x40           [2] 60x40           [3] 60x40           [4] 60x40           [5] 60x40           [6] "
            "60x40");
  EXPECT_EQ(lines[13], "  [7] 60x40");
  EXPECT_EQ(lines[14], "  Suggested: [7] (larger file) \u00b7 S keeps it");
  // The text file gets neither a thumbnail nor a caption.
  EXPECT_EQ(text.find("[8]"), std::string::npos);
}

// The box follows the terminal: the width shared among a row's pictures,
// at most 40 columns by 20 rows, at least 16 columns.
TEST(GroupPreviewTest, TheBoxIsTheRowsShareOfTheTerminal) {
  using preview::Layout;
  struct Case {
    int width;
    std::size_t pictures;
    Layout expected;
  } cases[] = {
      {160, 2, {40, 20, 2}}, {160, 3, {40, 20, 3}}, {160, 5, {30, 15, 5}}, {160, 8, {18, 9, 8}}, {80, 1, {40, 20, 1}},
      {80, 3, {24, 12, 3}},  {80, 8, {18, 9, 4}},   {30, 2, {28, 14, 1}},  {17, 1, {0, 0, 0}},   {120, 0, {0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preview::thumbnail_layout(c.width, c.pictures), c.expected) << c.width << " columns, " << c.pictures;
  // Two pictures on a wide terminal are drawn 40 half blocks wide.
  const fixtures::Pixels wide = fixtures::pattern(fixtures::Pattern::shapes, 600, 300, 3);
  TempDir dir;
  std::vector<FileInfo> records;
  for (const char* name : {"a.png", "b.png"}) {
    fixtures::save(wide, dir.path() / name, Format::png);
    records.emplace_back(dir.path() / name, name, 100, 1.0);
  }
  DupGroup group{Tier::possible, GroupReason::phash, {&records[0], &records[1]}};
  testsupport::CapturedConsole out(true, 160);
  preview::GroupPreview preview(true, preview::Protocol::half_blocks);
  preview.show_pictures(group);
  const std::string first_line = out.text().substr(0, out.text().find('\n'));
  EXPECT_EQ(count_of(first_line, "\u2580"), 2u * 40u) << out.text();
}

// Exact copies are one picture: it is shown once, for all of them.
TEST(GroupPreviewTest, AGroupOfExactCopiesShowsOnePicture) {
  PictureGroup g(3);
  g.group.tier = Tier::definite;
  g.group.reason = GroupReason::sha256;
  const std::string text = without_styles(shown(g, 120, true));
  EXPECT_NE(text.find("  [1] 60x40  all 4 identical\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[2]"), std::string::npos) << text;
  const std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_EQ(count_of(first_line, "\u2580"), 40u) << text;
}

TEST(GroupPreviewTest, WithoutRoomOrThumbnailsOnlyTheSizesAreShown) {
  const PictureGroup g(3);
  // Wide, but thumbnails are off: the sizes on one line.
  EXPECT_EQ(without_styles(shown(g, 120, false)),
            "  [1] 60x40  [2] 60x40  [3] 60x40\n  Suggested: [3] (larger file) \u00b7 S keeps it\n");
  // Too narrow for a thumbnail box: the sizes, each on its own line.
  const std::string tight = without_styles(shown(g, 17, true));
  EXPECT_EQ(tight, "  [1] 60x40\n  [2] 60x40\n  [3] 60x40\n  Suggested: [3] (larger file) \u00b7 S keeps it\n");
  // A narrow line wraps the sizes rather than cutting them.
  const std::string narrow = without_styles(shown(PictureGroup(3), 28, false));
  EXPECT_EQ(narrow, "  [1] 60x40  [2] 60x40\n  [3] 60x40\n  Suggested: [3] (larger file) \u00b7 S keeps it\n");
}

TEST(GroupPreviewTest, ImageProtocolsDrawEachPictureAtTheTopOfItsSlot) {
  const PictureGroup g(2);
  struct Case {
    preview::Protocol protocol;
    const char* starts;  // what each picture begins with
  } cases[] = {
      {preview::Protocol::kitty, "\x1b_Ga=T,f=24,s=60,v=40,"},
      {preview::Protocol::iterm2, "\x1b]1337;File=inline=1;"},
      {preview::Protocol::sixel, "\x1bP0;1;0q\"1;1;60;40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts + 1);
    testsupport::CapturedConsole out(true, 120);
    preview::GroupPreview preview(true, c.protocol);
    preview.show_pictures(g.group);
    const std::string& text = out.text();
    // Not a terminal here, so the cell is taken as 8 x 16 pixels: the
    // 60 x 40 pictures (never enlarged) take 3 lines, made room for first.
    ASSERT_TRUE(text.starts_with("\n\n\n\x1b[3A")) << text.substr(0, 20);
    const size_t first = text.find(std::string("\x1b"
                                               "7\x1b[3G") +
                                   c.starts);
    const size_t second = text.find(std::string("\x1b"
                                                "7\x1b[45G") +
                                    c.starts);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    const size_t below = text.find("\x1b[3B\r");
    ASSERT_NE(below, std::string::npos);
    EXPECT_EQ(without_styles(text.substr(below + 5)), "  [1] 60x40                                 [2] 60x40\n");
  }
}

TEST(GroupPreviewTest, PicturesReadAheadServeOnlyTheGroupTheyWereReadFor) {
  const PictureGroup three(3), one(1);
  testsupport::CapturedConsole out(true, 120);
  preview::GroupPreview preview(false, preview::Protocol::half_blocks);
  preview.prepare(three.group);
  preview.show_pictures(one.group);  // not the group read ahead
  EXPECT_EQ(without_styles(out.text()), "  [1] 60x40\n");
  out.clear();
  preview.prepare(three.group);
  preview.show_pictures(three.group);
  EXPECT_EQ(without_styles(out.text()), "  [1] 60x40  [2] 60x40  [3] 60x40\n");
}
