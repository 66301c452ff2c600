/*
 * Turns an image into a 64-bit hash that depends on its coarse light and dark pattern. Each row of
 * pixels goes through row_to_grey to GreyReducer::add_row, which must receive the rows from top to
 * bottom, one call per row. The reducer keeps only running sums for a small square grid, so the
 * whole image is never held. Once the last row is in, result gives the grid and hash_of_grid
 * passes it through a two-dimensional cosine transform to hash_bits, which compares the lowest
 * frequencies with their median.
 */
#include "phash.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace phash {

namespace {

constexpr int LANCZOS_LOBES = 3;

// The index counts samples, not bytes. A 16-bit sample is copied out with memcpy because a row
// need not be aligned for it, and it is read in the machine's own byte order.
int sample_at(const unsigned char* pixel, int index, int bytes_per_sample) {
  if (bytes_per_sample == 1) return pixel[index];
  std::uint16_t wide;
  std::memcpy(&wide, pixel + std::ptrdiff_t{2} * index, sizeof wide);
  return wide >> 8;  // scaled, not clipped: 65535 -> 255, 257 -> 1
}

// ITU-R BT.601 luma in 16-bit fixed point, rounded.
std::uint8_t luma(int r, int g, int b) {
  // The weights add up to 65536, so equal channels keep their value: 255, 255, 255 gives 255. Pure
  // red gives (255 * 19595 + 32768) >> 16 = 76.
  return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

// Ink runs from 0 (none) to 255 (full), and black dims what the ink lets through: ink 55 with
// black 155 gives 200 * 100 / 255 = 78, rounded down.
int ink_to_light(int ink, int black) { return (255 - ink) * (255 - black) / 255; }

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  if (x <= -LANCZOS_LOBES || x >= LANCZOS_LOBES) return 0.0;
  // The second, three times wider sinc is the window that brings the filter down to zero at both
  // ends.
  return sinc(x) * sinc(x / LANCZOS_LOBES);
}

// cos(pi * (2i + 1) * (2m + 1) / (2n)) for the odd half of an n-point stage.
struct OddTable {
  int n = 0;
  std::vector<double> cosines;  // [m * n/2 + i]
};

// Entry 0 serves the full GRID_SIDE and each further entry half the size before it, so the index
// equals the recursion level in dct_split. Halving down to 1 needs GRID_SIDE to be a power of two.
const std::vector<OddTable>& odd_tables() {
  static const std::vector<OddTable> tables = [] {
    std::vector<OddTable> all;
    for (int n = GRID_SIDE; n >= 2; n /= 2) {
      OddTable t{n, std::vector<double>(static_cast<std::size_t>(n / 2) * static_cast<std::size_t>(n / 2))};
      for (int m = 0; m < n / 2; ++m)
        for (int i = 0; i < n / 2; ++i)
          t.cosines[static_cast<std::size_t>(m) * static_cast<std::size_t>(n / 2) + static_cast<std::size_t>(i)] =
              std::cos(std::numbers::pi * (2 * i + 1) * (2 * m + 1) / (2.0 * n));
      all.push_back(std::move(t));
    }
    return all;
  }();
  return tables;
}

// out[k] = sum x[j] cos(pi (2j+1) k / 2n). The even outputs are the n/2-point
// transform of x[j] + x[n-1-j], the odd ones come from x[j] - x[n-1-j].
void dct_split(const double* x, int n, double* out, std::size_t level) {
  // One sample is its own transform and ends the recursion. For two samples a and b the outputs
  // are a + b and (a - b) * cos(pi / 4); no scaling is applied at any stage.
  if (n == 1) {
    out[0] = x[0];
    return;
  }
  const int half = n / 2;
  double sums[GRID_SIDE / 2], diffs[GRID_SIDE / 2], even[GRID_SIDE / 2];
  for (int j = 0; j < half; ++j) {
    sums[j] = x[j] + x[n - 1 - j];
    diffs[j] = x[j] - x[n - 1 - j];
  }
  dct_split(sums, half, even, level + 1);
  const OddTable& table = odd_tables()[level];
  for (int m = 0; m < half; ++m) {
    out[std::ptrdiff_t{2} * m] = even[m];
    double acc = 0.0;
    for (int j = 0; j < half; ++j) acc += diffs[j] * table.cosines[static_cast<std::size_t>(m) * half + j];
    out[std::ptrdiff_t{2} * m + 1] = acc;
  }
}

}  // namespace

// More bands than the colour needs are accepted, such as an alpha band; row_to_grey steps over
// them by its stride.
bool layout_valid(const PixelLayout& layout) {
  if (layout.bytes_per_sample != 1 && layout.bytes_per_sample != 2) return false;
  switch (layout.colour) {
    case Colour::grey: return layout.bands >= 1;
    case Colour::rgb: return layout.bands >= 3;
    case Colour::cmyk: return layout.bands >= 4;
  }
  return false;
}

// Expects a layout that layout_valid accepts and room for width values in grey.
void row_to_grey(const unsigned char* pixels, int width, const PixelLayout& layout, std::uint8_t* grey) {
  const int bps = layout.bytes_per_sample;
  const std::size_t stride = static_cast<std::size_t>(layout.bands) * static_cast<std::size_t>(bps);
  switch (layout.colour) {
    case Colour::grey:
      for (int x = 0; x < width; ++x, pixels += stride) grey[x] = static_cast<std::uint8_t>(sample_at(pixels, 0, bps));
      return;
    case Colour::rgb:
      if (bps == 1) {  // the common case, kept simple enough to vectorise
        for (int x = 0; x < width; ++x, pixels += stride) grey[x] = luma(pixels[0], pixels[1], pixels[2]);
        return;
      }
      for (int x = 0; x < width; ++x, pixels += stride)
        grey[x] = luma(sample_at(pixels, 0, bps), sample_at(pixels, 1, bps), sample_at(pixels, 2, bps));
      return;
    case Colour::cmyk:
      for (int x = 0; x < width; ++x, pixels += stride) {
        const int k = sample_at(pixels, 3, bps);
        grey[x] = luma(ink_to_light(sample_at(pixels, 0, bps), k), ink_to_light(sample_at(pixels, 1, bps), k),
                       ink_to_light(sample_at(pixels, 2, bps), k));
      }
      return;
  }
}

// For each output sample, gives the first input sample under the filter and the weights from there
// on. Reducing 64 to 32 has scale 2 and support 6: output 10 has its centre at 21 and takes inputs
// 15 to 26, while output 0 has its centre at 1 and is cut off at the edge, taking inputs 0 to 6.
AxisWeights lanczos_weights(int in_size, int out_size) {
  if (in_size < 1 || out_size < 1) throw std::invalid_argument("lanczos_weights: empty axis");
  const double scale = static_cast<double>(in_size) / out_size;
  const double stretch = std::max(scale, 1.0);  // antialiasing: widen the filter when reducing
  const double support = LANCZOS_LOBES * stretch;
  AxisWeights w;
  w.first.resize(static_cast<std::size_t>(out_size));
  w.taps.resize(static_cast<std::size_t>(out_size));
  for (int i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(in_size, static_cast<int>(std::floor(centre + support + 0.5)));
    std::vector<double>& taps = w.taps[static_cast<std::size_t>(i)];
    double total = 0.0;
    for (int x = lo; x < hi; ++x) {
      taps.push_back(lanczos3((x + 0.5 - centre) / stretch));
      total += taps.back();
    }
    // Near an edge part of the filter falls outside the image; normalising
    // over the samples inside keeps the brightness.
    for (double& t : taps) t /= total;
    w.first[static_cast<std::size_t>(i)] = lo;
  }
  return w;
}

GreyReducer::GreyReducer(int width, int height)
    : width_(width),
      height_(height),
      horizontal_(lanczos_weights(width, GRID_SIDE)),
      vertical_(lanczos_weights(height, GRID_SIDE)),
      row_as_reals_(static_cast<std::size_t>(width)),
      sums_(std::size_t{GRID_SIDE} * GRID_SIDE, 0.0) {}

namespace {
// Four interleaved partial sums: independent additions keep the processor
// busy where one running sum would wait on each previous addition. This is
// where the time of a large image goes. The four sums are one register
// wide on processors with AVX2, which a second build of this function
// uses; each lane adds in the same order either way, and no multiply-add
// is fused (ISO C++ mode), so both builds give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double dot(const double* weights, const double* samples, std::size_t n) {
  constexpr std::size_t LANES = 4;
  double partial[LANES] = {};
  std::size_t t = 0;
  for (; t + LANES <= n; t += LANES)
    for (std::size_t k = 0; k < LANES; ++k) partial[k] += weights[t + k] * samples[t + k];
  // Samples left over when n is no multiple of four go to the first lane.
  for (; t < n; ++t) partial[0] += weights[t] * samples[t];
  return (partial[0] + partial[1]) + (partial[2] + partial[3]);
}
}  // namespace

// Shrinks the row to GRID_SIDE values, then adds these, weighted, to every grid row whose vertical
// filter covers image row y. The position comes from the count of calls alone, so a skipped or
// repeated row would shift all that follow.
void GreyReducer::add_row(const std::uint8_t* grey) {
  if (next_row_ >= height_) throw std::logic_error("GreyReducer: more rows than the image has");
  const int y = next_row_++;
  std::copy_n(grey, width_, row_as_reals_.begin());
  for (std::size_t i = 0; i < GRID_SIDE; ++i) {
    const std::vector<double>& taps = horizontal_.taps[i];
    row_buffer_[i] = dot(taps.data(), &row_as_reals_[static_cast<std::size_t>(horizontal_.first[i])], taps.size());
  }
  for (int j = 0; j < GRID_SIDE; ++j) {
    const int offset = y - vertical_.first[static_cast<std::size_t>(j)];
    const std::vector<double>& taps = vertical_.taps[static_cast<std::size_t>(j)];
    // This grid row's filter does not reach image row y. With a first row of 15 and 12 weights,
    // rows 15 to 26 count, and row 20 uses weight 5.
    if (offset < 0 || offset >= static_cast<int>(taps.size())) continue;
    const double weight = taps[static_cast<std::size_t>(offset)];
    double* out = &sums_[static_cast<std::size_t>(j) * GRID_SIDE];
    for (std::size_t i = 0; i < GRID_SIDE; ++i) out[i] += weight * row_buffer_[i];
  }
}

Grid GreyReducer::result() const {
  if (!complete()) throw std::logic_error("GreyReducer: image not complete");
  Grid g;
  // The filter has negative parts, so sums next to sharp edges can fall below 0 or rise above 255.
  for (std::size_t k = 0; k < g.size(); ++k) g[k] = std::clamp(std::round(sums_[k]), 0.0, 255.0);
  return g;
}

std::array<double, GRID_SIDE> dct32(const std::array<double, GRID_SIDE>& x) {
  std::array<double, GRID_SIDE> out;
  dct_split(x.data(), GRID_SIDE, out.data(), 0);
  return out;
}

// Transforms the columns first, then the rows of that outcome. Row r and column c of the result
// stand for vertical and horizontal frequency, lowest at the top left.
Grid dct_2d(const Grid& samples) {
  Grid columns_done;
  std::array<double, GRID_SIDE> line;
  for (int c = 0; c < GRID_SIDE; ++c) {
    for (int r = 0; r < GRID_SIDE; ++r) line[static_cast<std::size_t>(r)] = samples[static_cast<std::size_t>(r) * GRID_SIDE + c];
    const auto t = dct32(line);
    for (int r = 0; r < GRID_SIDE; ++r) columns_done[static_cast<std::size_t>(r) * GRID_SIDE + c] = t[static_cast<std::size_t>(r)];
  }
  Grid out;
  for (int r = 0; r < GRID_SIDE; ++r) {
    std::copy_n(&columns_done[static_cast<std::size_t>(r) * GRID_SIDE], GRID_SIDE, line.begin());
    const auto t = dct32(line);
    std::copy(t.begin(), t.end(), &out[static_cast<std::size_t>(r) * GRID_SIDE]);
  }
  return out;
}

std::uint64_t hash_bits(const Grid& coefficients) {
  std::array<double, std::size_t{HASH_SIDE} * HASH_SIDE> low;
  for (int r = 0; r < HASH_SIDE; ++r)
    for (int c = 0; c < HASH_SIDE; ++c)
      low[static_cast<std::size_t>(r) * HASH_SIDE + c] = coefficients[static_cast<std::size_t>(r) * GRID_SIDE + c];
  std::array<double, std::size_t{HASH_SIDE} * HASH_SIDE> sorted = low;
  std::sort(sorted.begin(), sorted.end());
  // With 64 values, the median lies halfway between the two middle ones.
  const double median = (sorted[31] + sorted[32]) / 2.0;
  std::uint64_t bits = 0;
  // The first coefficient ends up in the highest bit. A value equal to the median gives 0, so a
  // grid of equal coefficients hashes to 0.
  for (double v : low) bits = (bits << 1) | (v > median ? 1u : 0u);
  return bits;
}

// Leading zeros are kept, so every text has 16 digits: 255 becomes "00000000000000ff".
std::string hash_text(std::uint64_t bits) { return fmt::format("{:016x}", bits); }

std::uint64_t hash_of_grid(const Grid& reduced) { return hash_bits(dct_2d(reduced)); }

}  // namespace phash
