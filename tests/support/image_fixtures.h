// Image files made at run time for the perceptual-hash tests: pixel
// patterns in memory, written with libvips in the format a test needs.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

// Interleaved samples, 8 or 16 bits (16-bit samples native-endian).
struct Pixels {
  int width = 0, height = 0, bands = 3;
  bool sixteen_bit = false;
  VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB;
  std::vector<unsigned char> bytes;

  std::size_t sample_count() const { return static_cast<std::size_t>(width) * height * bands; }
  // Sample b of pixel (x, y), as stored (0..255 or 0..65535).
  int get(int x, int y, int b) const;
  void set(int x, int y, int b, int value);
};

Pixels blank(int width, int height, int bands, int value = 0, bool sixteen_bit = false);

// Pictures with structure at several scales, 3 bands, 8 bits.
enum class Pattern { diagonal_gradient, radial_gradient, shapes, smooth_noise, white_noise, stripes };
inline constexpr Pattern ALL_PATTERNS[] = {Pattern::diagonal_gradient, Pattern::radial_gradient, Pattern::shapes,
                                           Pattern::smooth_noise,      Pattern::white_noise,     Pattern::stripes};
const char* pattern_name(Pattern p);
Pixels pattern(Pattern p, int width, int height, unsigned seed);

// A photo-like picture: soft blobs of colour over a gradient, each seed a
// different picture, with detail at every scale.
Pixels scene(int width, int height, unsigned seed);

// The part of `p` from (left, top), `width` x `height` large.
Pixels crop(const Pixels& p, int left, int top, int width, int height);

// The picture at half its width and height (every second pixel).
Pixels halved(const Pixels& p);

// A picture of a few flat colours (fits any palette exactly).
Pixels few_colours(int width, int height, unsigned seed);

// The picture mirrored left-right into its own right half, or top-bottom.
Pixels mirrored_left_right(Pixels p);
Pixels mirrored_top_bottom(Pixels p);

// The pixels a camera stores for the picture `shown` when it writes the
// EXIF orientation `orientation` (1 to 8): shown upright, they are `shown`.
Pixels stored_turned(const Pixels& shown, int orientation);

enum class Format { png, png_palette, png_interlaced, tiff, tiff_deflate, jpeg, webp_lossless, gif, bmp, heic };

// Writes the pixels; throws std::runtime_error when libvips refuses.
// `quality` counts for JPEG and HEIC only. `orientation`, when non-zero,
// is stored as the EXIF orientation tag (JPEG).
void save(const Pixels& pixels, const std::filesystem::path& path, Format format, int quality = 92,
          int orientation = 0);

// The pixels as the bytes of a JPEG file.
std::string jpeg_bytes(const Pixels& pixels, int quality = 90);

// A JPEG of `pixels` whose EXIF block carries `thumbnail` as a camera
// stores its small preview (taken as given, whatever the bytes are) and,
// when non-zero, the orientation tag.
void save_jpeg_with_thumbnail(const Pixels& pixels, const std::string& thumbnail, const std::filesystem::path& path,
                              int orientation = 0);

// Several pictures stacked as the pages of one TIFF.
void save_multipage_tiff(const std::vector<Pixels>& pages, const std::filesystem::path& path);

// A GIF written byte by byte (libvips' writer cannot keep the colour of a
// transparent palette entry): `indices` pick from `palette` (RGB triples,
// at most 256), `transparent` is the transparent index or -1; `interlaced`
// stores the rows in the four-pass order.
std::string gif_bytes(int width, int height, const std::vector<std::uint8_t>& palette,
                      const std::vector<std::uint8_t>& indices, int transparent, bool interlaced = false);

// Pictures whose header declares far more than their bytes hold, as a
// hostile file's does: `file` (a JPEG or PNG) with the size in its frame
// header or IHDR chunk set to `width` x `height` (the PNG's checksum
// mended). Throws std::runtime_error when `file` has no such header.
std::string jpeg_declaring(std::string file, int width, int height);
std::string png_declaring(std::string file, int width, int height);
// A 1 x 1 GIF whose screen and frame declare `width` x `height`.
std::string gif_declaring(int width, int height);

}  // namespace fixtures
