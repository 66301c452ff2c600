// Name normalization, SHA-256, hash distance and the perceptual-hash
// arithmetic. Nothing here needs an image library; decoding is tested in
// test_phash_images.cpp.
#include "fingerprint/hasher.h"
#include "fingerprint/phash.h"
#include "os/os_error.h"
#include "support/test_support.h"
#include "util/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <algorithm>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// ---- normalize_name ----

TEST(NormalizeNameTest, RemovesCopyMarkersFromTheEnd) {
  struct Row {
    std::string_view stem, normalized;
  } rows[] = {
      // copy: whatever run of blanks, underscores and hyphens precedes it goes too
      {"Invoice - Copy", "invoice"},
      {"Invoice_copy", "invoice"},
      {"photocopy", "photo"},
      // digits in parentheses, no blanks inside
      {"scan (2)", "scan"},
      {"scan(15)", "scan"},
      {"IMG_2041(1)", "img_2041"},
      {"report ( 2)", "report ( 2)"},
      // word markers need an underscore directly before them
      {"plan_backup", "plan"},
      {"plan - _old", "plan"},
      {"thesis_V3", "thesis"},
      {"data_v01", "data"},
      {"plan-old", "plan-old"},
      {"plan old", "plan old"},
      {"draft_v", "draft_v"},
      // one marker per pass, while something is left
      {"budget_final_v2", "budget"},
      {"scan (2) (3)", "scan"},
      {"Report - Copy (2)", "report"},
      {"notes_copy_copy", "notes"},
      {"copy_final", "copy"},
      {"Copy", "copy"},
      {"copy of invoice", "copy of invoice"},
      {"report (2) final", "report (2) final"},
      {"photo copy 2", "photo copy 2"},
      {"plan_old_", "plan_old_"},
      // upper-case markers
      {"REPORT COPY", "report"},
      {"Plan_FINAL", "plan"},
      {"Plan_V2", "plan"},
      // trimming, and what is left when nothing is
      {"  Holiday Photo - Copy  ", "holiday photo"},
      {"", ""},
      {" \t ", ""},
      {"\xc2\xa0\xe3\x80\x80", ""},  // no-break space, ideographic space
      {"-_ copy", "-_ copy"},        // deleting would leave nothing
      {"a-", "a-"},
      // Unicode white space before a marker is taken along
      {"invoice\xc2\xa0"
       "copy",
       "invoice"},  // no-break space
      {"invoice\xe2\x80\x83-\xe2\x80\x83"
       "copy",
       "invoice"},  // em spaces around a hyphen
      // Unicode decimal digits inside the parentheses
      {"scan (\xd9\xa2)", "scan"},                  // Arabic-Indic two
      {"scan (\xe0\xa5\xa9\xe0\xa5\xa6)", "scan"},  // Devanagari three zero
      {"scan (\xc2\xb2)", "scan (\xc2\xb2)"},       // superscript two is no decimal digit
      {"thesis_v\xd9\xa3", "thesis"},
      {"thesis_v\xd9\xa3"
       "4",
       "thesis"},  // Unicode and ASCII digits in one run
      // names ending in digits or letters that no marker ends with
      {"IMG_1234", "img_1234"},
      {"scan v2", "scan v2"},
      {"42", "42"},
      {"report_2024_v", "report_2024_v"},
      {"plan_oldx", "plan_oldx"},
      // non-ASCII letters are lower-cased fully
      {"\xc3\x84RGER_Copy", "\xc3\xa4rger"},
  };
  for (const Row& r : rows) EXPECT_EQ(normalize_name(r.stem), r.normalized) << "stem: " << r.stem;
}

// The reference: the markers pattern run by the regex engine, pass after
// pass, on the lower-cased and trimmed text, as the names' rule is written.
std::string normalized_by_regex(const std::string& stem) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  const std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      u"[\\s_\\-]*(copy|\\(\\d+\\)|_copy|_backup|_old|_v\\d+|_final)$", UREGEX_CASE_INSENSITIVE, where, status));
  std::string current = text::trim(text::lower(stem));
  for (;;) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(current);
    const std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(u, status));
    if (U_FAILURE(status) || !matcher->find()) return current;
    std::string cut;
    u.tempSubString(0, matcher->start(status)).toUTF8String(cut);
    const std::string candidate = text::trim(cut);
    if (candidate.empty() || candidate == current) return current;
    current = candidate;
  }
}

// Names made of marker pieces, separators and letters in every order: the
// rule gives what the regex engine gives.
TEST(NormalizeNameTest, AgreesWithTheRegexEngineOnPrintableNames) {
  const std::vector<std::string> pieces = {
      "copy", "Copy",   "COPY",   "_copy", "(", ")", "(2)", "(12)", "2",     "_v", "_V", "v", "_backup", "_Old",
      "_old", "_final", "_FINAL", " ",     "-", "_", "a",   "x",    "photo", "\t", "~",  ".", "backup",  "old"};
  std::mt19937 random(7);
  int differing = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < count; ++k) name += pieces[random() % pieces.size()];
    const std::string expected = normalized_by_regex(name);
    if (normalize_name(name) != expected && ++differing <= 5)
      ADD_FAILURE() << "\"" << name << "\": \"" << normalize_name(name) << "\" against \"" << expected << "\"";
  }
  EXPECT_EQ(differing, 0);
}

TEST(NormalizeNameTest, KeepsInvalidUtf8Bytes) {
  // Stray bytes are neither lost nor confused with markers or white space.
  EXPECT_EQ(normalize_name("Caf\xe9_copy"), "caf\xe9");
  EXPECT_EQ(normalize_name("\xff\xfe (2)"), "\xff\xfe");
  EXPECT_EQ(normalize_name("A\xff"
                           "B"),
            "a\xff"
            "b");
  EXPECT_EQ(normalize_name("copy\xff"), "copy\xff");
}

TEST(NormalizeNameTest, IsSafeFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 500; ++i)
        if (normalize_name("Report - Copy (2)") != "report" || normalize_name("scan_v" + std::to_string(i)) != "scan")
          ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- SHA-256 ----

namespace {

std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

}  // namespace

TEST(Sha256Test, KnownVectors) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  EXPECT_EQ(compute_sha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_sha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, HashesEveryByteAroundChunkBoundaries) {
  TempDir dir;
  for (std::size_t size : {CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE + 17}) {
    const std::string bytes = pseudo_random_bytes(size, static_cast<unsigned>(size));
    write_file(dir / "f", bytes);
    EXPECT_EQ(compute_sha256(dir / "f"), testsupport::reference_sha256(bytes)) << size;
  }
}

TEST(Sha256Test, SameBytesSameDigestOneByteChangedDiffers) {
  TempDir dir;
  std::string bytes = pseudo_random_bytes(CHUNK_SIZE + 1, 7);
  write_file(dir / "a.bin", bytes);
  write_file(dir / "other name.dat", bytes);
  bytes.back() ^= 1;  // the byte that only a second read reaches
  write_file(dir / "c.bin", bytes);
  const std::string a = compute_sha256(dir / "a.bin");
  EXPECT_EQ(a, compute_sha256(dir / "other name.dat"));
  EXPECT_NE(a, compute_sha256(dir / "c.bin"));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Sha256Test, UnreadablePathsThrowOsError) {
  TempDir dir;
  write_file(dir / "gone.txt", "x");
  fs::remove(dir / "gone.txt");
  fs::create_directory(dir / "folder");
  if (testsupport::POSIX) {
    testsupport::make_fifo(dir / "pipe");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
  }
  struct Row {
    const char* name;
    int errno_value;
    bool posix_only = false;  // pipes and symbolic links
  } rows[] = {{"gone.txt", ENOENT}, {"folder", EISDIR}, {"pipe", EINVAL, true}, {"dangling", ENOENT, true}};
  for (const Row& r : rows) {
    if (r.posix_only && !testsupport::POSIX) continue;
    try {
      compute_sha256(dir / r.name);
      ADD_FAILURE() << r.name << ": no error";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), r.errno_value) << r.name;
      EXPECT_NE(std::string(e.what()).find(r.name), std::string::npos) << e.what();
    }
  }
}

TEST(Sha256Test, PermissionRefusalIsOsError) {
  TOVRIN_SKIP_UNLESS_POSIX("permission bits that bind another user");
  TempDir dir;
  write_file(dir / "secret", "x");
  fs::permissions(dir / "secret", fs::perms::owner_write);
  fs::permissions(dir.path(), fs::perms::all);  // let nobody reach the file
  // Tests run as root, who may read anything: drop to nobody in a child.
  const int rc = testsupport::run_as_nobody([&] {
    try {
      compute_sha256(dir / "secret");
      return 1;
    } catch (const OsError& e) {
      return e.code() == EACCES ? 0 : 2;
    }
  });
  EXPECT_EQ(rc, 0) << "1: no error, 2: wrong errno, 90: could not drop privileges, 91: another exception";
}

// ---- suffix rules and distance ----

TEST(ImageSuffixTest, OnlyTheTenSuffixesCountAnyCase) {
  struct Row {
    std::string_view name;
    bool image;
  } rows[] = {
      {"photo.JPG", true}, {"photo.jpeg", true},  {"photo.Heif", true},  {"scan.Tiff", true},
      {"a.b.webp", true},  {"x.bmp", true},       {"x.gif", true},       {"x.png", true},
      {"x.tif", true},     {"x.heic", true},      {"photo.raw", false},  {"photo", false},
      {".jpg", false},     {"image.avif", false}, {"photo.jpg.", false}, {"photo.jpg.txt", false},
  };
  for (const Row& r : rows) EXPECT_EQ(has_image_suffix(r.name), r.image) << r.name;
}

TEST(PhashDistanceTest, CountsDifferingBits) {
  struct Row {
    std::string_view a, b;
    int distance;
  } rows[] = {
      {"0123456789abcdef", "0123456789abcdef", 0},  {"0000000000000000", "ffffffffffffffff", 64},
      {"8000000000000000", "0000000000000000", 1},  {"0000000000000001", "0000000000000000", 1},
      {"f0f0f0f0f0f0f0f0", "0f0f0f0f0f0f0f0f", 64}, {"00000000000000ff", "0000000000000f0f", 8},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(phash_distance(r.a, r.b), r.distance) << r.a << " " << r.b;
    EXPECT_EQ(phash_distance(r.b, r.a), r.distance) << r.b << " " << r.a;
  }
}

TEST(PhashDistanceTest, RejectsTextsThatAreNoHash) {
  for (std::string_view bad :
       {"", "123", "0123456789abcdefa", "0123456789abcdeg", "-123456789abcdef", "0x23456789abcdef"})
    EXPECT_THROW(phash_distance(bad, "0000000000000000"), std::invalid_argument) << bad;
}

// ---- perceptual-hash arithmetic ----

namespace {

// DCT-II straight from its definition, in long double.
std::array<long double, 32> definition_dct(const std::array<double, 32>& x) {
  std::array<long double, 32> out{};
  for (int k = 0; k < 32; ++k)
    for (int n = 0; n < 32; ++n) out[k] += x[n] * std::cos(std::numbers::pi_v<long double> * (2 * n + 1) * k / 64.0L);
  return out;
}

}  // namespace

TEST(PhashMathTest, DctMatchesTheDefinition) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> sample(0.0, 255.0);
  for (int round = 0; round < 20; ++round) {
    std::array<double, 32> x;
    for (double& v : x) v = sample(gen);
    const auto fast = phash::dct32(x);
    const auto exact = definition_dct(x);
    for (int k = 0; k < 32; ++k) EXPECT_NEAR(fast[k], static_cast<double>(exact[k]), 1e-9) << "k=" << k;
  }
}

TEST(PhashMathTest, DctGivesExactZerosForFlatAndMirroredInput) {
  std::array<double, 32> flat;
  flat.fill(173.0);
  const auto f = phash::dct32(flat);
  EXPECT_EQ(f[0], 32 * 173.0);
  for (int k = 1; k < 32; ++k) EXPECT_EQ(f[k], 0.0) << "k=" << k;

  std::array<double, 32> mirrored;
  for (int n = 0; n < 16; ++n) mirrored[n] = mirrored[31 - n] = (n * 37) % 251;
  const auto m = phash::dct32(mirrored);
  for (int k = 1; k < 32; k += 2) EXPECT_EQ(m[k], 0.0) << "k=" << k;
}

TEST(PhashMathTest, LanczosWeightsSumToOneAndStayInsideTheImage) {
  for (int in : {1, 2, 5, 31, 32, 33, 100, 1000, 4001}) {
    const phash::AxisWeights w = phash::lanczos_weights(in, 32);
    for (int i = 0; i < 32; ++i) {
      const auto& taps = w.taps[i];
      ASSERT_FALSE(taps.empty());
      double sum = 0;
      for (double t : taps) sum += t;
      EXPECT_NEAR(sum, 1.0, 1e-12) << in << " out " << i;
      EXPECT_GE(w.first[i], 0);
      EXPECT_LE(w.first[i] + static_cast<int>(taps.size()), in);
    }
    if (in >= 32) {
      // Reducing: the support is three input-pixels-per-output either side.
      const double scale = in / 32.0;
      EXPECT_LE(w.taps[16].size(), static_cast<std::size_t>(std::ceil(6 * scale)) + 1) << in;
      EXPECT_GE(w.taps[16].size(), static_cast<std::size_t>(std::floor(6 * scale)) - 1) << in;
    }
  }
}

TEST(PhashMathTest, ReducerKeepsFlatImagesFlatAndAveragesStripes) {
  for (auto [w, h] : {std::pair{1, 1}, {7, 3}, {32, 32}, {500, 90}}) {
    phash::GreyReducer r(w, h);
    std::vector<std::uint8_t> row(w, 200);
    for (int y = 0; y < h; ++y) r.add_row(row.data());
    for (double v : r.result()) ASSERT_EQ(v, 200.0) << w << "x" << h;
  }
  // 1-pixel vertical stripes of 0 and 255, reduced 8 times: the low-pass
  // filter leaves their mean in the middle of the picture.
  phash::GreyReducer r(256, 4);
  std::vector<std::uint8_t> stripes(256);
  for (int x = 0; x < 256; ++x) stripes[x] = x % 2 ? 255 : 0;
  for (int y = 0; y < 4; ++y) r.add_row(stripes.data());
  const phash::Grid g = r.result();
  for (int x = 4; x < 28; ++x) EXPECT_NEAR(g[10 * 32 + x], 127.5, 1.0) << x;
}

TEST(PhashMathTest, ReducerRejectsMisuse) {
  phash::GreyReducer r(4, 2);
  std::vector<std::uint8_t> row(4, 0);
  r.add_row(row.data());
  EXPECT_THROW(r.result(), std::logic_error);
  r.add_row(row.data());
  EXPECT_THROW(r.add_row(row.data()), std::logic_error);
}

// The reducer's own pixel conversion (vectorised for 8-bit RGB) must give
// what row_to_grey gives, for every layout, at widths that leave a tail
// after whole groups of pixels and heights that leave a partial block of
// rows. At 32 x 32 the reduction is the identity, so the grid shows each
// converted pixel itself.
TEST(PhashMathTest, ReducerPixelInputMatchesGreyRows) {
  using phash::Colour;
  const phash::PixelLayout layouts[] = {{Colour::grey, 1, 1}, {Colour::grey, 2, 1}, {Colour::rgb, 3, 1},
                                        {Colour::rgb, 4, 1},  {Colour::rgb, 3, 2},  {Colour::cmyk, 4, 1}};
  std::mt19937 rng(11);
  auto random_rows = [&](const phash::PixelLayout& layout, int w, int h) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(w) * h * layout.bands * layout.bytes_per_sample);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
  };
  for (const phash::PixelLayout& layout : layouts) {
    const std::size_t row_bytes = std::size_t{32} * layout.bands * layout.bytes_per_sample;
    const auto pixels = random_rows(layout, 32, 32);
    phash::GreyReducer reducer(32, 32);
    phash::Grid expected;
    for (int y = 0; y < 32; ++y) {
      std::uint8_t grey[32];
      phash::row_to_grey(&pixels[y * row_bytes], 32, layout, grey);
      std::copy_n(grey, 32, &expected[static_cast<std::size_t>(y) * 32]);
      reducer.add_pixels(&pixels[y * row_bytes], layout);
    }
    ASSERT_EQ(reducer.result(), expected) << "bands " << layout.bands << " bytes " << layout.bytes_per_sample;

    for (int w : {1, 7, 8, 9, 17, 33, 250})
      for (int h : {1, 3, 4, 5, 9}) {
        const auto image = random_rows(layout, w, h);
        const std::size_t stride = static_cast<std::size_t>(w) * layout.bands * layout.bytes_per_sample;
        phash::GreyReducer from_pixels(w, h), from_grey(w, h);
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(w));
        for (int y = 0; y < h; ++y) {
          from_pixels.add_pixels(&image[y * stride], layout);
          phash::row_to_grey(&image[y * stride], w, layout, grey.data());
          from_grey.add_row(grey.data());
        }
        ASSERT_TRUE(from_pixels.complete());
        EXPECT_EQ(from_pixels.result(), from_grey.result()) << w << "x" << h << " bands " << layout.bands;
      }
  }
}

TEST(PhashMathTest, HashBitsCompareTheLowBlockWithItsMedian) {
  // Low 8 x 8 block holds 0..63 in reading order; outside it, huge values
  // that must not count. Median 31.5: the last 32 positions are set.
  phash::Grid c;
  c.fill(1e9);
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) c[r * 32 + k] = r * 8 + k;
  EXPECT_EQ(phash::hash_text(phash::hash_bits(c)), "00000000ffffffff");
  // Reversed order puts the set bits first.
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) c[r * 32 + k] = 63 - (r * 8 + k);
  EXPECT_EQ(phash::hash_text(phash::hash_bits(c)), "ffffffff00000000");
  // Equal to the median is not greater: 31 ones then 33 zeros give median
  // 0, and only the ones set their bits.
  phash::Grid z{};
  for (int i = 0; i < 31; ++i) z[(i / 8) * 32 + i % 8] = 1.0;
  EXPECT_EQ(phash::hash_text(phash::hash_bits(z)), "fffffffe00000000");
}

TEST(PhashMathTest, SolidGridHashesToItsMeanBitOnly) {
  phash::Grid solid;
  solid.fill(90.0);
  EXPECT_EQ(phash::hash_text(phash::hash_of_grid(solid)), "8000000000000000");
  solid.fill(0.0);
  EXPECT_EQ(phash::hash_text(phash::hash_of_grid(solid)), "0000000000000000");
}

// Where the stored grid's top-left and top-right samples are shown under
// each EXIF orientation; two neighbouring corners pin each of the eight
// turns and mirrors. Values outside 1 to 8 leave the grid as stored.
TEST(PhashMathTest, UprightTurnsTheGridAsTheOrientationTagSays) {
  constexpr int L = phash::GRID_SIDE - 1;
  struct Row {
    int orientation;
    int top_left_r, top_left_c, top_right_r, top_right_c;
  } rows[] = {
      {0, 0, 0, 0, L}, {1, 0, 0, 0, L}, {2, 0, L, 0, 0}, {3, L, L, L, 0}, {4, L, 0, L, L},
      {5, 0, 0, L, 0}, {6, 0, L, L, L}, {7, L, L, 0, L}, {8, L, 0, 0, 0}, {9, 0, 0, 0, L},
  };
  phash::Grid stored;
  for (std::size_t k = 0; k < stored.size(); ++k) stored[k] = static_cast<double>(k);
  const auto at = [](const phash::Grid& g, int r, int c) {
    return g[static_cast<std::size_t>(r) * phash::GRID_SIDE + c];
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.orientation);
    const phash::Grid shown = phash::upright(stored, row.orientation);
    EXPECT_EQ(at(shown, row.top_left_r, row.top_left_c), at(stored, 0, 0));
    EXPECT_EQ(at(shown, row.top_right_r, row.top_right_c), at(stored, 0, L));
    phash::Grid sorted = shown;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, stored);  // every sample once
  }
}

TEST(PhashMathTest, RowToGreyConvertsEachLayout) {
  using phash::Colour;
  struct Row {
    const char* what;
    phash::PixelLayout layout;
    std::vector<unsigned char> pixel;
    int grey;
  };
  auto u16 = [](std::initializer_list<std::uint16_t> samples) {
    std::vector<unsigned char> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), std::data(samples), bytes.size());
    return bytes;
  };
  const Row rows[] = {
      {"grey as is", {Colour::grey, 1, 1}, {77}, 77},
      {"grey, alpha ignored", {Colour::grey, 2, 1}, {77, 0}, 77},
      {"pure red", {Colour::rgb, 3, 1}, {255, 0, 0}, 76},
      {"pure green", {Colour::rgb, 3, 1}, {0, 255, 0}, 150},
      {"pure blue", {Colour::rgb, 3, 1}, {0, 0, 255}, 29},
      {"white", {Colour::rgb, 3, 1}, {255, 255, 255}, 255},
      {"rgba, transparent keeps its colour", {Colour::rgb, 4, 1}, {255, 255, 255, 0}, 255},
      {"16-bit full scale", {Colour::grey, 1, 2}, u16({65535}), 255},
      {"16-bit high byte, never clipped", {Colour::grey, 1, 2}, u16({0x0101}), 1},
      {"16-bit rgb", {Colour::rgb, 3, 2}, u16({0xFF00, 0x00FF, 0}), 76},
      {"cmyk no ink", {Colour::cmyk, 4, 1}, {0, 0, 0, 0}, 255},
      {"cmyk black only", {Colour::cmyk, 4, 1}, {0, 0, 0, 55}, 200},
      {"cmyk cyan", {Colour::cmyk, 4, 1}, {255, 0, 0, 0}, 179},
      {"cmyk half cyan half black", {Colour::cmyk, 5, 1}, {128, 0, 0, 128, 9}, 108},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(phash::layout_valid(r.layout)) << r.what;
    // Two pixels, to check the stride as well.
    std::vector<unsigned char> two = r.pixel;
    two.insert(two.end(), r.pixel.begin(), r.pixel.end());
    std::uint8_t out[2] = {1, 1};
    phash::row_to_grey(two.data(), 2, r.layout, out);
    EXPECT_EQ(out[0], r.grey) << r.what;
    EXPECT_EQ(out[1], r.grey) << r.what;
  }
  EXPECT_FALSE(phash::layout_valid({Colour::rgb, 2, 1}));
  EXPECT_FALSE(phash::layout_valid({Colour::cmyk, 3, 1}));
  EXPECT_FALSE(phash::layout_valid({Colour::grey, 1, 4}));
}
