// The boundary between the program and its image plugin: a shared object,
// built from the libvips decoder, that is loaded only once a file's
// signature says it is an image. Linking libvips into the program itself
// would make every start map and relocate the hundred libraries it
// brings, even for a tree without a single picture.
#pragma once

extern "C" {

// Plain C types only, so that nothing but this table must agree between
// the two sides.
struct TovrinImagePlugin {
  unsigned abi_version;
  // 1 when the image library could be started.
  int (*start)(void);
  // 1 and the 32 x 32 reduced grid (row-major) in `grid` on success.
  // `format` is an image::Format value.
  int (*reduce)(const char* path, int format, int jpeg_shrink_min_side, double* grid);
  // Frees what the library keeps for the calling thread.
  void (*release_thread)(void);
};

}

namespace image {

inline constexpr unsigned PLUGIN_ABI_VERSION = 1;
inline constexpr const char* PLUGIN_ENTRY = "tovrin_image_plugin";
inline constexpr const char* PLUGIN_FILE = "libtovrin_images.so";

}  // namespace image
