// The plugin's one exported symbol: the table of the libvips decoder's
// entry points (see image_plugin.h). Everything else in the plugin is
// hidden.
#include "image/image_decoder.h"
#include "image/image_plugin.h"

#include <algorithm>

namespace {

int start() { return image::start_decoder() ? 1 : 0; }

// No exception may cross into the program, which may not share our
// runtime's idea of one.
int reduce(const char* path, int format, int jpeg_shrink_min_side, double* grid) {
  try {
    const image::Reduction reduced =
        image::reduce_image(path, static_cast<image::Format>(format), {.jpeg_shrink_min_side = jpeg_shrink_min_side});
    if (reduced.outcome == image::Reduction::Outcome::over_bound) return 2;
    if (!reduced.reduced()) return 0;
    std::copy(reduced.grid.begin(), reduced.grid.end(), grid);
    return 1;
  } catch (...) {
    return 0;
  }
}

void release_thread() { image::release_thread_state(); }

int thumbnail(const char* path, int format, TovrinThumbnail* request) {
  try {
    const std::optional<image::Thumbnail> t =
        image::thumbnail(path, static_cast<image::Format>(format), {request->max_width, request->max_height},
                         std::chrono::milliseconds(request->time_limit_ms));
    if (!t) return 0;
    request->full_width = t->full.width;
    request->full_height = t->full.height;
    if (!t->has_pixels() || t->size.width > request->max_width || t->size.height > request->max_height) return 1;
    request->width = t->size.width;
    request->height = t->size.height;
    std::copy(t->rgb.begin(), t->rgb.end(), request->rgb);
    return 2;
  } catch (...) {
    return 0;
  }
}

constexpr TovrinImagePlugin TABLE{image::PLUGIN_ABI_VERSION, start, reduce, release_thread, thumbnail};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TovrinImagePlugin* tovrin_image_plugin() { return &TABLE; }
