// The build without an image library: nothing can be decoded.
#include "image/image_decoder.h"

namespace image {

bool decoder_installed() { return false; }

bool start_decoder() { return false; }

Reduction reduce_image(const std::filesystem::path&, Format, const DecodeOptions&) { return {}; }

std::optional<Thumbnail> thumbnail(const std::filesystem::path&, Format, PixelSize, std::chrono::milliseconds) {
  return std::nullopt;
}

void release_thread_state() {}

}  // namespace image
