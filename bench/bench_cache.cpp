// Hash cache: loading and saving a large cache, and how many bytes the
// periodic saves of a first run write.
#include "fingerprint/hash_cache.h"

#include "scan/scanner.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// A scratch root under the temporary folder, removed at the end.
class ScratchRoot {
 public:
  explicit ScratchRoot(const std::string& name) : path_(fs::temp_directory_path() / name) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path file() const { return path_ / HASH_CACHE_FILENAME; }

 private:
  fs::path path_;
};

struct FakeResult {
  std::string rel_path;
  std::int64_t size;
  double mtime;
  std::string sha256;
};

// Paths shaped like a photo archive, one in twenty with non-ASCII names;
// times with sub-second parts as file systems report them.
FakeResult fake_result(std::mt19937_64& rng, int i) {
  static const char HEX[] = "0123456789abcdef";
  FakeResult r;
  r.rel_path = "photos/" + std::to_string(2000 + i % 25) + "/album_" + std::to_string(i / 500) + "/";
  r.rel_path += (i % 20 == 0) ? "Été_à_la_mer_" : "IMG_";
  r.rel_path += std::to_string(i) + ".jpg";
  r.size = static_cast<std::int64_t>(rng() % 20'000'000) + 1;
  r.mtime =
      1'500'000'000.0 + static_cast<double>(rng() % 300'000'000) + static_cast<double>(rng() % 1'000'000'000) / 1e9;
  r.sha256.resize(64);
  for (char& c : r.sha256) c = HEX[rng() % 16];
  return r;
}

void fill(HashCache& cache, int n) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < n; ++i) {
    FakeResult r = fake_result(rng, i);
    cache.put(r.rel_path, r.size, r.mtime, r.sha256);
  }
}

// Bytes this process has handed to write() so far (Linux).
long long bytes_written_so_far() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return -1;
}

void BM_LoadCache(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ScratchRoot root("tovrin-bench-cache-load");
  {
    HashCache cache(root.path());
    fill(cache, n);
    cache.save();
  }
  for (auto _ : state) {
    HashCache cache(root.path());
    benchmark::DoNotOptimize(cache.get("photos/2000/album_0/IMG_1.jpg", 1, 1.0));
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(root.file())) / 1e6;
}
BENCHMARK(BM_LoadCache)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullSave(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ScratchRoot root("tovrin-bench-cache-save");
  HashCache cache(root.path());
  fill(cache, n);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(root.file());  // nothing to append to: the whole file is written
    state.ResumeTiming();
    cache.save();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(root.file())) / 1e6;
}
BENCHMARK(BM_FullSave)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same cache in a valid form that our writer would not produce (here,
// without the space after each colon): the general JSON reader takes over.
void BM_LoadCacheOtherForm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ScratchRoot root("tovrin-bench-cache-load-other");
  {
    HashCache cache(root.path());
    fill(cache, n);
    cache.save();
  }
  std::string text(fs::file_size(root.file()), '\0');
  std::ifstream(root.file(), std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  std::string other;
  other.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == ' ' && i > 0 && text[i - 1] == ':')) other += text[i];
  std::ofstream(root.file(), std::ios::binary | std::ios::trunc) << other;
  for (auto _ : state) {
    HashCache cache(root.path());
    benchmark::DoNotOptimize(cache.get("photos/2000/album_0/IMG_1.jpg", 1, 1.0));
  }
}
BENCHMARK(BM_LoadCacheOtherForm)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The bytes a run wrote against the size of the file it left.
void report_bytes_written(benchmark::State& state, double written, double final_size) {
  state.counters["written_MB"] = written / 1e6;
  state.counters["final_MB"] = final_size / 1e6;
  state.counters["written_over_final"] = written / final_size;
}

// A first run: every result is new, put and followed by save_if_needed,
// then the final save. Reports the bytes written against the final size.
void BM_FirstRunPeriodicSaves(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double written = 0, final_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchRoot root("tovrin-bench-cache-periodic");
    std::mt19937_64 rng(42);
    std::vector<FakeResult> results;
    results.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) results.push_back(fake_result(rng, i));
    HashCache cache(root.path());
    long long before = bytes_written_so_far();
    state.ResumeTiming();
    for (const FakeResult& r : results) {
      cache.put(r.rel_path, r.size, r.mtime, r.sha256);
      cache.save_if_needed();
    }
    cache.save();
    state.PauseTiming();
    written = static_cast<double>(bytes_written_so_far() - before);
    final_size = static_cast<double>(fs::file_size(root.file()));
    state.ResumeTiming();
  }
  report_bytes_written(state, written, final_size);
}
BENCHMARK(BM_FirstRunPeriodicSaves)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A later run in which every cached file changed (say, all touched): each
// result replaces an entry already on disk; the periodic saves append the
// new values and the end of the run compacts the file once. Reports the
// bytes written against the final size.
void BM_RunWithAllFilesChanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double written = 0, final_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchRoot root("tovrin-bench-cache-changed");
    std::mt19937_64 rng(42);
    std::vector<FakeResult> results;
    for (int i = 0; i < n; ++i) results.push_back(fake_result(rng, i));
    {
      HashCache first(root.path());
      for (const FakeResult& r : results) first.put(r.rel_path, r.size, r.mtime, r.sha256);
      first.save();
    }
    HashCache cache(root.path());
    long long before = bytes_written_so_far();
    state.ResumeTiming();
    for (const FakeResult& r : results) {
      cache.put(r.rel_path, r.size, r.mtime + 1.0, r.sha256);
      cache.save_if_needed();
    }
    cache.close();
    state.PauseTiming();
    written = static_cast<double>(bytes_written_so_far() - before);
    final_size = static_cast<double>(fs::file_size(root.file()));
    state.ResumeTiming();
  }
  report_bytes_written(state, written, final_size);
}
BENCHMARK(BM_RunWithAllFilesChanged)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
