// Image decoding with libvips: open with sequential access, turn whatever
// pixel format the loader gives into one our row converter knows, and
// feed the rows strip by strip into the Lanczos reducer.
#include "image_decoder.h"

#include "gif_reader.h"

#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace image {

namespace {

// Rows asked of the library at a time: small enough to keep memory at a
// few rows, large enough to keep the per-request overhead low.
constexpr int STRIP_ROWS = 16;

struct Unref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;
using RegionPtr = std::unique_ptr<VipsRegion, Unref>;

void discard_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

GLogWriterOutput discard_structured(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// The image library and its helpers report through GLib's logging. The
// user must never see a decoder's complaint about one damaged file, so
// every such message is dropped: GLib is used by nothing else here.
void silence_library_logging() {
  g_log_set_writer_func(discard_structured, nullptr, nullptr);
  g_log_set_default_handler(discard_message, nullptr);
  const auto all_levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GModule", "GLib-GIO"})
    g_log_set_handler(domain, all_levels, discard_message, nullptr);
}

// ImageMagick is not safe to enter from several threads at once (its
// format detection races on shared lists). libvips reaches it only to read
// a BMP, which is done under this lock.
std::mutex& imagemagick_lock() {
  static std::mutex lock;
  return lock;
}

// Opens lazily (only the header is read here) with sequential access and
// failing on truncated data; only the JPEG, PNG and HEIF loaders accept
// lifting their pixel-count limits.
ImagePtr open_image(const std::filesystem::path& path, Format format, int jpeg_shrink) {
  const char* file = path.c_str();
  const auto seq = VIPS_ACCESS_SEQUENTIAL;
  const auto fail_on = VIPS_FAIL_ON_TRUNCATED;
  VipsImage* out = nullptr;
  int rc = -1;
  switch (format) {
    case Format::jpeg:
      rc = vips_jpegload(file, &out, "access", seq, "fail_on", fail_on, "unlimited", TRUE, "shrink", jpeg_shrink,
                         nullptr);
      break;
    case Format::png: rc = vips_pngload(file, &out, "access", seq, "fail_on", fail_on, "unlimited", TRUE, nullptr); break;
    case Format::heif: rc = vips_heifload(file, &out, "access", seq, "fail_on", fail_on, "unlimited", TRUE, nullptr); break;
    case Format::gif: break;  // read by reduce_gif
    case Format::tiff: rc = vips_tiffload(file, &out, "access", seq, "fail_on", fail_on, nullptr); break;
    case Format::webp: rc = vips_webpload(file, &out, "access", seq, "fail_on", fail_on, nullptr); break;
    case Format::bmp: rc = vips_magickload(file, &out, "access", seq, "fail_on", fail_on, nullptr); break;
  }
  ImagePtr image(out);
  if (rc != 0) return nullptr;
  return image;
}

bool is_exotic_colour_space(VipsInterpretation interpretation) {
  switch (interpretation) {
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_scRGB:
    case VIPS_INTERPRETATION_HSV: return true;
    default: return false;
  }
}

// Brings coded, non-RGB colour spaces and unusual sample types to 8 bits
// (or 16 bits, which the row converter scales itself). The common cases
// (8/16-bit grey, RGB, CMYK, with or without alpha) pass untouched.
ImagePtr to_plain_samples(ImagePtr image) {
  if (image->Coding != VIPS_CODING_NONE || is_exotic_colour_space(image->Type)) {
    VipsImage* out = nullptr;
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
    image.reset(out);
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR && image->BandFmt != VIPS_FORMAT_USHORT) {
    VipsImage* out = nullptr;
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) return nullptr;
    image.reset(out);
  }
  return image;
}

phash::PixelLayout layout_of(const VipsImage* image) {
  phash::PixelLayout layout;
  layout.bands = image->Bands;
  layout.bytes_per_sample = image->BandFmt == VIPS_FORMAT_USHORT ? 2 : 1;
  if (image->Type == VIPS_INTERPRETATION_CMYK && image->Bands >= 4)
    layout.colour = phash::Colour::cmyk;
  else if (image->Bands < 3)
    layout.colour = phash::Colour::grey;  // grey, or grey with alpha
  else
    layout.colour = phash::Colour::rgb;  // extra bands (alpha) are ignored
  return layout;
}

bool stream_rows(VipsImage* image, const phash::PixelLayout& layout, phash::GreyReducer& reducer) {
  RegionPtr region(vips_region_new(image));
  if (!region) return false;
  const int width = image->Xsize, height = image->Ysize;
  for (int top = 0; top < height; top += STRIP_ROWS) {
    VipsRect strip{0, top, width, std::min(STRIP_ROWS, height - top)};
    if (vips_region_prepare(region.get(), &strip) != 0) return false;
    for (int y = top; y < top + strip.height; ++y)
      reducer.add_pixels(reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region.get(), 0, y)), layout);
  }
  return reducer.complete();
}

// The loader is the one the file's signature named: letting the library
// sniff again would cost more than the whole check, and would hand files
// that no loader of ours claims to ImageMagick's catch-all detection.
std::optional<phash::Grid> decode_and_reduce(const std::filesystem::path& path, Format format,
                                             const DecodeOptions& options) {
  if (format == Format::gif) return reduce_gif(path);
  std::unique_lock<std::mutex> imagemagick;
  if (format == Format::bmp) imagemagick = std::unique_lock(imagemagick_lock());
  ImagePtr image = open_image(path, format, 1);
  if (image && format == Format::jpeg) {
    const int shrink = jpeg_shrink_factor(image->Xsize, image->Ysize, options.jpeg_shrink_min_side);
    if (shrink > 1) image = open_image(path, format, shrink);
  }
  if (!image) return std::nullopt;
  image = to_plain_samples(std::move(image));
  if (!image || image->Xsize < 1 || image->Ysize < 1) return std::nullopt;
  const phash::PixelLayout layout = layout_of(image.get());
  if (!phash::layout_valid(layout)) return std::nullopt;
  phash::GreyReducer reducer(image->Xsize, image->Ysize);
  if (!stream_rows(image.get(), layout, reducer)) return std::nullopt;
  return reducer.result();
}

}  // namespace

bool start_decoder() {
  silence_library_logging();
  if (VIPS_INIT("tovrin") != 0) return false;
  // Each file is opened once: caching decoded pixels only costs memory.
  vips_cache_set_max(0);
  // The program hashes on its own worker threads; libvips' own helper
  // threads would only compete with them.
  vips_concurrency_set(1);
  // The error buffer is process-wide and nobody reads it: keep it empty.
  vips_error_freeze();
  return true;
}

std::optional<phash::Grid> reduce_image(const std::filesystem::path& path, Format format, const DecodeOptions& options) {
  std::optional<phash::Grid> grid;
  try {
    grid = decode_and_reduce(path, format, options);
  } catch (const std::exception&) {
    grid.reset();  // out of memory on a huge row, or the like: no hash
  }
  vips_error_clear();
  return grid;
}

void release_thread_state() { vips_thread_shutdown(); }

}  // namespace image
