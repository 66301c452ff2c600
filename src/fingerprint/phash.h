// The arithmetic of the perceptual hash, independent of any image library:
// pixel rows to 8-bit grey, an antialiased Lanczos-3 reduction to 32 x 32
// that consumes rows as they arrive (so the whole image is never held),
// the DCT and the 64 bits drawn from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace phash {

inline constexpr int HASH_SIDE = 8;              // 8 x 8 low frequencies
inline constexpr int GRID_SIDE = HASH_SIDE * 4;  // reduced to 32 x 32

// A 32 x 32 grid of samples, row-major (vertical index first).
using Grid = std::array<double, std::size_t{GRID_SIDE} * GRID_SIDE>;

// How the pixels of one decoded row are laid out: interleaved samples of
// `bands` channels, each 1 or 2 bytes (2 = native-endian 16-bit). Only the
// colour channels count; any further band (alpha) is ignored.
enum class Colour { grey, rgb, cmyk };
struct PixelLayout {
  Colour colour = Colour::rgb;
  int bands = 3;
  int bytes_per_sample = 1;
};

// True when the layout has enough bands for its colour kind and a
// sample size of 1 or 2 bytes.
bool layout_valid(const PixelLayout& layout);

// Converts `width` pixels to 8-bit grey: 16-bit samples keep their high
// byte, CMYK becomes RGB by (255-C)*(255-K)/255, RGB uses the integer
// BT.601 weights, grey is copied as it is.
void row_to_grey(const unsigned char* pixels, int width, const PixelLayout& layout, std::uint8_t* grey);

// Lanczos-3 weights of one axis, widened by the reduction factor and
// normalised over the samples inside the image.
struct AxisWeights {
  std::vector<int> first;                 // first input index per output
  std::vector<std::vector<double>> taps;  // weights from `first` on
};
AxisWeights lanczos_weights(int in_size, int out_size);

// Reduces a grey image of any size to 32 x 32, one input row at a time,
// top to bottom. Memory is a few rows of the input, whatever its height.
class GreyReducer {
 public:
  GreyReducer(int width, int height);
  void add_row(const std::uint8_t* grey);
  // The same as row_to_grey followed by add_row, without the grey row.
  void add_pixels(const unsigned char* pixels, const PixelLayout& layout);
  bool complete() const { return next_row_ == height_; }
  // The reduced image rounded to 8-bit values, as a grey image is.
  Grid result() const;

  // Rows reduced horizontally together: each output's weights are then
  // loaded once for all of them, and their sums are independent of each
  // other, which keeps the processor's adders busy.
  static constexpr int BLOCK_ROWS = 4;

 private:
  double* next_row_slot();
  void row_added();
  void reduce_block();

  int width_, height_;
  int next_row_ = 0;
  int pending_rows_ = 0;  // rows in block_ not reduced yet
  AxisWeights horizontal_, vertical_;
  std::vector<double> block_;  // BLOCK_ROWS rows of width_ samples
  std::vector<double> sums_;   // GRID_SIDE rows of GRID_SIDE accumulated values
};

// Unnormalised DCT-II of 32 values. Each stage splits into the sums and
// differences of mirrored samples, so flat or mirror-symmetric input gives
// exact zeros where the true transform is zero.
std::array<double, GRID_SIDE> dct32(const std::array<double, GRID_SIDE>& x);

// DCT-II of every column, then of every row of the result.
Grid dct_2d(const Grid& samples);

// The 64 bits: low 8 x 8 block compared with its median, row by row,
// first bit most significant.
std::uint64_t hash_bits(const Grid& coefficients);

// 16 lower-case hex digits, leading zeros kept.
std::string hash_text(std::uint64_t bits);

// The grid of a stored picture as it is shown, turned and mirrored as its
// EXIF orientation tag (1 to 8) says; any other value leaves it as stored.
// Turning the reduced grid rather than the picture keeps decoding one
// streaming pass, and it is also how the eight orientations of a picture
// are had for the price of one reduction.
Grid upright(const Grid& stored, int orientation);

// The whole hash of a reduced grid.
std::uint64_t hash_of_grid(const Grid& reduced);

}  // namespace phash
