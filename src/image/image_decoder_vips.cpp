// Image decoding with libvips: open with sequential access, turn whatever
// pixel format the loader gives into one our row converter knows, and
// feed the rows strip by strip into the Lanczos reducer.
#include "image/image_decoder.h"

#include "image/embedded_thumbnail.h"
#include "image/gif_reader.h"
#include "image/jpeg_reader.h"

#include <vips/vips.h>
// Not part of vips.h: the switch for the generated vector code.
#include <vips/vector.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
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

GLogWriterOutput discard_structured(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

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
    case Format::png:
      rc = vips_pngload(file, &out, "access", seq, "fail_on", fail_on, "unlimited", TRUE, nullptr);
      break;
    case Format::heif:
      rc = vips_heifload(file, &out, "access", seq, "fail_on", fail_on, "unlimited", TRUE, nullptr);
      break;
    case Format::gif:
      rc = vips_gifload(file, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case Format::tiff:
      rc = vips_tiffload(file, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case Format::webp:
      rc = vips_webpload(file, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case Format::bmp:
      rc = vips_magickload(file, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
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
    case VIPS_INTERPRETATION_HSV:
      return true;
    default:
      return false;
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

using SteadyTime = std::chrono::steady_clock::time_point;
using Outcome = Reduction::Outcome;

Outcome stream_rows(VipsImage* image, const phash::PixelLayout& layout, phash::GreyReducer& reducer,
                    SteadyTime deadline) {
  RegionPtr region(vips_region_new(image));
  if (!region) return Outcome::failed;
  const int width = image->Xsize, height = image->Ysize;
  for (int top = 0; top < height; top += STRIP_ROWS) {
    if (std::chrono::steady_clock::now() > deadline) return Outcome::over_bound;
    VipsRect strip{0, top, width, std::min(STRIP_ROWS, height - top)};
    if (vips_region_prepare(region.get(), &strip) != 0) return Outcome::failed;
    for (int y = top; y < top + strip.height; ++y)
      reducer.add_pixels(reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region.get(), 0, y)), layout);
  }
  return reducer.complete() ? Outcome::reduced : Outcome::failed;
}

// Bytes of one pixel of every band as the loader delivers it.
std::int64_t pixel_bytes(const VipsImage* image) {
  return static_cast<std::int64_t>(image->Bands) * static_cast<std::int64_t>(vips_format_sizeof(image->BandFmt));
}

// The memory `header`'s loader holds at once. These loaders decode the
// whole picture (or frame) before the first row is handed on: GIF and WebP
// into RGBA, HEIF into its planes, BMP through ImageMagick (16 bits a
// sample, four samples), an interlaced PNG as delivered. JPEG's own cost
// comes from its header (jpeg_declared_cost); the rest stream.
std::int64_t held_bytes(const std::filesystem::path& path, Format format, VipsImage* header) {
  const std::int64_t pixels = PixelSize{header->Xsize, header->Ysize}.count();
  switch (format) {
    case Format::gif:
    case Format::webp:
    case Format::heif:
      return pixels * 4;
    case Format::bmp:
      return pixels * 8;
    case Format::png: {
      int interlaced = 0;
      if (vips_image_get_typeof(header, "interlaced") != 0) vips_image_get_int(header, "interlaced", &interlaced);
      return interlaced != 0 ? pixels * pixel_bytes(header) : 0;
    }
    case Format::jpeg: {
      const std::optional<DeclaredCost> jpeg = jpeg_declared_cost(path);
      return jpeg ? jpeg->held_bytes : MAX_DECODER_BYTES + 1;
    }
    case Format::tiff:
      return 0;
  }
  return 0;
}

// Whether the picture whose header is open may be decoded.
bool may_decode(const std::filesystem::path& path, Format format, VipsImage* header) {
  std::error_code ec;
  const auto file_bytes = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  return !ec && within_bounds({{header->Xsize, header->Ysize}, file_bytes, held_bytes(path, format, header)});
}

int orientation_of(VipsImage* image) {
  int orientation = 1;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0)
    vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation);
  return orientation;
}

// The orientation tag the loader found, for the hash. A HEIF loader has
// already turned the pixels by the file's own transforms.
int stored_orientation(VipsImage* image, Format format) { return format == Format::heif ? 1 : orientation_of(image); }

// The loader is the one the file's signature named: letting the library
// sniff again would cost more than the whole check, and would hand files
// that no loader of ours claims to ImageMagick's catch-all detection.
Reduction decode_and_reduce(const std::filesystem::path& path, Format format, const DecodeOptions& options,
                            SteadyTime deadline) {
  if (format == Format::gif) return reduce_gif(path, deadline);
  if (format == Format::jpeg) {
    JpegReduction jpeg = reduce_jpeg(path, options.jpeg_shrink_min_side, deadline);
    switch (jpeg.outcome) {
      case JpegReduction::Outcome::reduced:
        return {Outcome::reduced, phash::upright(jpeg.grid, jpeg.orientation)};
      case JpegReduction::Outcome::damaged:
        return {Outcome::failed};
      case JpegReduction::Outcome::over_bound:
        return {Outcome::over_bound};
      case JpegReduction::Outcome::other_colours:
        break;  // within bounds: its header said so
    }
  }
  std::unique_lock<std::mutex> imagemagick;
  if (format == Format::bmp) imagemagick = std::unique_lock(imagemagick_lock());
  ImagePtr image = open_image(path, format, 1);
  if (!image) return {Outcome::failed};
  if (!may_decode(path, format, image.get())) return {Outcome::over_bound};
  if (format == Format::jpeg) {
    const int shrink = jpeg_shrink_factor(image->Xsize, image->Ysize, options.jpeg_shrink_min_side);
    if (shrink > 1) image = open_image(path, format, shrink);
  }
  if (!image) return {Outcome::failed};
  const int orientation = stored_orientation(image.get(), format);
  image = to_plain_samples(std::move(image));
  if (!image || image->Xsize < 1 || image->Ysize < 1) return {Outcome::failed};
  const phash::PixelLayout layout = layout_of(image.get());
  if (!phash::layout_valid(layout)) return {Outcome::failed};
  phash::GreyReducer reducer(image->Xsize, image->Ysize);
  const Outcome streamed = stream_rows(image.get(), layout, reducer, deadline);
  if (streamed != Outcome::reduced) return {streamed};
  return {Outcome::reduced, phash::upright(reducer.result(), orientation)};
}

// EXIF orientations 5 to 8 turn the picture by a quarter.
bool turned_by_a_quarter(int orientation) { return orientation >= 5 && orientation <= 8; }

PixelSize upright_size(VipsImage* image) {
  if (turned_by_a_quarter(orientation_of(image))) return {image->Ysize, image->Xsize};
  return {image->Xsize, image->Ysize};
}

// Whatever the loader gave, as 3 bands of 8-bit sRGB with alpha laid on black.
ImagePtr to_rgb8(ImagePtr image) {
  VipsImage* out = nullptr;
  if (image->Type != VIPS_INTERPRETATION_sRGB || image->Coding != VIPS_CODING_NONE) {
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
    image.reset(out);
  }
  if (vips_image_hasalpha(image.get())) {
    if (vips_flatten(image.get(), &out, nullptr) != 0) return nullptr;
    image.reset(out);
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) return nullptr;
    image.reset(out);
  }
  if (image->Bands > 3) {
    if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) return nullptr;
    image.reset(out);
  }
  return image->Bands == 3 ? std::move(image) : nullptr;
}

// Stops the work on `image` at `deadline`, unless it ends first: the
// library gives up at the next strip it is asked for, so a huge picture
// costs at most a moment.
class Watchdog {
 public:
  Watchdog(VipsImage* image, SteadyTime deadline)
      : thread_([this, image, deadline] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_until(lock, deadline, [this] { return done_; })) vips_image_set_kill(image, TRUE);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;  // last: started once the rest exists
};

// Opens the picture for a thumbnail of at most `box` (upright), letting the
// decoder shrink it as it reads where the format allows: JPEG by 2, 4 or 8,
// WebP by any scale.
ImagePtr open_for_thumbnail(const std::filesystem::path& path, Format format, PixelSize full, PixelSize box) {
  const double scale = std::min(
      1.0, std::min(static_cast<double>(box.width) / full.width, static_cast<double>(box.height) / full.height));
  if (format == Format::jpeg) {
    const int min_side = static_cast<int>(std::ceil(std::min(full.width, full.height) * scale));
    return open_image(path, format, jpeg_shrink_factor(full.width, full.height, min_side));
  }
  if (format == Format::webp && scale < 1.0) {
    VipsImage* out = nullptr;
    const int rc = vips_webpload(path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                 VIPS_FAIL_ON_TRUNCATED, "scale", scale, nullptr);
    ImagePtr image(out);
    return rc == 0 ? std::move(image) : nullptr;
  }
  return open_image(path, format, 1);
}

// `loaded` shrunk to fit `box` and turned upright by its orientation tag,
// into `result`, unless the deadline passes first. False when no pixels
// came.
bool reduce_into(ImagePtr loaded, PixelSize box, SteadyTime deadline, Thumbnail& result) {
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(loaded.get(), &out, box.width, "height", box.height, "size", VIPS_SIZE_DOWN, nullptr) != 0)
    return false;
  ImagePtr small = to_rgb8(ImagePtr(out));
  if (!small || small->Xsize > box.width || small->Ysize > box.height) return false;
  std::size_t bytes = 0;
  void* pixels = nullptr;
  {
    const Watchdog watchdog(loaded.get(), deadline);
    pixels = vips_image_write_to_memory(small.get(), &bytes);
  }
  if (pixels == nullptr) return false;
  const PixelSize size{small->Xsize, small->Ysize};
  const bool whole = bytes == static_cast<std::size_t>(size.count()) * 3;
  if (whole) {
    result.size = size;
    result.rgb.assign(static_cast<const std::uint8_t*>(pixels), static_cast<const std::uint8_t*>(pixels) + bytes);
  }
  g_free(pixels);
  return whole;
}

// The JPEG thumbnail the camera stored in the EXIF block, as found by the
// library's EXIF reader while it read the header, and owned by `header`:
// checked to be no larger than the block can hold and to begin as a JPEG
// does. Empty when there is none.
std::span<const std::uint8_t> embedded_jpeg(VipsImage* header) {
  constexpr const char* FIELD = "jpeg-thumbnail-data";
  const void* data = nullptr;
  std::size_t size = 0;
  if (vips_image_get_typeof(header, FIELD) == 0 || vips_image_get_blob(header, FIELD, &data, &size) != 0) return {};
  if (data == nullptr || size < 3 || size > EMBEDDED_THUMBNAIL_MAX_BYTES) return {};
  const std::span bytes(static_cast<const std::uint8_t*>(data), size);
  if (bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return {};
  return bytes;
}

// The photo's embedded thumbnail into `result`, turned as the photo is,
// when it may stand for the photo (see embedded_thumbnail_serves). Any
// flaw in it, down to a decoder warning, leaves it unused.
bool embedded_into(VipsImage* header, PixelSize box, SteadyTime deadline, Thumbnail& result) {
  const std::span<const std::uint8_t> jpeg = embedded_jpeg(header);
  if (jpeg.empty()) return false;
  // The library reads the bytes in place: `header` keeps them while the
  // thumbnail is made.
  VipsImage* out = nullptr;
  const int rc = vips_jpegload_buffer(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), &out, "access",
                                      VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_WARNING, nullptr);
  ImagePtr loaded(out);
  if (rc != 0 || !loaded) return false;
  const int orientation = orientation_of(header);
  if (!embedded_thumbnail_serves({header->Xsize, header->Ysize}, {loaded->Xsize, loaded->Ysize},
                                 turned_by_a_quarter(orientation), box))
    return false;
  // The photo's orientation counts, not whatever the thumbnail may carry.
  VipsImage* copy = nullptr;
  if (vips_copy(loaded.get(), &copy, nullptr) != 0) return false;
  loaded.reset(copy);
  vips_image_set_int(loaded.get(), VIPS_META_ORIENTATION, orientation);
  return reduce_into(std::move(loaded), box, deadline, result);
}

std::optional<Thumbnail> make_thumbnail(const std::filesystem::path& path, Format format, PixelSize box,
                                        SteadyTime deadline) {
  std::unique_lock<std::mutex> imagemagick;
  if (format == Format::bmp) imagemagick = std::unique_lock(imagemagick_lock());
  ImagePtr header = open_image(path, format, 1);
  if (!header || header->Xsize < 1 || header->Ysize < 1) return std::nullopt;
  Thumbnail result;
  result.full = upright_size(header.get());
  if (!may_decode(path, format, header.get())) return result;
  if (format == Format::jpeg && embedded_into(header.get(), box, deadline, result)) return result;
  header.reset();
  if (ImagePtr loaded = open_for_thumbnail(path, format, result.full, box))
    reduce_into(std::move(loaded), box, deadline, result);
  return result;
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
  // No generated vector code. The library compiles its resampling loops
  // with orc, whose code memory is shared by every thread: the library
  // compiles under a lock, but releases a pipeline's programs unguarded,
  // and orc's release mends its list of code chunks without a lock of its
  // own. Thumbnails made on several threads at once then corrupted the
  // heap and ran over code just handed to another thread. The plain loops
  // give the same pixels, and a thumbnail's cost is its decoding.
  vips_vector_set_enabled(FALSE);
  return true;
}

Reduction reduce_image(const std::filesystem::path& path, Format format, const DecodeOptions& options) {
  Reduction reduction;
  try {
    reduction = decode_and_reduce(path, format, options, std::chrono::steady_clock::now() + PICTURE_TIME_LIMIT);
  } catch (const std::exception&) {
    reduction = {};  // out of memory on a huge row, or the like: no hash
  }
  vips_error_clear();
  return reduction;
}

std::optional<Thumbnail> thumbnail(const std::filesystem::path& path, Format format, PixelSize box,
                                   std::chrono::milliseconds time_limit) {
  std::optional<Thumbnail> result;
  try {
    result = make_thumbnail(path, format, box, std::chrono::steady_clock::now() + time_limit);
  } catch (const std::exception&) {
    result.reset();
  }
  vips_error_clear();
  return result;
}

void release_thread_state() { vips_thread_shutdown(); }

}  // namespace image
