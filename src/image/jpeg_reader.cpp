#include "image/jpeg_reader.h"

#include "image/exif_orientation.h"
#include "image/image_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace image {

namespace {

// The library reports a fatal error by calling `error_exit`, which must not
// return: it jumps back to the one frame that set `escape`.
struct ErrorState {
  jpeg_error_mgr manager;  // first: the library hands back a pointer to it
  std::jmp_buf escape;
  bool cut_short;
};

ErrorState& state_of(j_common_ptr info) { return *reinterpret_cast<ErrorState*>(info->err); }

[[noreturn]] void leave_decoder(j_common_ptr info) { std::longjmp(state_of(info).escape, 1); }

// Warnings are the library recovering from damage; only the end of the
// data coming early counts (the rest of the picture would be grey).
void note_message(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) state_of(info).cut_short = true;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The file at `path` for reading, when it is a regular file. Opened
// without blocking: a pipe put in the picture's place since it was looked
// at would otherwise hold the worker until something wrote to it.
FilePtr open_picture(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) ::close(fd);
  return file;
}

// Rows asked of the library per call; it returns fewer when it has them.
constexpr int BATCH_ROWS = 16;

// What the decoding frame fills in once the header is known.
struct Sink {
  std::optional<phash::GreyReducer> reducer;
  std::vector<unsigned char> rows;
  phash::PixelLayout layout;
  int orientation = 1;
};

// The orientation in the first APP1 segment that is an EXIF block.
int orientation_of(const jpeg_decompress_struct* info) {
  for (jpeg_saved_marker_ptr m = info->marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    const int orientation = orientation_in_exif({m->data, m->data_length});
    if (orientation != 1) return orientation;
  }
  return 1;
}

// Everything that can end in the library's error exit happens in this one
// frame, which holds nothing with a destructor: the exit jumps back here
// past the library's own frames only.
JpegReduction::Outcome decode(jpeg_decompress_struct* info, std::FILE* file, int shrink_min_side, Sink* sink) {
  if (setjmp(state_of(reinterpret_cast<j_common_ptr>(info)).escape) != 0) return JpegReduction::Outcome::damaged;
  jpeg_create_decompress(info);
  jpeg_stdio_src(info, file);
  jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(info, TRUE);
  sink->orientation = orientation_of(info);
  switch (info->jpeg_color_space) {
    case JCS_GRAYSCALE:
      info->out_color_space = JCS_GRAYSCALE;
      sink->layout = {phash::Colour::grey, 1, 1};
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      info->out_color_space = JCS_RGB;
      sink->layout = {phash::Colour::rgb, 3, 1};
      break;
    default: return JpegReduction::Outcome::other_colours;
  }
  const int shrink = jpeg_shrink_factor(static_cast<int>(info->image_width), static_cast<int>(info->image_height),
                                        shrink_min_side);
  info->scale_num = 1;
  info->scale_denom = static_cast<unsigned>(shrink);
  jpeg_start_decompress(info);
  const auto width = static_cast<int>(info->output_width), height = static_cast<int>(info->output_height);
  if (width < 1 || height < 1) return JpegReduction::Outcome::damaged;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(sink->layout.bands);
  sink->reducer.emplace(width, height);
  sink->rows.resize(row_bytes * BATCH_ROWS);
  JSAMPROW batch[BATCH_ROWS];
  for (int i = 0; i < BATCH_ROWS; ++i) batch[i] = sink->rows.data() + static_cast<std::size_t>(i) * row_bytes;
  while (info->output_scanline < info->output_height) {
    const JDIMENSION got = jpeg_read_scanlines(info, batch, BATCH_ROWS);
    if (got == 0 || state_of(reinterpret_cast<j_common_ptr>(info)).cut_short) return JpegReduction::Outcome::damaged;
    for (JDIMENSION i = 0; i < got; ++i) sink->reducer->add_pixels(batch[i], sink->layout);
  }
  // The rest of the file (markers after the picture) is not needed.
  jpeg_abort_decompress(info);
  return sink->reducer->complete() ? JpegReduction::Outcome::reduced : JpegReduction::Outcome::damaged;
}

}  // namespace

JpegReduction reduce_jpeg(const std::filesystem::path& path, int shrink_min_side) {
  JpegReduction result;
  const FilePtr file = open_picture(path);
  if (!file) return result;
  ErrorState errors{};
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leave_decoder;
  errors.manager.emit_message = note_message;
  Sink sink;
  result.outcome = decode(&info, file.get(), shrink_min_side, &sink);
  jpeg_destroy_decompress(&info);
  if (result.outcome == JpegReduction::Outcome::reduced) result.grid = sink.reducer->result();
  result.orientation = sink.orientation;
  return result;
}

}  // namespace image
