// The boundary between the program and its image plugin: a shared object,
// built from the libvips decoder, that is loaded only once a file's
// signature says it is an image. Linking libvips into the program itself
// would make every start map and relocate the hundred libraries it
// brings, even for a tree without a single picture.
#pragma once

extern "C" {

// A thumbnail asked of the plugin: the caller fills the first four fields
// and owns `rgb` (room for max_width * max_height * 3 bytes).
struct TovrinThumbnail {
  int max_width, max_height;    // the box the thumbnail must fit, aspect kept
  int time_limit_ms;            // decoding stops after this long
  unsigned char* rgb;           // 8-bit RGB, row-major, width * 3 bytes a row
  int width, height;            // the thumbnail's size
  int full_width, full_height;  // the picture's size, upright
};

// Plain C types only, so that nothing but this table must agree between
// the two sides.
struct TovrinImagePlugin {
  unsigned abi_version;
  // 1 when the image library could be started.
  int (*start)(void);
  // 1 and the 32 x 32 reduced grid (row-major) in `grid` on success; 2
  // for a picture over the decoding bounds; 0 on any other failure.
  // `format` is an image::Format value. (2 since version 3.)
  int (*reduce)(const char* path, int format, int jpeg_shrink_min_side, double* grid);
  // Frees what the library keeps for the calling thread.
  void (*release_thread)(void);
  // 0 when nothing could be read, 1 when only the picture's size is known
  // (`full_*`), 2 when the thumbnail is there too. Since version 2.
  int (*thumbnail)(const char* path, int format, struct TovrinThumbnail* request);
};
}

namespace image {

inline constexpr unsigned PLUGIN_ABI_VERSION = 3;
inline constexpr const char* PLUGIN_ENTRY = "tovrin_image_plugin";
inline constexpr const char* PLUGIN_FILE = "libtovrin_images.so";

}  // namespace image
