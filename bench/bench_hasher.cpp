// Hashing speed: SHA-256 of a large file from the page cache, and the
// perceptual hash of 4000 x 3000 JPEGs, with and without letting the JPEG
// decoder shrink while it decodes.
//
// The input files are made on first use under TOVRIN_BENCH_DIR (default
// /tmp/tovrin-bench) and kept, so that later runs read them from the cache.
#include "fingerprint/hasher.h"
#include "fingerprint/phash.h"
#include "fingerprint/visual_print.h"
#include "image/image_decoder.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  const char* env = std::getenv("TOVRIN_BENCH_DIR");
  fs::path dir = env ? env : "/tmp/tovrin-bench";
  fs::create_directories(dir);
  return dir;
}

fs::path big_file() {
  const fs::path path = bench_dir() / "sha256-1GiB.bin";
  constexpr std::uintmax_t SIZE = 1ULL << 30;
  if (!fs::exists(path) || fs::file_size(path) != SIZE) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uintmax_t written = 0; written < SIZE; written += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  return path;
}

// A photo-like 4000 x 3000 picture: smooth shading, edges and grain.
fs::path photo_jpeg(unsigned seed) {
  const fs::path path = bench_dir() / ("photo-4000x3000-" + std::to_string(seed) + ".jpg");
  if (fs::exists(path)) return path;
  static const bool vips_started = VIPS_INIT("bench_hasher") == 0;
  if (!vips_started) return path;
  constexpr int W = 4000, H = 3000;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(W) * H * 3);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double fx = 1 + 3 * u(gen), fy = 1 + 3 * u(gen), cx = u(gen), cy = u(gen);
  std::normal_distribution<double> grain(0, 5);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double s = x / double(W), t = y / double(H);
      const bool inside = std::hypot(s - cx, t - cy) < 0.25;
      const double base = 128 + 60 * std::sin(6.28 * fx * s) * std::cos(6.28 * fy * t) + (inside ? 50 : 0);
      for (int b = 0; b < 3; ++b)
        rgb[(static_cast<std::size_t>(y) * W + x) * 3 + b] =
            static_cast<unsigned char>(std::clamp(base + 20 * b + grain(gen), 0.0, 255.0));
    }
  VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), W, H, 3, VIPS_FORMAT_UCHAR);
  vips_jpegsave(image, path.c_str(), "Q", 90, nullptr);
  g_object_unref(image);
  return path;
}

void BM_Sha256_1GiB(benchmark::State& state) {
  const fs::path path = big_file();
  compute_sha256(path);  // into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(compute_sha256(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_Sha256_1GiB)->Unit(benchmark::kMillisecond)->MinTime(3);

// Argument: the smallest side the JPEG decoder may shrink to (0: never).
void BM_Phash_Jpeg4000x3000(benchmark::State& state) {
  if (!phash_available()) {
    state.SkipWithError("no image support in this build");
    return;
  }
  const std::vector<fs::path> files = {photo_jpeg(1), photo_jpeg(2), photo_jpeg(3)};
  const image::DecodeOptions options{.jpeg_shrink_min_side = static_cast<int>(state.range(0))};
  std::size_t i = 0;
  for (auto _ : state) {
    const image::Reduction reduced = image::reduce_image(files[i++ % files.size()], image::Format::jpeg, options);
    if (!reduced.reduced()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(phash::hash_of_grid(reduced.grid));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Phash_Jpeg4000x3000)->Arg(0)->Arg(1024)->Arg(512)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(3);

// What the program does per image: compute_phash as shipped.
void BM_ComputePhash_Jpeg4000x3000(benchmark::State& state) {
  const std::vector<fs::path> files = {photo_jpeg(1), photo_jpeg(2), photo_jpeg(3)};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(compute_phash(files[i++ % files.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ComputePhash_Jpeg4000x3000)->Unit(benchmark::kMillisecond)->MinTime(3);

// 2,000 files that carry an image suffix without being images: documents,
// archives, web pages and random bytes under .jpg, .png, .gif, ... names.
std::vector<fs::path> not_images() {
  const fs::path dir = bench_dir() / "not-images";
  static const char* const SUFFIXES[] = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".webp", ".heic"};
  static const std::string HEADS[] = {"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n", std::string("PK\x03\x04\x14\0\0\0", 8),
                                      "<!DOCTYPE html><html><head><title>Not found</title>",
                                      "BMW service invoice, March\n", "GIF? Only text that names a picture\n"};
  std::vector<fs::path> files;
  std::mt19937 gen(7);
  fs::create_directories(dir);
  for (int i = 0; i < 2000; ++i) {
    const fs::path path = dir / ("file" + std::to_string(i) + SUFFIXES[i % 8]);
    files.push_back(path);
    if (fs::exists(path)) continue;
    std::string content = i % 6 == 5 ? std::string() : HEADS[i % 5];
    for (int k = 0; k < 2000 + i; ++k) content += static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << content;
  }
  return files;
}

// The reduction alone (conversion to grey and the Lanczos passes), no
// decoder: 4000 x 3000 8-bit RGB rows, as a JPEG decoder hands them over;
// through a grey row (row_to_grey, add_row) or straight (add_pixels).
constexpr int REDUCE_WIDTH = 4000, REDUCE_HEIGHT = 3000, REDUCE_DISTINCT_ROWS = 64;

std::vector<unsigned char> random_rgb_rows() {
  std::vector<unsigned char> rows(std::size_t{REDUCE_WIDTH} * 3 * REDUCE_DISTINCT_ROWS);
  std::mt19937 rng(3);
  for (auto& b : rows) b = static_cast<unsigned char>(rng());
  return rows;
}

const unsigned char* rgb_row(const std::vector<unsigned char>& rows, int y) {
  return &rows[std::size_t{REDUCE_WIDTH} * 3 * static_cast<std::size_t>(y % REDUCE_DISTINCT_ROWS)];
}

// What the second visual tier adds to each picture: its fingerprints,
// from the grid the perceptual hash is made of (the decoding is shared).
void BM_VisualPrintOfAGrid(benchmark::State& state) {
  phash::Grid grid;
  std::mt19937 gen(5);
  for (double& v : grid) v = static_cast<double>(gen() % 256);
  for (auto _ : state) benchmark::DoNotOptimize(phash::visual_print(grid));
}
BENCHMARK(BM_VisualPrintOfAGrid)->Unit(benchmark::kMicrosecond);

void BM_ReduceGreyRows4000x3000(benchmark::State& state) {
  const auto rows = random_rgb_rows();
  std::vector<std::uint8_t> grey(REDUCE_WIDTH);
  for (auto _ : state) {
    phash::GreyReducer reducer(REDUCE_WIDTH, REDUCE_HEIGHT);
    for (int y = 0; y < REDUCE_HEIGHT; ++y) {
      phash::row_to_grey(rgb_row(rows, y), REDUCE_WIDTH, {phash::Colour::rgb, 3, 1}, grey.data());
      reducer.add_row(grey.data());
    }
    benchmark::DoNotOptimize(reducer.result());
  }
}
BENCHMARK(BM_ReduceGreyRows4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ReducePixelRows4000x3000(benchmark::State& state) {
  const auto rows = random_rgb_rows();
  for (auto _ : state) {
    phash::GreyReducer reducer(REDUCE_WIDTH, REDUCE_HEIGHT);
    for (int y = 0; y < REDUCE_HEIGHT; ++y) reducer.add_pixels(rgb_row(rows, y), {phash::Colour::rgb, 3, 1});
    benchmark::DoNotOptimize(reducer.result());
  }
}
BENCHMARK(BM_ReducePixelRows4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2);

// The perceptual hash's cost on a file that only looks like an image by
// its name: what every run pays per such file (CPU time per item).
void BM_ComputePhash_NotAnImage(benchmark::State& state) {
  const std::vector<fs::path> files = not_images();
  std::size_t i = 0;
  for (auto _ : state) {
    if (compute_phash(files[i++ % files.size()])) state.SkipWithError("a non-image got a hash");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ComputePhash_NotAnImage)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
