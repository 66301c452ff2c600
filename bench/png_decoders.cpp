// PNG decoding by libpng against libspng, and zlib's inflate against
// libdeflate's on the same image data, each on files already in memory, in
// the thread's CPU time. The two decoders' pixels are compared byte for byte
// (both give the file's own layout: no expansion, 16-bit samples big-endian,
// interlaced images put together).
//
// usage: png_decoders ROUNDS FILE.png...
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Only the difference between two calls on the same thread means anything; time spent waiting is
// not in it.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A read position in bytes owned by the caller, which must outlive the decoding.
struct Reader {
  const Bytes* data;
  std::size_t at;
};

// libpng expects exactly `length` bytes or no return at all. png_error jumps back to the setjmp in
// decode_libpng, so a short file never reaches the memcpy.
void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->at + length > r->data->size()) png_error(png, "read past the end");
  std::memcpy(out, r->data->data() + r->at, length);
  r->at += length;
}

Bytes decode_libpng(const Bytes& file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes pixels;
  std::vector<png_bytep> rows;
  // setjmp gives 0 the first time; an error in a later libpng call comes back here with another
  // value. The structs are then freed and the error goes on as an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw std::runtime_error("libpng failed");
  }
  Reader reader{&file, 0};
  png_set_read_fn(png, &reader, read_from_memory);
  png_read_info(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // Bytes of one row in the file's own layout, asked for after png_read_update_info so that the
  // settings are counted in. A row of 100 pixels takes 300 bytes as 8-bit RGB and 13 as 1-bit
  // grey.
  const std::size_t stride = png_get_rowbytes(png, info);
  pixels.resize(stride * height);
  rows.resize(height);
  // The row pointers lead into `pixels`, so it must not be resized after this.
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

Bytes decode_libspng(const Bytes& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  std::size_t size = 0;
  // The size comes from the image's header, so the buffer is allocated once, at its full length,
  // before decoding.
  if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) != 0) {
    spng_ctx_free(ctx);
    throw std::runtime_error("libspng failed");
  }
  Bytes pixels(size);
  const int rc = spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_PNG, 0);
  // Freed before the result is looked at, so that success and failure both release the context.
  spng_ctx_free(ctx);
  if (rc != 0) throw std::runtime_error(std::string("libspng: ") + spng_strerror(rc));
  return pixels;
}

// PNG stores its lengths with the high byte first: 00 00 01 02 gives 258. The bytes are widened
// before the shift so that a high first byte does not run into an int's sign bit.
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The zlib stream of the image data (every IDAT chunk's data in turn).
Bytes image_data(const Bytes& file) {
  Bytes out;
  // Starts after the 8 signature bytes. A chunk is a 4-byte length, a 4-byte type, the data and a
  // 4-byte checksum, so 12 bytes come on top of the data: an IHDR of 13 bytes at 8 puts the next
  // chunk at 33.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(&file[at]);
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
      out.insert(out.end(), file.begin() + static_cast<long>(at + 8),
                 file.begin() + static_cast<long>(at + 8 + length));
    at += 12 + length;
  }
  return out;
}

// Inflates in a single call, so `out` must have room for the whole result; with too little, the
// return code is not Z_STREAM_END and this throws.
std::size_t inflate_zlib(const Bytes& stream, Bytes& out) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // Read before inflateEnd, while the stream's counters are still in use.
  const std::size_t got = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib inflate failed");
  return got;
}

std::size_t inflate_libdeflate(libdeflate_decompressor* d, const Bytes& stream, Bytes& out) {
  std::size_t got = 0;
  if (libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS)
    throw std::runtime_error("libdeflate failed");
  return got;
}

// Needs at least one round, as there is no middle of an empty list; main sees to that. With an
// even number it takes the upper middle: of 4 times, the third smallest.
template <class Fn>
double median_ms(int rounds, Fn fn) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpu_ms();
    fn();
    times.push_back(cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS FILE.png...\n", argv[0]);
    return 2;
  }
  // std::atoi gives 0 for text that is no number, which becomes one round.
  const int rounds = std::max(1, std::atoi(argv[1]));
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  double total_png = 0, total_spng = 0, total_zlib = 0, total_deflate = 0;
  int same = 0, files = 0;
  for (int i = 2; i < argc; ++i) {
    const Bytes file = read_file(argv[i]);
    const Bytes a = decode_libpng(file);
    const Bytes b = decode_libspng(file);
    const bool identical = a == b;
    same += identical;
    ++files;
    const Bytes stream = image_data(file);
    // Room for the filtered rows: the decoded size plus a filter byte a row
    // is always less than twice the decoded size.
    Bytes inflated(a.size() * 2 + 1024);
    const std::size_t zlib_size = inflate_zlib(stream, inflated);
    // Both write into the same buffer, one after the other, and only their sizes are compared, not
    // their bytes.
    if (inflate_libdeflate(d, stream, inflated) != zlib_size) throw std::runtime_error("inflated sizes differ");
    // From here the buffer is exactly as long as the inflated data, so the timed runs of both
    // libraries get the same room.
    inflated.resize(zlib_size);
    // The decoders' times include allocating their pixels, while the two inflate runs reuse one
    // buffer.
    const double t_png = median_ms(rounds, [&] { decode_libpng(file); });
    const double t_spng = median_ms(rounds, [&] { decode_libspng(file); });
    const double t_zlib = median_ms(rounds, [&] { inflate_zlib(stream, inflated); });
    const double t_deflate = median_ms(rounds, [&] { inflate_libdeflate(d, stream, inflated); });
    total_png += t_png;
    total_spng += t_spng;
    total_zlib += t_zlib;
    total_deflate += t_deflate;
    std::printf(
        "%s: %zu bytes of pixels, %s; libpng %.1f ms, libspng %.1f ms; inflate: zlib %.1f ms, libdeflate %.1f ms\n",
        argv[i], a.size(), identical ? "same pixels" : "PIXELS DIFFER", t_png, t_spng, t_zlib, t_deflate);
  }
  libdeflate_free_decompressor(d);
  std::printf(
      "%d files, %d with the same pixels; CPU ms (medians of %d rounds, summed): libpng %.0f, libspng %.0f "
      "(%.2f); inflate alone: zlib %.0f, libdeflate %.0f (%.2f)\n",
      files, same, rounds, total_png, total_spng, total_spng / total_png, total_zlib, total_deflate,
      total_deflate / total_zlib);
  // A script can tell from the status whether any file's pixels differed.
  return same == files ? 0 : 1;
}
