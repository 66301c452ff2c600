// A straightforward full-resolution implementation of the perceptual hash,
// written without the production code's shortcuts (whole image in memory,
// dense filter weights, a DCT with cosines computed where they are used),
// and a comparison of the two over a varied set of generated images.
#include "fingerprint/hasher.h"
#include "image/image_decoder.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>
#include <optional>

namespace fs = std::filesystem;
using fixtures::Format;
using fixtures::Pattern;

namespace {

// A grey image as real numbers, row-major.
struct GreyImage {
  int width = 0, height = 0;
  std::vector<double> v;
  double& at(int x, int y) { return v[static_cast<std::size_t>(y) * width + x]; }
  double at(int x, int y) const { return v[static_cast<std::size_t>(y) * width + x]; }
};

int luma601(int r, int g, int b) { return (r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16; }

// Whole image, first page, as stored, 8 or 16-bit samples.
std::optional<GreyImage> decode_whole(const fs::path& path) {
  VipsImage* image = vips_image_new_from_file(path.c_str(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  if (image == nullptr) return std::nullopt;
  const bool wide = image->BandFmt == VIPS_FORMAT_USHORT;
  if (!wide && image->BandFmt != VIPS_FORMAT_UCHAR) {
    g_object_unref(image);
    return std::nullopt;
  }
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image, &size);
  GreyImage out{image->Xsize, image->Ysize, {}};
  const int bands = image->Bands;
  const bool cmyk = image->Type == VIPS_INTERPRETATION_CMYK && bands >= 4;
  g_object_unref(image);
  if (memory == nullptr) return std::nullopt;
  auto sample = [&](std::size_t i) {
    return wide ? static_cast<const std::uint16_t*>(memory)[i] / 256 : static_cast<const std::uint8_t*>(memory)[i];
  };
  out.v.resize(static_cast<std::size_t>(out.width) * out.height);
  for (std::size_t p = 0; p < out.v.size(); ++p) {
    const std::size_t base = p * bands;
    if (cmyk) {
      const int k = sample(base + 3);
      out.v[p] = luma601((255 - sample(base)) * (255 - k) / 255, (255 - sample(base + 1)) * (255 - k) / 255,
                         (255 - sample(base + 2)) * (255 - k) / 255);
    } else if (bands >= 3) {
      out.v[p] = luma601(sample(base), sample(base + 1), sample(base + 2));
    } else {
      out.v[p] = sample(base);
    }
  }
  g_free(memory);
  return out;
}

double lanczos3(double x) {
  if (x == 0) return 1;
  if (std::abs(x) >= 3) return 0;
  const double px = std::numbers::pi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// weights[i][x]: contribution of input sample x to output sample i, the
// filter stretched by the reduction factor, normalised over the image.
std::vector<std::vector<double>> dense_weights(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(1.0, scale);
  std::vector<std::vector<double>> w(static_cast<std::size_t>(out), std::vector<double>(static_cast<std::size_t>(in)));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    double total = 0;
    for (int x = 0; x < in; ++x) total += w[i][x] = lanczos3((x + 0.5 - centre) / stretch);
    for (double& v : w[i]) v /= total;
  }
  return w;
}

// The first and one past the last input sample with a non-zero weight.
std::pair<int, int> nonzero_span(const std::vector<double>& w) {
  int lo = 0, hi = static_cast<int>(w.size());
  while (lo < hi && w[lo] == 0) ++lo;
  while (hi > lo && w[hi - 1] == 0) --hi;
  return {lo, hi};
}

GreyImage resize_to_32(const GreyImage& in) {
  const auto wx = dense_weights(in.width, 32), wy = dense_weights(in.height, 32);
  GreyImage across{32, in.height, std::vector<double>(32 * static_cast<std::size_t>(in.height))};
  for (int i = 0; i < 32; ++i) {
    const auto [lo, hi] = nonzero_span(wx[i]);
    for (int y = 0; y < in.height; ++y)
      for (int x = lo; x < hi; ++x) across.at(i, y) += wx[i][x] * in.at(x, y);
  }
  GreyImage out{32, 32, std::vector<double>(32 * 32)};
  for (int j = 0; j < 32; ++j) {
    const auto [lo, hi] = nonzero_span(wy[j]);
    for (int i = 0; i < 32; ++i)
      for (int y = lo; y < hi; ++y) out.at(i, j) += wy[j][y] * across.at(i, y);
  }
  for (double& v : out.v) v = std::clamp(std::round(v), 0.0, 255.0);
  return out;
}

// DCT-II, split at each level into mirrored sums (even outputs) and
// differences (odd outputs).
std::vector<double> dct(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n == 1) return x;
  std::vector<double> sums(n / 2), diffs(n / 2);
  for (std::size_t j = 0; j < n / 2; ++j) {
    sums[j] = x[j] + x[n - 1 - j];
    diffs[j] = x[j] - x[n - 1 - j];
  }
  const std::vector<double> even = dct(sums);
  std::vector<double> out(n);
  for (std::size_t m = 0; m < n / 2; ++m) {
    out[2 * m] = even[m];
    for (std::size_t j = 0; j < n / 2; ++j)
      out[2 * m + 1] += diffs[j] * std::cos(std::numbers::pi * double(2 * j + 1) * double(2 * m + 1) / double(2 * n));
  }
  return out;
}

std::optional<std::uint64_t> reference_hash(const fs::path& path) {
  const std::optional<GreyImage> whole = decode_whole(path);
  if (!whole) return std::nullopt;
  GreyImage g = resize_to_32(*whole);
  for (int x = 0; x < 32; ++x) {  // columns
    std::vector<double> col(32);
    for (int y = 0; y < 32; ++y) col[y] = g.at(x, y);
    col = dct(col);
    for (int y = 0; y < 32; ++y) g.at(x, y) = col[y];
  }
  for (int y = 0; y < 32; ++y) {  // then rows
    std::vector<double> row(g.v.begin() + y * 32, g.v.begin() + y * 32 + 32);
    row = dct(row);
    std::copy(row.begin(), row.end(), g.v.begin() + y * 32);
  }
  std::vector<double> low;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) low.push_back(g.at(x, y));
  std::vector<double> sorted = low;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[31] + sorted[32]) / 2;
  std::uint64_t bits = 0;
  for (double c : low) bits = bits << 1 | (c > median ? 1 : 0);
  return bits;
}

struct Agreement {
  int files = 0, identical = 0, max_off = 0;
  long total_off = 0;
  void add(int off) {
    ++files;
    identical += off == 0;
    total_off += off;
    max_off = std::max(max_off, off);
  }
  double identical_share() const { return files ? 100.0 * identical / files : 0; }
  double mean_off() const { return files ? static_cast<double>(total_off) / files : 0; }
};

std::ostream& operator<<(std::ostream& os, const Agreement& a) {
  return os << a.files << " files, " << a.identical_share() << " % identical, mean " << a.mean_off() << " / max "
            << a.max_off << " bits off";
}

}  // namespace

TEST(PhashOracleTest, ReferenceGivesTheDocumentedHashes) {
  // The reference is only worth comparing with if it is right on its own.
  testsupport::TempDir dir;
  fixtures::save(fixtures::blank(40, 30, 3, 120), dir / "solid.png", Format::png);
  fixtures::save(fixtures::blank(40, 30, 3, 0), dir / "black.png", Format::png);
  EXPECT_EQ(reference_hash(dir / "solid.png"), 0x8000000000000000ULL);
  EXPECT_EQ(reference_hash(dir / "black.png"), 0ULL);
  std::vector<double> x(32);
  for (int n = 0; n < 32; ++n) x[n] = n * n % 17;
  const std::vector<double> t = dct(x);
  for (int k = 0; k < 32; ++k) {
    long double direct = 0;
    for (int n = 0; n < 32; ++n) direct += x[n] * std::cos(std::numbers::pi_v<long double> * (2 * n + 1) * k / 64);
    EXPECT_NEAR(t[k], static_cast<double>(direct), 1e-9);
  }
}

namespace fixtures {
// For the test's own name line in ctest and gtest output.
void PrintTo(Pattern p, std::ostream* os) { *os << pattern_name(p); }
}  // namespace fixtures

// One shard per pattern, so that ctest runs them side by side; each shard
// makes the same pictures, with the same seeds, as when they were one case.
namespace {
class PhashOracleAgreement : public testing::TestWithParam<Pattern> {};
}  // namespace

TEST_P(PhashOracleAgreement, HashAgreesWithFullResolutionReference) {
  ASSERT_TRUE(phash_available());
  testsupport::TempDir dir;
  struct Size {
    int w, h;
  };
  const Size everyday[] = {{1, 1},   {3, 5},    {7, 31},   {20, 13},   {31, 32},   {33, 33},
                           {64, 48}, {100, 20}, {20, 300}, {257, 129}, {400, 300}, {301, 517}};
  // Large enough for the JPEG decoder to shrink while it decodes.
  const Size large[] = {{600, 520}, {1024, 768}, {1500, 1000}, {2048, 1536}, {517, 2100}};
  struct Case {
    fs::path path;
    bool shrinkable;
  };
  const Pattern kind = GetParam();
  const auto kind_index =
      static_cast<unsigned>(std::find(std::begin(fixtures::ALL_PATTERNS), std::end(fixtures::ALL_PATTERNS), kind) -
                            std::begin(fixtures::ALL_PATTERNS));
  constexpr unsigned CASES_PER_PATTERN = 2 * std::size(everyday) + std::size(large);
  std::vector<Case> cases;
  unsigned seed = 100 + CASES_PER_PATTERN * kind_index;
  auto add = [&](Size s, Format format, unsigned picture_seed) {
    const std::string name = std::to_string(cases.size()) + (format == Format::png ? ".png" : ".jpg");
    fixtures::save(fixtures::pattern(kind, s.w, s.h, picture_seed), dir / name, format, 90);
    cases.push_back({dir / name, format == Format::jpeg && image::jpeg_shrink_factor(s.w, s.h, 256) > 1});
  };
  for (Size s : everyday) {
    add(s, Format::png, seed++);
    add(s, Format::jpeg, seed++);
  }
  for (Size s : large) add(s, Format::jpeg, seed++);
  // One camera-sized picture, made after every pattern's set.
  if (kind == Pattern::shapes)
    add({4000, 3000}, Format::jpeg, 100 + CASES_PER_PATTERN * static_cast<unsigned>(std::size(fixtures::ALL_PATTERNS)));

  // As shipped, and for the record what letting the JPEG decoder shrink
  // (never below 256 or 512 pixels a side) would do to the JPEGs it can.
  Agreement shipped, shrink256, shrink512;
  for (const Case& c : cases) {
    const std::optional<std::uint64_t> reference = reference_hash(c.path);
    const std::optional<std::string> streamed = compute_phash(c.path);
    ASSERT_TRUE(reference && streamed) << c.path;
    shipped.add(phash_distance(*reference, std::stoull(*streamed, nullptr, 16)));
    if (!c.shrinkable) continue;
    for (auto [side, tally] : {std::pair{256, &shrink256}, {512, &shrink512}}) {
      const image::Reduction reduced = image::reduce_image(c.path, image::Format::jpeg, {.jpeg_shrink_min_side = side});
      ASSERT_TRUE(reduced.reduced()) << c.path;
      tally->add(phash_distance(*reference, phash::hash_of_grid(reduced.grid)));
    }
  }
  std::cout << "[ figures  ] " << fixtures::pattern_name(kind) << "\n"
            << "[ figures  ] as shipped:                    " << shipped << "\n"
            << "[ figures  ] JPEG shrink-on-load, min 256: " << shrink256 << "\n"
            << "[ figures  ] JPEG shrink-on-load, min 512: " << shrink512 << "\n";
  EXPECT_GE(shipped.identical_share(), 95.0);
  EXPECT_LE(shipped.max_off, 2);
}

INSTANTIATE_TEST_SUITE_P(Patterns, PhashOracleAgreement, testing::ValuesIn(fixtures::ALL_PATTERNS),
                         [](const testing::TestParamInfo<Pattern>& param) {
                           std::string name = fixtures::pattern_name(param.param);
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });
