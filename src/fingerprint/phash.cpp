#include "fingerprint/phash.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace phash {

namespace {

constexpr int LANCZOS_LOBES = 3;

int sample_at(const unsigned char* pixel, int index, int bytes_per_sample) {
  if (bytes_per_sample == 1) return pixel[index];
  std::uint16_t wide;
  std::memcpy(&wide, pixel + std::ptrdiff_t{2} * index, sizeof wide);
  return wide >> 8;  // scaled, not clipped: 65535 -> 255, 257 -> 1
}

// ITU-R BT.601 luma in 16-bit fixed point, rounded.
std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

int ink_to_light(int ink, int black) { return (255 - ink) * (255 - black) / 255; }

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  if (x <= -LANCZOS_LOBES || x >= LANCZOS_LOBES) return 0.0;
  return sinc(x) * sinc(x / LANCZOS_LOBES);
}

// cos(pi * (2i + 1) * (2m + 1) / (2n)) for the odd half of an n-point stage.
struct OddTable {
  int n = 0;
  std::vector<double> cosines;  // [m * n/2 + i]
};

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

bool layout_valid(const PixelLayout& layout) {
  if (layout.bytes_per_sample != 1 && layout.bytes_per_sample != 2) return false;
  switch (layout.colour) {
    case Colour::grey:
      return layout.bands >= 1;
    case Colour::rgb:
      return layout.bands >= 3;
    case Colour::cmyk:
      return layout.bands >= 4;
  }
  return false;
}

namespace {

template <int Bands, class Out>
void rgb8_row_scalar(const unsigned char* pixels, int width, Out* out) {
  for (int x = 0; x < width; ++x) {
    const unsigned char* p = pixels + std::ptrdiff_t{Bands} * x;
    out[x] = luma(p[0], p[1], p[2]);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PHASH_AVX2_GREY 1

// The byte of each of 8 pixels' channel `channel`, from the two loads of
// rgb8_reals_avx2 (first 16 bytes, then the rest), as a shuffle mask per
// load: -1 takes nothing.
template <int Bands>
struct ChannelMasks {
  std::array<signed char, 16> first{}, second{};
  constexpr explicit ChannelMasks(int channel) {
    for (int k = 0; k < 16; ++k) first[static_cast<std::size_t>(k)] = second[static_cast<std::size_t>(k)] = -1;
    for (int k = 0; k < 8; ++k) {
      const int at = Bands * k + channel;
      (at < 16 ? first : second)[static_cast<std::size_t>(k)] = static_cast<signed char>(at < 16 ? at : at - 16);
    }
  }
};

// One channel of 8 pixels, widened to 32 bits.
__attribute__((target("avx2"))) __m256i channel_of(__m128i lo, __m128i hi, __m128i mask_lo, __m128i mask_hi) {
  return _mm256_cvtepu8_epi32(_mm_or_si128(_mm_shuffle_epi8(lo, mask_lo), _mm_shuffle_epi8(hi, mask_hi)));
}

__attribute__((target("avx2"))) __m128i load_mask(const std::array<signed char, 16>& m) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data()));
}

// luma() of 8 pixels at a time into reals, with AVX2: the same integer
// arithmetic, so the same values.
template <int Bands>
__attribute__((target("avx2"))) int rgb8_reals_avx2(const unsigned char* pixels, int width, double* out) {
  static constexpr ChannelMasks<Bands> R{0}, G{1}, B{2};
  const __m128i r1 = load_mask(R.first), r2 = load_mask(R.second);
  const __m128i g1 = load_mask(G.first), g2 = load_mask(G.second);
  const __m128i b1 = load_mask(B.first), b2 = load_mask(B.second);
  const __m256i wr = _mm256_set1_epi32(19595), wg = _mm256_set1_epi32(38470), wb = _mm256_set1_epi32(7471);
  const __m256i half = _mm256_set1_epi32(0x8000);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const unsigned char* p = pixels + std::ptrdiff_t{Bands} * x;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // 8 bytes more for 3 bands, 16 for 4: never past the 8 pixels.
    const __m128i hi = Bands == 3 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16))
                                  : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(channel_of(lo, hi, r1, r2), wr),
                                   _mm256_mullo_epi32(channel_of(lo, hi, g1, g2), wg));
    sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(channel_of(lo, hi, b1, b2), wb));
    sum = _mm256_srli_epi32(_mm256_add_epi32(sum, half), 16);
    _mm256_storeu_pd(out + x, _mm256_cvtepi32_pd(_mm256_castsi256_si128(sum)));
    _mm256_storeu_pd(out + x + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(sum, 1)));
  }
  return x;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

template <int Bands>
void rgb8_row(const unsigned char* pixels, int width, std::uint8_t* out) {
  rgb8_row_scalar<Bands>(pixels, width, out);
}

template <int Bands>
void rgb8_row(const unsigned char* pixels, int width, double* out) {
  int done = 0;
#ifdef PHASH_AVX2_GREY
  if (has_avx2()) done = rgb8_reals_avx2<Bands>(pixels, width, out);
#endif
  rgb8_row_scalar<Bands>(pixels + std::ptrdiff_t{Bands} * done, width - done, out + done);
}

// Writes each pixel's 8-bit grey value to `out` (bytes, or the reducer's
// reals: the same values either way).
template <class Out>
void convert_row(const unsigned char* pixels, int width, const PixelLayout& layout, Out* out) {
  const int bps = layout.bytes_per_sample;
  const std::size_t stride = static_cast<std::size_t>(layout.bands) * static_cast<std::size_t>(bps);
  switch (layout.colour) {
    case Colour::grey:
      for (int x = 0; x < width; ++x, pixels += stride) out[x] = static_cast<Out>(sample_at(pixels, 0, bps));
      return;
    case Colour::rgb:
      if (bps == 1 && layout.bands == 3) {  // the common cases: eight pixels at a time where AVX2 is there
        rgb8_row<3>(pixels, width, out);
        return;
      }
      if (bps == 1 && layout.bands == 4) {
        rgb8_row<4>(pixels, width, out);
        return;
      }
      for (int x = 0; x < width; ++x, pixels += stride)
        out[x] = luma(sample_at(pixels, 0, bps), sample_at(pixels, 1, bps), sample_at(pixels, 2, bps));
      return;
    case Colour::cmyk:
      for (int x = 0; x < width; ++x, pixels += stride) {
        const int k = sample_at(pixels, 3, bps);
        out[x] = luma(ink_to_light(sample_at(pixels, 0, bps), k), ink_to_light(sample_at(pixels, 1, bps), k),
                      ink_to_light(sample_at(pixels, 2, bps), k));
      }
      return;
  }
}

}  // namespace

void row_to_grey(const unsigned char* pixels, int width, const PixelLayout& layout, std::uint8_t* grey) {
  convert_row(pixels, width, layout, grey);
}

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
      block_(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(width), 0.0),
      sums_(std::size_t{GRID_SIDE} * GRID_SIDE, 0.0) {}

namespace {

// Each output of the horizontal pass is a dot product of its weights with
// the samples, summed in four interleaved partial sums (weights t, t+4,
// t+8, ... in partial t % 4, the remainder in the first, then
// (p0 + p1) + (p2 + p3)): independent additions keep the processor busy
// where one running sum would wait on each previous addition. This is
// where the time of a large image goes, so the four partial sums are one
// vector, and four rows are summed at once, each in a vector of its own.
// A second build of the function uses AVX2 where the processor has it;
// every lane adds in the same order either way and no multiply-add is
// fused (the unit is built with contraction off), so both builds, and
// any number of rows at once, give the same bits.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));

double finish_dot(const Lanes& partial, const double* weights, const double* samples, std::size_t from, std::size_t n) {
  double p0 = partial[0];
  for (std::size_t t = from; t < n; ++t) p0 += weights[t] * samples[t];
  return (p0 + partial[1]) + (partial[2] + partial[3]);
}

// Not under the thread sanitizer: the clones' resolver runs while the
// program is being loaded, before the sanitizer's runtime has started, and
// its instrumentation would crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void dot_block(const double* weights, std::size_t n, const double* rows, std::size_t stride, double* out) {
  constexpr int ROWS = GreyReducer::BLOCK_ROWS;
  Lanes acc[ROWS] = {};
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    Lanes w;
    std::memcpy(&w, weights + t, sizeof w);
    for (int r = 0; r < ROWS; ++r) {
      Lanes samples;
      std::memcpy(&samples, rows + r * stride + t, sizeof samples);
      acc[r] += w * samples;
    }
  }
  for (int r = 0; r < ROWS; ++r) out[r] = finish_dot(acc[r], weights, rows + r * stride, t, n);
}

}  // namespace

double* GreyReducer::next_row_slot() {
  if (next_row_ >= height_) throw std::logic_error("GreyReducer: more rows than the image has");
  return &block_[static_cast<std::size_t>(pending_rows_) * static_cast<std::size_t>(width_)];
}

void GreyReducer::row_added() {
  ++next_row_;
  if (++pending_rows_ == BLOCK_ROWS || next_row_ == height_) reduce_block();
}

void GreyReducer::add_row(const std::uint8_t* grey) {
  std::copy_n(grey, width_, next_row_slot());
  row_added();
}

void GreyReducer::add_pixels(const unsigned char* pixels, const PixelLayout& layout) {
  convert_row(pixels, width_, layout, next_row_slot());
  row_added();
}

// Reduces the pending rows horizontally, then adds each, in order, to the
// outputs whose vertical filter it falls under. Rows of the block past the
// pending ones hold earlier samples: summed too, never used.
void GreyReducer::reduce_block() {
  std::array<std::array<double, BLOCK_ROWS>, GRID_SIDE> reduced;
  const auto stride = static_cast<std::size_t>(width_);
  for (std::size_t i = 0; i < GRID_SIDE; ++i) {
    const std::vector<double>& taps = horizontal_.taps[i];
    dot_block(taps.data(), taps.size(), &block_[static_cast<std::size_t>(horizontal_.first[i])], stride,
              reduced[i].data());
  }
  const int first_row = next_row_ - pending_rows_;
  for (int r = 0; r < pending_rows_; ++r) {
    const int y = first_row + r;
    for (int j = 0; j < GRID_SIDE; ++j) {
      const int offset = y - vertical_.first[static_cast<std::size_t>(j)];
      const std::vector<double>& taps = vertical_.taps[static_cast<std::size_t>(j)];
      if (offset < 0 || offset >= static_cast<int>(taps.size())) continue;
      const double weight = taps[static_cast<std::size_t>(offset)];
      double* out = &sums_[static_cast<std::size_t>(j) * GRID_SIDE];
      for (std::size_t i = 0; i < GRID_SIDE; ++i) out[i] += weight * reduced[i][static_cast<std::size_t>(r)];
    }
  }
  pending_rows_ = 0;
}

Grid GreyReducer::result() const {
  if (!complete()) throw std::logic_error("GreyReducer: image not complete");
  Grid g;
  for (std::size_t k = 0; k < g.size(); ++k) g[k] = std::clamp(std::round(sums_[k]), 0.0, 255.0);
  return g;
}

std::array<double, GRID_SIDE> dct32(const std::array<double, GRID_SIDE>& x) {
  std::array<double, GRID_SIDE> out;
  dct_split(x.data(), GRID_SIDE, out.data(), 0);
  return out;
}

Grid dct_2d(const Grid& samples) {
  Grid columns_done;
  std::array<double, GRID_SIDE> line;
  for (int c = 0; c < GRID_SIDE; ++c) {
    for (int r = 0; r < GRID_SIDE; ++r)
      line[static_cast<std::size_t>(r)] = samples[static_cast<std::size_t>(r) * GRID_SIDE + c];
    const auto t = dct32(line);
    for (int r = 0; r < GRID_SIDE; ++r)
      columns_done[static_cast<std::size_t>(r) * GRID_SIDE + c] = t[static_cast<std::size_t>(r)];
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
  std::array<double, std::size_t{HASH_SIDE}* HASH_SIDE> sorted = low;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[31] + sorted[32]) / 2.0;
  std::uint64_t bits = 0;
  for (double v : low) bits = (bits << 1) | (v > median ? 1u : 0u);
  return bits;
}

Grid upright(const Grid& stored, int orientation) {
  if (orientation < 2 || orientation > 8) return stored;
  constexpr int LAST = GRID_SIDE - 1;
  // Where the shown sample (r, c) lies in the stored grid.
  const auto source = [orientation](int r, int c) -> std::pair<int, int> {
    switch (orientation) {
      case 2:
        return {r, LAST - c};  // mirrored left to right
      case 3:
        return {LAST - r, LAST - c};  // half a turn
      case 4:
        return {LAST - r, c};  // mirrored top to bottom
      case 5:
        return {c, r};  // transposed
      case 6:
        return {LAST - c, r};  // stored a quarter turn anticlockwise
      case 7:
        return {LAST - c, LAST - r};  // transposed the other way
      default:
        return {c, LAST - r};  // 8: stored a quarter turn clockwise
    }
  };
  Grid shown;
  for (int r = 0; r < GRID_SIDE; ++r)
    for (int c = 0; c < GRID_SIDE; ++c) {
      const auto [sr, sc] = source(r, c);
      shown[static_cast<std::size_t>(r) * GRID_SIDE + c] = stored[static_cast<std::size_t>(sr) * GRID_SIDE + sc];
    }
  return shown;
}

std::string hash_text(std::uint64_t bits) { return fmt::format("{:016x}", bits); }

std::uint64_t hash_of_grid(const Grid& reduced) { return hash_bits(dct_2d(reduced)); }

}  // namespace phash
