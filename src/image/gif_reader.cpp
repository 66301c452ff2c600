#include "image/gif_reader.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace image {

namespace {

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

using GreyPalette = std::array<std::uint8_t, 256>;

// Grey of every palette entry, through the same conversion as RGB pixels;
// indices past the end of the palette are black.
GreyPalette grey_palette(const ColorMapObject* map) {
  GreyPalette grey{};
  const int count = std::min(map->ColorCount, 256);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    rgb[3 * static_cast<std::size_t>(i)] = map->Colors[i].Red;
    rgb[3 * static_cast<std::size_t>(i) + 1] = map->Colors[i].Green;
    rgb[3 * static_cast<std::size_t>(i) + 2] = map->Colors[i].Blue;
  }
  phash::row_to_grey(rgb.data(), count, {phash::Colour::rgb, 3, 1}, grey.data());
  return grey;
}

// Skips extension blocks up to the first image; false at the end of the
// file or on damage.
bool seek_first_image(GifFileType* gif) {
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) != GIF_OK) return false;
    if (record == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(gif) == GIF_OK;
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    }
  }
}

// Frame rows in top-to-bottom order: read as they come, or all at once
// for an interlaced frame (stored in four passes).
class FrameRows {
 public:
  FrameRows(GifFileType* gif, int width, int height, bool interlaced)
      : gif_(gif), width_(width), height_(height), interlaced_(interlaced), row_(static_cast<std::size_t>(width)) {}

  // Row `y` of the frame; rows must be asked for in order. Null on damage.
  const GifPixelType* row(int y) {
    if (!interlaced_) return DGifGetLine(gif_, row_.data(), width_) == GIF_OK ? row_.data() : nullptr;
    if (y == 0 && !read_interlaced()) return nullptr;
    return &all_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)];
  }

 private:
  bool read_interlaced() {
    all_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
    static constexpr int START[] = {0, 4, 2, 1}, STEP[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = START[pass]; y < height_; y += STEP[pass])
        if (DGifGetLine(gif_, &all_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)], width_) != GIF_OK)
          return false;
    return true;
  }

  GifFileType* gif_;
  int width_, height_;
  bool interlaced_;
  std::vector<GifPixelType> row_, all_;
};

}  // namespace

// Rows between two looks at the clock.
constexpr int ROWS_PER_CHECK = 16;

Reduction reduce_gif(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline) {
  using Outcome = Reduction::Outcome;
  int error = 0;
  GifPtr gif(DGifOpenFileName(path.c_str(), &error));
  if (!gif || !seek_first_image(gif.get())) return {};
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (map == nullptr || frame.Width < 1 || frame.Height < 1) return {};
  const GreyPalette grey = grey_palette(map);
  const std::uint8_t background =
      gif->SColorMap != nullptr ? grey_palette(gif->SColorMap)[gif->SBackGroundColor & 0xFF] : 0;

  // The logical screen, or the frame's extent when the screen is empty.
  const int width = gif->SWidth > 0 ? gif->SWidth : frame.Left + frame.Width;
  const int height = gif->SHeight > 0 ? gif->SHeight : frame.Top + frame.Height;
  // Both the screen and the frame are paid for: every screen row is
  // reduced, every frame row inside it is decoded whole.
  std::error_code ec;
  const auto file_bytes = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  const PixelSize frame_size{frame.Width, frame.Height};
  const std::int64_t held = frame.Interlace ? frame_size.count() : 0;
  if (ec || !within_bounds({{width, height}, file_bytes, held}) || !within_bounds({frame_size, file_bytes, held}))
    return {Outcome::over_bound};
  phash::GreyReducer reducer(width, height);
  FrameRows rows(gif.get(), frame.Width, frame.Height, frame.Interlace);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    if (y % ROWS_PER_CHECK == 0 && std::chrono::steady_clock::now() > deadline) return {Outcome::over_bound};
    std::fill(line.begin(), line.end(), background);
    const int frame_y = y - frame.Top;
    if (frame_y >= 0 && frame_y < frame.Height) {
      const GifPixelType* indices = rows.row(frame_y);
      if (indices == nullptr) return {};
      for (int x = std::max(0, frame.Left); x < std::min(width, frame.Left + frame.Width); ++x)
        line[static_cast<std::size_t>(x)] = grey[indices[x - frame.Left]];
    }
    reducer.add_row(line.data());
  }
  return {Outcome::reduced, reducer.result()};
}

}  // namespace image
