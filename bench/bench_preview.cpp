// Pictures at the prompt: reading and drawing the thumbnails of a group of
// eight 24-megapixel photos (6000 x 4000 JPEGs), as the prompt waits for
// them, with and without the 240 x 160 thumbnail a camera stores in the
// EXIF block (argument exif_thumbnail). Wall time counts: the pictures
// are read on several threads; cpu_ms_per_group is the whole process's
// processor time, all threads, per group.
//
// The photos are made on first use under TOVRIN_BENCH_DIR (default
// /tmp/tovrin-bench) and kept, so that later runs read them from the cache.
#include "console/console.h"
#include "console/group_prompt.h"
#include "console/preview.h"
#include "group/matcher.h"
#include "group/matcher_rules.h"
#include "scan/scanner.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int PHOTOS = 8;
constexpr int WIDTH = 6000, HEIGHT = 4000;

fs::path bench_dir() {
  const char* env = std::getenv("TOVRIN_BENCH_DIR");
  fs::path dir = env ? env : "/tmp/tovrin-bench";
  fs::create_directories(dir);
  return dir;
}

constexpr int THUMBNAIL_WIDTH = 240;  // 240 x 160, the photo's shape

// The picture as JPEG bytes, shrunk to the width of a camera's thumbnail.
std::string thumbnail_jpeg(VipsImage* picture) {
  VipsImage* small = nullptr;
  void* buffer = nullptr;
  std::size_t length = 0;
  std::string bytes;
  if (vips_thumbnail_image(picture, &small, THUMBNAIL_WIDTH, nullptr) == 0 &&
      vips_jpegsave_buffer(small, &buffer, &length, "Q", 85, nullptr) == 0)
    bytes.assign(static_cast<const char*>(buffer), length);
  g_free(buffer);
  if (small != nullptr) g_object_unref(small);
  return bytes;
}

// Smooth shading with grain, different for each seed, made by libvips;
// with `embedded`, its EXIF block carries a thumbnail as a camera's does.
fs::path photo(int seed, bool embedded) {
  const fs::path path =
      bench_dir() / fmt::format("photo-{}x{}-{}{}.jpg", WIDTH, HEIGHT, embedded ? "exif-thumbnail-" : "", seed);
  if (fs::exists(path)) return path;
  static const bool started = VIPS_INIT("bench_preview") == 0;
  if (!started) return path;
  VipsImage *waves = nullptr, *grey = nullptr, *noise = nullptr, *grainy = nullptr, *rgb = nullptr;
  vips_sines(&waves, WIDTH, HEIGHT, "hfreq", 0.0003 * (seed + 1), "vfreq", 0.0005, nullptr);
  vips_linear1(waves, &grey, 90, 128, nullptr);
  vips_gaussnoise(&noise, WIDTH, HEIGHT, "sigma", 6.0, "mean", 0.0, "seed", seed, nullptr);
  vips_add(grey, noise, &grainy, nullptr);
  VipsImage* bands[3] = {grainy, grainy, grainy};
  vips_bandjoin(bands, &rgb, 3, nullptr);
  VipsImage *out = nullptr, *tagged = nullptr;
  vips_cast_uchar(rgb, &out, nullptr);
  vips_copy(out, &tagged, nullptr);
  if (embedded) {
    // The library's EXIF writer stores this field as the IFD1 thumbnail.
    const std::string thumbnail = thumbnail_jpeg(out);
    vips_image_set_blob_copy(tagged, "jpeg-thumbnail-data", thumbnail.data(), thumbnail.size());
  }
  vips_jpegsave(tagged, path.c_str(), "Q", 90, nullptr);
  for (VipsImage* i : {waves, grey, noise, grainy, rgb, out, tagged}) g_object_unref(i);
  return path;
}

struct PhotoGroup {
  std::vector<FileInfo> records;
  DupGroup group{Tier::possible, GroupReason::phash, {}};

  explicit PhotoGroup(bool embedded) {
    records.reserve(PHOTOS);
    for (int i = 0; i < PHOTOS; ++i) {
      const fs::path p = photo(i, embedded);
      records.emplace_back(p, p.filename().string(), static_cast<std::int64_t>(fs::file_size(p)), 0.0);
    }
    for (FileInfo& r : records) group.files.push_back(&r);
  }
};

// The processor time of the whole process, all threads, in milliseconds.
double process_cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void count_cpu_per_group(benchmark::State& state, double cpu_ms_before) {
  state.counters["cpu_ms_per_group"] =
      benchmark::Counter(process_cpu_ms() - cpu_ms_before, benchmark::Counter::kAvgIterations);
}

// The whole group drawn: read, shrunk, turned into half blocks and written
// to a terminal wide enough for all eight side by side.
void BM_DrawGroupOf8Photos24MP(benchmark::State& state) {
  const PhotoGroup photos(state.range(0) != 0);
  std::string sink;
  auto previous = set_console(std::make_unique<Console>(&sink, true, 200));
  preview::GroupPreview preview(true, preview::Protocol::half_blocks);
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    sink.clear();
    preview.show_pictures(photos.group);
    const KeeperSuggestion s = preview.suggest(photos.group, {});
    show_suggestion(s.index, keeper_reason_text(s, {}), 0);
  }
  count_cpu_per_group(state, cpu_before);
  const auto drawn = std::count(sink.begin(), sink.end(), '\n');
  state.counters["lines"] = static_cast<double>(drawn);
  state.counters["bytes"] = static_cast<double>(sink.size());
  set_console(std::move(previous));
}
BENCHMARK(BM_DrawGroupOf8Photos24MP)
    ->ArgName("exif_thumbnail")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// Reading alone with no time bound: how long all eight really take, the
// figure the prompt's bound (preview::GROUP_WAIT_LIMIT) cuts short on a
// busy machine.
void BM_ReadGroupOf8Photos24MPUnbounded(benchmark::State& state) {
  const PhotoGroup photos(state.range(0) != 0);
  std::vector<fs::path> paths;
  for (const FileInfo& f : photos.records) paths.push_back(f.path());
  int with_pixels = 0;
  const std::unique_ptr<ThreadPool> pool = preview::make_picture_pool();
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    constexpr std::chrono::milliseconds NO_BOUND{60000};
    const auto pictures = preview::read_pictures(
        pool.get(), paths, {preview::MAX_BOX_COLUMNS, 2 * preview::MAX_BOX_ROWS}, NO_BOUND, NO_BOUND);
    with_pixels = 0;
    for (const auto& p : pictures) with_pixels += p && p->has_pixels() ? 1 : 0;
  }
  count_cpu_per_group(state, cpu_before);
  state.counters["thumbnails"] = with_pixels;
}
BENCHMARK(BM_ReadGroupOf8Photos24MPUnbounded)
    ->ArgName("exif_thumbnail")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
