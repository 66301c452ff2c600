/*
 * Draws test pictures as Pixels buffers, reshapes them and writes them out as image files. The
 * drawing functions start from blank() and take their random numbers from a generator seeded by
 * the caller; crop, halved, the mirrors and stored_turned then map samples from one position to
 * another. To reach a file, pixels pass through to_vips, which starts libvips when needed and
 * wraps the buffer as an image for the library's savers. GIFs with exact palettes and files with
 * altered header sizes are instead put together or patched byte by byte. Failures on the libvips
 * path, and headers that cannot be found, surface as std::runtime_error.
 */
#include "support/image_fixtures.h"

#include "fingerprint/hasher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string_view>

namespace fixtures {

namespace {

// Gives back one GObject reference. An ImagePtr therefore owns a reference rather than the image
// itself, which lives on while libvips or another holder still refers to it.
struct Unref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) g_object_unref(image);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// The fixtures call libvips directly; the program's own decoder starts it
// only when it meets an image, which may be later.
void require_library() {
  // The static runs the start-up once, even with several threads calling, and keeps its outcome:
  // after a failed start every later call throws as well.
  static const bool started = VIPS_INIT("tovrin-tests") == 0;
  if (!started) throw std::runtime_error("image fixtures need libvips");
}

// Rounds to the nearest integer before limiting, so 254.5 gives 255, -3 gives 0 and 283 gives 255.
// The drawing formulas below rely on this where they overshoot the byte range.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Needs at least three bands, and values already within the sample range, since Pixels::set cuts
// off high bits instead of clamping.
void fill_rgb(Pixels& p, int x, int y, const std::array<int, 3>& rgb) {
  for (int b = 0; b < 3; ++b) p.set(x, y, b, rgb[static_cast<std::size_t>(b)]);
}

// Sum of a few random low-frequency waves, roughly 0..255.
struct Waves {
  // fx and fy count whole cycles across the full width and height, because at() takes positions as
  // fractions. The same waves thus give the same picture content at any size.
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  std::vector<Wave> waves;
  Waves(std::mt19937& gen, int count, double max_cycles) {
    std::uniform_real_distribution<double> cycles(0.3, max_cycles), phase(0, 2 * std::numbers::pi), amp(10, 40),
        sign(-1, 1);
    // Only fx gets a random sign. Negating both frequencies would merely give a wave the phase can
    // already produce, so one sign is enough to let waves slope either way.
    for (int i = 0; i < count; ++i)
      waves.push_back({cycles(gen) * (sign(gen) < 0 ? -1 : 1), cycles(gen), phase(gen), amp(gen)});
  }
  double at(double u, double v) const {  // u, v in 0..1
    // Starts at mid-grey and is not limited: five waves of amplitude 40 could reach from -72 to
    // 328, so callers have to clamp the result.
    double s = 128;
    for (const Wave& w : waves) s += w.amplitude * std::sin(2 * std::numbers::pi * (w.fx * u + w.fy * v) + w.phase);
    return s;
  }
};

}  // namespace

// The cast on y makes the whole index computation run in size_t. With width 10 and 3 bands, sample
// 0 of pixel (2, 1) has index (10 + 2) * 3 = 36, which is byte 36, or bytes 72 and 73 at 16 bits.
// Coordinates are not checked, so they must lie inside the picture.
int Pixels::get(int x, int y, int b) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * bands + b;
  if (!sixteen_bit) return bytes[i];
  std::uint16_t v;
  // The vector holds plain bytes; memcpy reads two of them as one number without aliasing or
  // alignment trouble.
  std::memcpy(&v, &bytes[2 * i], 2);
  return v;
}

// Stores the low 8 or 16 bits of the value, so 256 becomes 0 in an 8-bit picture. The position
// must be in range, as for get().
void Pixels::set(int x, int y, int b, int value) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * bands + b;
  if (!sixteen_bit) {
    bytes[i] = static_cast<unsigned char>(value);
    return;
  }
  const auto v = static_cast<std::uint16_t>(value);
  std::memcpy(&bytes[2 * i], &v, 2);
}

// One or two bands are tagged as greyscale, three or more as RGB; the tag later tells libvips how
// to read the samples.
Pixels blank(int width, int height, int bands, int value, bool sixteen_bit) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.bands = bands;
  p.sixteen_bit = sixteen_bit;
  p.interpretation = bands >= 3 ? (sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                : (sixteen_bit ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  // The buffer must have its full size before the loop, as set() writes in place and never grows
  // it.
  p.bytes.assign(p.sample_count() * (sixteen_bit ? 2 : 1), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b) p.set(x, y, b, value);
  return p;
}

const char* pattern_name(Pattern p) {
  switch (p) {
    case Pattern::diagonal_gradient:
      return "diagonal gradient";
    case Pattern::radial_gradient:
      return "radial gradient";
    case Pattern::shapes:
      return "shapes";
    case Pattern::smooth_noise:
      return "smooth noise";
    case Pattern::white_noise:
      return "white noise";
    case Pattern::stripes:
      return "stripes";
  }
  // Reached only by a value outside the enumeration, as each enumerator returns above.
  return "?";
}

// All randomness comes from one generator, so the order of draws is part of the picture: an extra
// draw changes whatever is drawn after it. Equal arguments repeat the same picture within one
// standard library, but the standard leaves the distributions' algorithms open, so another library
// may draw a different one.
Pixels pattern(Pattern kind, int width, int height, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  Pixels p = blank(width, height, 3);
  // Maps columns to 0..1 with both edges included; a picture one pixel wide takes the middle
  // instead of dividing by zero. v_of does the same for rows.
  auto u_of = [&](int x) { return width > 1 ? x / (width - 1.0) : 0.5; };
  auto v_of = [&](int y) { return height > 1 ? y / (height - 1.0) : 0.5; };
  switch (kind) {
    case Pattern::diagonal_gradient: {
      const double a = unit(gen) * 2 * std::numbers::pi;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          // The weighted sum of u and v stays within about -1.42 to 1.42 for any angle, so adding
          // 1.5 and dividing by 3 keeps t between roughly 0.03 and 0.97.
          const double t = (std::cos(a) * u_of(x) + std::sin(a) * v_of(y) + 1.5) / 3.0;
          fill_rgb(p, x, y, {clamp_byte(255 * t), clamp_byte(255 * (1 - t)), clamp_byte(128 + 100 * (t - 0.5))});
        }
      break;
    }
    case Pattern::radial_gradient: {
      const double cx = unit(gen), cy = unit(gen), rings = 1 + 3 * unit(gen);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          // Distance is measured in fractions of the width and height, so the rings stretch with a
          // picture that is not square. It can reach about 1.41, where 200 * d is 283 and gets
          // clamped.
          const double d = std::hypot(u_of(x) - cx, v_of(y) - cy);
          const double t = 0.5 + 0.5 * std::cos(2 * std::numbers::pi * rings * d);
          fill_rgb(p, x, y, {clamp_byte(255 * t), clamp_byte(200 * d), clamp_byte(255 * (1 - t))});
        }
      break;
    }
    case Pattern::shapes: {
      std::uniform_int_distribution<int> colour(0, 255);
      const std::array<int, 3> background{colour(gen), colour(gen), colour(gen)};
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) fill_rgb(p, x, y, background);
      // Later shapes paint over earlier ones. Centres may lie near an edge, so part of a shape can
      // fall outside the picture.
      for (int s = 0; s < 7; ++s) {
        const std::array<int, 3> c{colour(gen), colour(gen), colour(gen)};
        const double cx = unit(gen), cy = unit(gen), rx = 0.05 + 0.3 * unit(gen), ry = 0.05 + 0.3 * unit(gen);
        const bool round = unit(gen) < 0.5;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            const double dx = (u_of(x) - cx) / rx, dy = (v_of(y) - cy) / ry;
            // With dx and dy scaled by the radii, the first test accepts an ellipse and the second
            // an axis-parallel rectangle.
            if (round ? dx * dx + dy * dy <= 1 : std::abs(dx) <= 1 && std::abs(dy) <= 1) fill_rgb(p, x, y, c);
          }
      }
      break;
    }
    case Pattern::smooth_noise: {
      // Each channel has its own five waves, so the colours vary independently. The per-sample
      // grain added below has a standard deviation of 6 levels.
      const Waves red(gen, 5, 4), green(gen, 5, 4), blue(gen, 5, 4);
      std::normal_distribution<double> grain(0, 6);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          fill_rgb(
              p, x, y,
              {clamp_byte(red.at(u_of(x), v_of(y)) + grain(gen)), clamp_byte(green.at(u_of(x), v_of(y)) + grain(gen)),
               clamp_byte(blue.at(u_of(x), v_of(y)) + grain(gen))});
      break;
    }
    case Pattern::white_noise: {
      std::uniform_int_distribution<int> sample(0, 255);
      // Filling the bytes directly works because blank() made an 8-bit picture, where one byte is
      // one sample.
      for (auto& b : p.bytes) b = static_cast<unsigned char>(sample(gen));
      break;
    }
    case Pattern::stripes: {
      // The period is in pixels, not a fraction of the picture: a stripe is 6 to 36 pixels wide at
      // any picture size, and a light and a dark one together take twice that.
      const double a = unit(gen) * std::numbers::pi, period = 6 + 30 * unit(gen);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const double t = (std::cos(a) * x + std::sin(a) * y) / period;
          // t can be negative when cos(a) is. fmod then gives -1 for odd stripes and a zero for
          // even ones, so comparing with 0 keeps the alternation unbroken across the origin.
          const int v = std::fmod(std::floor(t), 2.0) == 0 ? 230 : 20;
          // Green rises from 0 in the top row to 255 in the bottom one; max() avoids a division by
          // zero for a single row.
          fill_rgb(p, x, y, {v, clamp_byte(255.0 * y / std::max(1, height - 1)), 255 - v});
        }
      break;
    }
  }
  return p;
}

// Uses at most five colours: palette[0] for the background and the other four for the rectangles.
// Width and height must be at least 1, or the position ranges would be empty.
Pixels few_colours(int width, int height, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> colour(0, 255), xs(0, width - 1), ys(0, height - 1);
  std::array<std::array<int, 3>, 5> palette;
  for (auto& c : palette) c = {colour(gen), colour(gen), colour(gen)};
  Pixels p = blank(width, height, 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) fill_rgb(p, x, y, palette[0]);
  for (int r = 0; r < 8; ++r) {
    int x0 = xs(gen), x1 = xs(gen), y0 = ys(gen), y1 = ys(gen);
    // Puts the corners in ascending order. The loops include both ends, so equal corners still
    // paint a line or a single pixel.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // Rectangles 0 to 3 take entries 1 to 4, and rectangles 4 to 7 take them again.
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) fill_rgb(p, x, y, palette[static_cast<std::size_t>(1 + r % 4)]);
  }
  return p;
}

// Blends two parts of shapes with one part of smooth noise, the latter from a different seed.
// Samples of 200 and 50 give (400 + 50) / 3 = 150; a weighted mean cannot leave the byte range, so
// no clamping is needed.
Pixels scene(int width, int height, unsigned seed) {
  Pixels p = pattern(Pattern::shapes, width, height, seed);
  const Pixels soft = pattern(Pattern::smooth_noise, width, height, seed + 100);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < 3; ++b) p.set(x, y, b, (2 * p.get(x, y, b) + soft.get(x, y, b)) / 3);
  return p;
}

// The requested rectangle must lie wholly inside `p`, since get() does not check positions.
Pixels crop(const Pixels& p, int left, int top, int width, int height) {
  Pixels out = blank(width, height, p.bands);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < p.bands; ++b) out.set(x, y, b, p.get(left + x, top + y, b));
  return out;
}

// Picks samples without averaging. An odd last row or column is dropped: width 5 gives 2 columns,
// taken from columns 0 and 2.
Pixels halved(const Pixels& p) {
  Pixels s = blank(p.width / 2, p.height / 2, p.bands);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      for (int b = 0; b < p.bands; ++b) s.set(x, y, b, p.get(2 * x, 2 * y, b));
  return s;
}

// Works on its own copy, taken by value. At width 5, columns 0 and 1 are written over 4 and 3,
// while the middle column 2 stays as it is.
Pixels mirrored_left_right(Pixels p) {
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width / 2; ++x)
      for (int b = 0; b < p.bands; ++b) p.set(p.width - 1 - x, y, b, p.get(x, y, b));
  return p;
}

Pixels mirrored_top_bottom(Pixels p) {
  for (int y = 0; y < p.height / 2; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int b = 0; b < p.bands; ++b) p.set(x, p.height - 1 - y, b, p.get(x, y, b));
  return p;
}

// Walks the upright picture and computes where each pixel goes in the stored one. Every
// orientation maps the pixels one to one, so no stored pixel is left blank.
Pixels stored_turned(const Pixels& shown, int orientation) {
  const int w = shown.width, h = shown.height;
  // Orientations 5 to 8 exchange rows and columns, so the stored picture has its sides swapped.
  const bool quarter = orientation >= 5;
  Pixels stored = blank(quarter ? h : w, quarter ? w : h, shown.bands);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          // For a 3 x 2 picture with orientation 6 the stored one is 2 x 3, and the upper left
          // pixel (0, 0) lands at (0, 2), the lower left. A viewer's clockwise quarter turn brings
          // it back to the top.
          sx = y, sy = w - 1 - x;
          break;
        case 7:
          sx = h - 1 - y, sy = w - 1 - x;
          break;
        case 8:
          sx = h - 1 - y, sy = x;
          break;
        default:
          break;
      }
      for (int b = 0; b < shown.bands; ++b) stored.set(sx, sy, b, shown.get(x, y, b));
    }
  return stored;
}

namespace {

// The image refers to the samples in `pixels` without copying them, so `pixels` must outlive the
// returned image and anything still computed from it.
ImagePtr to_vips(const Pixels& pixels) {
  require_library();
  ImagePtr memory(vips_image_new_from_memory(pixels.bytes.data(), pixels.bytes.size(), pixels.width, pixels.height,
                                             pixels.bands,
                                             pixels.sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR));
  if (!memory) throw std::runtime_error("vips_image_new_from_memory failed");
  VipsImage* tagged = nullptr;
  // The call above has no parameter for the interpretation, so it is set on a copy. `memory` can
  // be released afterwards because the copy keeps its input alive.
  if (vips_copy(memory.get(), &tagged, "interpretation", pixels.interpretation, nullptr) != 0)
    throw std::runtime_error("vips_copy failed");
  return ImagePtr(tagged);
}

}  // namespace

void save(const Pixels& pixels, const std::filesystem::path& path, Format format, int quality, int orientation) {
  ImagePtr image = to_vips(pixels);
  if (orientation != 0) vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
  const char* file = path.c_str();
  VipsImage* in = image.get();
  // Starts as a failure, so a format value matching no case ends in the exception below instead of
  // passing without a file.
  int rc = -1;
  switch (format) {
    case Format::png:
      rc = vips_pngsave(in, file, "compression", 1, nullptr);
      break;
    case Format::png_palette:
      // Dithering is off because it would scatter neighbouring palette colours over flat areas;
      // the GIF case turns it off too.
      rc = vips_pngsave(in, file, "palette", TRUE, "dither", 0.0, "Q", 100, nullptr);
      break;
    case Format::png_interlaced:
      rc = vips_pngsave(in, file, "interlace", TRUE, nullptr);
      break;
    case Format::tiff:
      rc = vips_tiffsave(in, file, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_NONE, nullptr);
      break;
    case Format::tiff_deflate:
      rc = vips_tiffsave(in, file, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr);
      break;
    case Format::jpeg:
      rc = vips_jpegsave(in, file, "Q", quality, nullptr);
      break;
    case Format::webp_lossless:
      rc = vips_webpsave(in, file, "lossless", TRUE, nullptr);
      break;
    case Format::gif:
      rc = vips_gifsave(in, file, "dither", 0.0, nullptr);
      break;
    case Format::bmp:
      rc = vips_magicksave(in, file, "format", "bmp", nullptr);
      break;
    case Format::heic:
      rc = vips_heifsave(in, file, "Q", quality, nullptr);
      break;
  }
  if (rc != 0) throw std::runtime_error("libvips could not write " + path.string());
}

std::string jpeg_bytes(const Pixels& pixels, int quality) {
  const ImagePtr image = to_vips(pixels);
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, nullptr) != 0)
    throw std::runtime_error("libvips could not write a JPEG");
  // The length is passed explicitly, as JPEG data contains zero bytes. The string takes a copy,
  // after which the library's buffer is released with GLib's own g_free.
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

void save_jpeg_with_thumbnail(const Pixels& pixels, const std::string& thumbnail, const std::filesystem::path& path,
                              int orientation) {
  ImagePtr image = to_vips(pixels);
  // The library's EXIF writer stores this field as the thumbnail of IFD1.
  vips_image_set_blob_copy(image.get(), "jpeg-thumbnail-data", thumbnail.data(), thumbnail.size());
  if (orientation != 0) vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
  if (vips_jpegsave(image.get(), path.c_str(), "Q", 90, nullptr) != 0)
    throw std::runtime_error("libvips could not write " + path.string());
}

// Joins the pages into one tall image and marks where each begins. There must be at least one
// page, and all should share one size, because the height of the first is used for every page.
void save_multipage_tiff(const std::vector<Pixels>& pages, const std::filesystem::path& path) {
  // Holds the references while `raw` lends the bare pointers to the join.
  std::vector<ImagePtr> owned;
  std::vector<VipsImage*> raw;
  for (const Pixels& p : pages) {
    owned.push_back(to_vips(p));
    raw.push_back(owned.back().get());
  }
  VipsImage* stacked = nullptr;
  if (vips_arrayjoin(raw.data(), &stacked, static_cast<int>(raw.size()), "across", 1, nullptr) != 0)
    throw std::runtime_error("vips_arrayjoin failed");
  ImagePtr joined(stacked);
  // This value makes the TIFF writer cut the column into pages: three pictures 40 rows high form
  // an image of 120 rows with a page height of 40.
  vips_image_set_int(joined.get(), VIPS_META_PAGE_HEIGHT, pages.front().height);
  if (vips_tiffsave(joined.get(), path.c_str(), nullptr) != 0)
    throw std::runtime_error("libvips could not write " + path.string());
}

namespace {

// Overwrites two existing bytes, high byte first, and keeps only the low 16 bits of the value. The
// string must already reach past `at + 1`.
void put_u16_be(std::string& s, std::size_t at, int v) {
  s[at] = static_cast<char>((v >> 8) & 0xFF);
  s[at + 1] = static_cast<char>(v & 0xFF);
}

void put_u32_be(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// The checksum PNG chunks carry, computed bit by bit from the lowest bit up. `0u - (crc & 1u)` is
// all ones when the lowest bit is set and zero otherwise, so it switches the polynomial on or off
// without a branch.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

// Edits its own copy of the file and stops at the first frame header. The compressed data stays
// untouched, so only the declared size changes.
std::string jpeg_declaring(std::string file, int width, int height) {
  // Markers from the start: each but SOI and the restart ones has a
  // two-byte length; a frame header (SOF0 to SOF15 but DHT, JPG and DAC)
  // holds precision, height, width.
  for (std::size_t at = 2; at + 9 < file.size();) {
    // Anything but 0xFF here means the segments are out of step, and the search ends in the
    // exception below.
    if (static_cast<unsigned char>(file[at]) != 0xFF) break;
    const auto marker = static_cast<unsigned char>(file[at + 1]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      put_u16_be(file, at + 5, height);
      put_u16_be(file, at + 7, width);
      return file;
    }
    // The length counts its own two bytes but not the marker's two: a segment of length 16 moves
    // the position on by 18.
    at += 2 + ((static_cast<unsigned char>(file[at + 2]) << 8) | static_cast<unsigned char>(file[at + 3]));
  }
  throw std::runtime_error("no JPEG frame header");
}

std::string png_declaring(std::string file, int width, int height) {
  // The signature, then IHDR: length, type, width, height, ..., checksum
  // over type and data.
  if (file.size() < 33 || file.compare(12, 4, "IHDR") != 0) throw std::runtime_error("no PNG header");
  put_u32_be(file, 16, static_cast<std::uint32_t>(width));
  put_u32_be(file, 20, static_cast<std::uint32_t>(height));
  // Must follow both size writes, as the checksum covers them. It runs over the 4 type bytes and
  // 13 data bytes from offset 12, and is stored right after them at 12 + 17 = 29.
  put_u32_be(file, 29, crc32_of(std::string_view(file).substr(12, 17)));
  return file;
}

std::string gif_declaring(int width, int height) {
  // Two colours still get a four-entry table, and -1 leaves out the transparency block; FRAME
  // below counts on both.
  std::string gif = gif_bytes(1, 1, {0, 0, 0, 255, 255, 255}, {1}, -1);
  // The screen's size after the signature; the frame's in its descriptor,
  // after the four-entry colour table.
  constexpr std::size_t SCREEN = 6, FRAME = 13 + 4 * 3 + 5;
  // GIF stores its sizes low byte first, unlike JPEG and PNG. The frame's width sits at 13 + 12 +
  // 5 = 30: after header and screen fields, the colour table, then the separator and the left and
  // top positions.
  for (std::size_t at : {SCREEN, FRAME}) {
    gif[at] = static_cast<char>(width & 0xFF);
    gif[at + 1] = static_cast<char>((width >> 8) & 0xFF);
    gif[at + 2] = static_cast<char>(height & 0xFF);
    gif[at + 3] = static_cast<char>((height >> 8) & 0xFF);
  }
  return gif;
}

// Writes header, colour table, optional transparency block, frame descriptor and LZW data in the
// order the format demands. `indices` holds width * height entries row by row from the top, each
// below the table size.
std::string gif_bytes(int width, int height, const std::vector<std::uint8_t>& palette,
                      const std::vector<std::uint8_t>& indices, int transparent, bool interlaced) {
  const int colours = static_cast<int>(palette.size() / 3);
  // The table size is a power of two with at least four entries, as GIF's LZW data needs a minimum
  // code size of 2. Five colours give 3 bits and eight entries, the unused ones filled with black.
  int bits = 2;
  while ((1 << bits) < colours) ++bits;
  const int table = 1 << bits;
  std::string out = "GIF89a";
  auto u16 = [&](int v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  u16(width);
  u16(height);
  out += static_cast<char>(0x80 | (bits - 1));  // global colour table of 2^bits entries
  out += '\0';                                  // background index
  out += '\0';                                  // aspect
  for (int i = 0; i < table * 3; ++i)
    out += static_cast<char>(i < static_cast<int>(palette.size()) ? palette[static_cast<std::size_t>(i)] : 0);
  if (transparent >= 0) {
    out += "\x21\xf9\x04\x01";  // graphic control: transparency flag
    u16(0);
    out += static_cast<char>(transparent);
    out += '\0';
  }
  out += '\x2c';
  u16(0);
  u16(0);
  u16(width);
  u16(height);
  out += interlaced ? '\x40' : '\0';
  std::vector<std::uint8_t> stored;
  if (interlaced) {
    // Each pair is a pass's first row and its step. For 10 rows the stored order is 0, 8, then 4,
    // then 2, 6, then 1, 3, 5, 7, 9.
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (int y = start; y < height; y += step)
        stored.insert(stored.end(), indices.begin() + y * width, indices.begin() + (y + 1) * width);
  } else {
    stored = indices;
  }
  // LZW without compression: literal codes only, with a clear code before
  // the code table would grow, so every code keeps bits + 1 bits.
  const int clear = table, end = table + 1, code_bits = bits + 1;
  std::vector<int> codes;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // A decoder adds an entry for each code after the first one following a clear. With four
    // colours the first free code is 6; two literals add one entry, leaving 7 as the next, still
    // short of the 8 at which codes would widen to 4 bits.
    if (i % static_cast<std::size_t>(table - 2) == 0) codes.push_back(clear);
    codes.push_back(stored[i]);
  }
  codes.push_back(end);
  std::string data;
  std::uint32_t acc = 0;
  int filled = 0;
  // Packs codes from the lowest bit up. The 3-bit codes 4, 1, 5 (clear, index 1, end) combine to 4
  // + 8 + 320 = 332, written as the bytes 0x4C and 0x01.
  for (int c : codes) {
    acc |= static_cast<std::uint32_t>(c) << filled;
    filled += code_bits;
    while (filled >= 8) {
      data += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      filled -= 8;
    }
  }
  // The last few bits go out as a byte padded with zeros; without it the end code could be cut
  // off.
  if (filled > 0) data += static_cast<char>(acc & 0xFF);
  out += static_cast<char>(bits);
  // Image data travels in blocks of at most 255 bytes, each preceded by its length: 600 bytes
  // become 255, 255 and 90. The zero byte after the loop is the empty block that ends the data.
  for (std::size_t i = 0; i < data.size(); i += 255) {
    const std::string block = data.substr(i, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  out += '\0';
  out += ';';
  return out;
}

}  // namespace fixtures

// The HEVC encoder behind libvips' HEIC writer keeps two small blocks for
// the life of the process; only the fixtures write HEIC, so the leak
// checker of sanitizer builds is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:x265_malloc\n"; }

// libvips and GLib hand memory and work between their threads (and the
// image codecs they drive) with primitives the race detector cannot see,
// as none of these libraries is built with it; thread-sanitizer builds
// would report every such hand-off.
extern "C" const char* __tsan_default_suppressions() {
  // The literals join into one string with one suppression a line, so each entry needs its
  // newline. `race:` entries match reports by the library in their stacks, while
  // `called_from_lib:` ones ignore the intercepted calls a library makes.
  return "race:libglib-2.0.so\nrace:libvips.so\n"
         "called_from_lib:libvips.so\ncalled_from_lib:libglib-2.0.so\n"
         "called_from_lib:libpng16.so\ncalled_from_lib:libz.so\ncalled_from_lib:libjpeg.so\n"
         "called_from_lib:libtiff.so\ncalled_from_lib:libwebp.so\ncalled_from_lib:libheif.so\n"
         "race:libpng16.so\nrace:libz.so\nrace:libjpeg.so\nrace:libtiff.so\nrace:libwebp.so\nrace:libheif.so\n";
}
