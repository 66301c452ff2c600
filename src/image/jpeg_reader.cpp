#include "image/jpeg_reader.h"

#include "image/exif_orientation.h"
#include "image/image_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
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
  bool out_of_memory;  // the exit was the library's memory limit
};

ErrorState& state_of(j_common_ptr info) { return *reinterpret_cast<ErrorState*>(info->err); }

[[noreturn]] void leave_decoder(j_common_ptr info) {
  const int code = info->err->msg_code;
  state_of(info).out_of_memory = code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE;
  std::longjmp(state_of(info).escape, 1);
}

// Warnings are the library recovering from damage; only the end of the
// data coming early counts (the rest of the picture would be grey).
void note_message(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) state_of(info).cut_short = true;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct OpenPicture {
  FilePtr file;
  std::int64_t bytes = 0;
};

// The file at `path` for reading, when it is a regular file, and its
// length. Opened without blocking: a pipe put in the picture's place
// since it was looked at would otherwise hold the worker until something
// wrote to it.
OpenPicture open_picture(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return {};
  }
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) ::close(fd);
  return {std::move(file), static_cast<std::int64_t>(status.st_size)};
}

// Sets up `info` (made with make_decoder) to read `file` and reads its
// header; may end in the library's error exit.
void read_header(jpeg_decompress_struct* info, std::FILE* file) {
  jpeg_create_decompress(info);
  // Beyond this the library fails rather than allocate (it has no backing
  // store to spill to).
  info->mem->max_memory_to_use = static_cast<long>(MAX_DECODER_BYTES);
  jpeg_stdio_src(info, file);
  jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);  // EXIF, for the orientation tag
  jpeg_read_header(info, TRUE);
}

// What the header read into `info` declares. A JPEG decoded in one pass
// needs a few rows; one of several scans keeps each component's blocks of
// 64 coefficients, its sides rounded up to whole sampling units.
DeclaredCost cost_of(jpeg_decompress_struct* info, std::int64_t file_bytes) {
  // A JPEG's sides are 16-bit numbers.
  DeclaredCost cost{{static_cast<int>(info->image_width), static_cast<int>(info->image_height)}, file_bytes, 0};
  if (!jpeg_has_multiple_scans(info)) return cost;
  for (int c = 0; c < info->num_components; ++c) {
    const jpeg_component_info& component = info->comp_info[c];
    auto round_up = [](std::int64_t n, std::int64_t unit) { return unit > 0 ? (n + unit - 1) / unit * unit : n; };
    cost.held_bytes += round_up(component.width_in_blocks, component.h_samp_factor) *
                       round_up(component.height_in_blocks, component.v_samp_factor) *
                       static_cast<std::int64_t>(sizeof(JBLOCK));
  }
  return cost;
}

// A decompressor whose fatal errors end in leave_decoder.
void make_decoder(jpeg_decompress_struct* info, ErrorState* errors) {
  info->err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = leave_decoder;
  errors->manager.emit_message = note_message;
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
JpegReduction::Outcome decode(jpeg_decompress_struct* info, const OpenPicture* picture, int shrink_min_side,
                              std::chrono::steady_clock::time_point deadline, Sink* sink) {
  ErrorState& errors = state_of(reinterpret_cast<j_common_ptr>(info));
  if (setjmp(errors.escape) != 0)
    return errors.out_of_memory ? JpegReduction::Outcome::over_bound : JpegReduction::Outcome::damaged;
  read_header(info, picture->file.get());
  sink->orientation = orientation_of(info);
  if (!within_bounds(cost_of(info, picture->bytes))) return JpegReduction::Outcome::over_bound;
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
    default:
      return JpegReduction::Outcome::other_colours;
  }
  const int shrink =
      jpeg_shrink_factor(static_cast<int>(info->image_width), static_cast<int>(info->image_height), shrink_min_side);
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
    if (std::chrono::steady_clock::now() > deadline) return JpegReduction::Outcome::over_bound;
    const JDIMENSION got = jpeg_read_scanlines(info, batch, BATCH_ROWS);
    if (got == 0 || errors.cut_short) return JpegReduction::Outcome::damaged;
    for (JDIMENSION i = 0; i < got; ++i) sink->reducer->add_pixels(batch[i], sink->layout);
  }
  // The rest of the file (markers after the picture) is not needed.
  jpeg_abort_decompress(info);
  return sink->reducer->complete() ? JpegReduction::Outcome::reduced : JpegReduction::Outcome::damaged;
}

// The header alone, in a frame of its own for the same reason as decode's.
bool header_cost(jpeg_decompress_struct* info, const OpenPicture* picture, DeclaredCost* cost) {
  if (setjmp(state_of(reinterpret_cast<j_common_ptr>(info)).escape) != 0) return false;
  read_header(info, picture->file.get());
  *cost = cost_of(info, picture->bytes);
  return true;
}

}  // namespace

JpegReduction reduce_jpeg(const std::filesystem::path& path, int shrink_min_side,
                          std::chrono::steady_clock::time_point deadline) {
  JpegReduction result;
  const OpenPicture picture = open_picture(path);
  if (!picture.file) return result;
  ErrorState errors{};
  jpeg_decompress_struct info{};
  make_decoder(&info, &errors);
  Sink sink;
  result.outcome = decode(&info, &picture, shrink_min_side, deadline, &sink);
  jpeg_destroy_decompress(&info);
  if (result.outcome == JpegReduction::Outcome::reduced) result.grid = sink.reducer->result();
  result.orientation = sink.orientation;
  return result;
}

std::optional<DeclaredCost> jpeg_declared_cost(const std::filesystem::path& path) {
  const OpenPicture picture = open_picture(path);
  if (!picture.file) return std::nullopt;
  ErrorState errors{};
  jpeg_decompress_struct info{};
  make_decoder(&info, &errors);
  DeclaredCost cost;
  const bool read = header_cost(&info, &picture, &cost);
  jpeg_destroy_decompress(&info);
  if (!read) return std::nullopt;
  return cost;
}

}  // namespace image
