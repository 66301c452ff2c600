// Grouping-engine benchmarks: the visual-similarity tier on large hash sets,
// the name/size/content tiers on a million records, and the speed-up of
// hashing a tree on the pool against one thread.
//
// Run one at a time (--benchmark_filter) so that the memory counters,
// which read the process's peak, belong to that benchmark alone.
#include "group/matcher.h"
#include "group/matcher_build.h"
#include "group/matcher_hashing.h"
#include "group/matcher_phash.h"
#include "os/os_error.h"
#include "scan/scanner.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Resident memory now and its peak since the last reset, in MB (Linux).
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  return 0.0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct RecordSet {
  std::deque<FileInfo> items;
  std::vector<FileInfo*> pointers;
  FileInfo* add(FileInfo f) {
    items.push_back(std::move(f));
    pointers.push_back(&items.back());
    return pointers.back();
  }
};

// n random perceptual hashes plus `clusters` planted clusters of 2 to 12
// near copies (1 to 6 bits away from their centre), as image records.
RecordSet image_records(std::size_t n, std::size_t clusters) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> hashes;
  for (std::size_t i = 0; i < n; ++i) hashes.push_back(rng());
  for (std::size_t c = 0; c < clusters; ++c) {
    std::uint64_t centre = rng();
    for (int k = 2 + static_cast<int>(rng() % 11); k > 0; --k) {
      std::uint64_t v = centre;
      for (int f = 1 + static_cast<int>(rng() % 6); f > 0; --f) v ^= 1ULL << (rng() % 64);
      hashes.push_back(v);
    }
  }
  std::shuffle(hashes.begin(), hashes.end(), rng);
  RecordSet set;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    std::string rel = fmt::format("photos/{:03}/img_{:07}.jpg", i % 997, i);
    set.add(FileInfo("/root/" + rel, rel, 1000 + static_cast<std::int64_t>(i), 0.0, std::nullopt,
                     fmt::format("{:016x}", hashes[i]), "img"));
  }
  return set;
}

void BM_Tier6(benchmark::State& state) {
  const RecordSet set =
      image_records(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const Hashers hashers = default_hashers();
  std::size_t groups = 0;
  long long reports = 0;
  double extra_mb = 0.0;
  for (auto _ : state) {
    const double before = status_mb("VmRSS:");
    reset_peak_memory();
    auto result = tier6_phash(
        set.pointers, [&](long long, long long) { ++reports; }, {}, hashers);
    // The first run's peak counts: later runs reuse memory already held.
    extra_mb = std::max(extra_mb, status_mb("VmHWM:") - before);
    groups = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["images"] = static_cast<double>(set.pointers.size());
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["tier_peak_MB"] = extra_mb;
  state.counters["process_peak_MB"] = status_mb("VmHWM:");
}
BENCHMARK(BM_Tier6)->Args({200000, 2000})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Tier6)->Args({1000000, 2000})->Unit(benchmark::kMillisecond)->Iterations(1);

// A million records of a photo and document archive: a few thousand names
// repeated across folders, sizes with many repeats, one file in five with
// an exact copy somewhere, mixed suffixes. Digests are known up front.
RecordSet archive_records(std::size_t n) {
  std::mt19937_64 rng(7);
  const char* suffixes[] = {".jpg", ".JPG", ".png", ".pdf", ".docx", ".txt", ".mp4", ""};
  RecordSet set;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t name = rng() % 400000;
    std::string stem = fmt::format("{}_{:06}{}", name % 3 ? "IMG" : "Report", name, rng() % 7 == 0 ? " (1)" : "");
    std::string rel = fmt::format("folder{:04}/{}{}", rng() % 5000, stem, suffixes[name % 8]);
    std::int64_t size = 1 + static_cast<std::int64_t>(rng() % 3000000);
    std::uint64_t content = rng();
    if (rng() % 5 == 0) {
      content = name;  // an exact copy of another file of this name
      size = static_cast<std::int64_t>(name) + 1;
    }
    set.add(FileInfo("/root/" + rel, rel, size, 1.6e9 + static_cast<double>(rng() % 100000000) / 10.0,
                     fmt::format("{:064x}", content), std::nullopt));
  }
  return set;
}

// Arg 1: the batch builder; arg 2: the streaming builder and its queue.
void BM_NameSizeContentTiers(benchmark::State& state) {
  const RecordSet set = archive_records(static_cast<std::size_t>(state.range(0)));
  const Hashers hashers = default_hashers();
  const bool streaming = state.range(1) == 2;
  std::size_t groups = 0;
  for (auto _ : state) {
    if (streaming) {
      GroupQueue queue;
      build_groups_streaming(set.pointers, queue, BuildOptions{.no_phash = true}, nullptr, hashers);
      groups = 0;
      while (auto item = queue.get(std::chrono::milliseconds(0)))
        if (!item->is_end()) ++groups;
    } else {
      auto result = build_groups(set.pointers, BuildOptions{.no_phash = true}, nullptr, hashers);
      groups = result.size();
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["records"] = static_cast<double>(set.pointers.size());
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_NameSizeContentTiers)
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// SHA-256 of a whole file with OpenSSL's one-shot digest (stands in for the
// hasher's streaming digest in this benchmark).
std::string evp_file_digest(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw last_os_error(path);
  std::error_code ec;
  std::string data(static_cast<std::size_t>(fs::file_size(path, ec)), '\0');
  const std::size_t got = std::fread(data.data(), 1, data.size(), file);
  std::fclose(file);
  data.resize(got);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// `files` files totalling about `total_mb`, every content twice, in
// /tmp/tovrin-bench-tree-<files>-<mb> (made once, then reused).
RecordSet duplicate_tree(std::size_t files, std::size_t total_mb) {
  const fs::path root = fmt::format("/tmp/tovrin-bench-tree-{}-{}", files, total_mb);
  const std::size_t average = total_mb * 1024 * 1024 / files;
  std::mt19937_64 rng(3);
  RecordSet set;
  const bool make = !fs::exists(root / "done");
  std::string content;
  for (std::size_t i = 0; i < files / 2; ++i) {
    const std::size_t size = average / 2 + rng() % average;
    if (make) {
      content.resize(size);
      for (char& c : content) c = static_cast<char>(rng());
    }
    for (int copy = 0; copy < 2; ++copy) {
      std::string rel = fmt::format("{}/d{:03}/f{:06}.bin", copy ? "backup" : "main", i % 200, i);
      if (make) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
      }
      set.add(FileInfo(root / rel, rel, static_cast<std::int64_t>(size), 0.0));
    }
  }
  if (make) std::ofstream(root / "done") << "ok";
  return set;
}

// User and system time of every thread of the process.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Arg 0: the default pool (as wide as the machine); n > 0: a pool of n.
void BM_HashTree(benchmark::State& state) {
  RecordSet tree = duplicate_tree(20000, 1536);
  Hashers hashers = default_hashers();
  hashers.sha256 = evp_file_digest;
  if (state.range(0) > 0) {
    // The same code on a pool of one, with the window it would have.
    hashers.threads = static_cast<unsigned>(state.range(0));
    hashers.window = 4 * hashers.threads;
  }
  auto run = [&] {
    for (FileInfo* f : tree.pointers) f->sha256.reset();
    GroupQueue queue;
    build_groups_streaming(tree.pointers, queue, BuildOptions{.no_phash = true}, nullptr, hashers);
    std::size_t groups = 0;
    while (auto item = queue.get(std::chrono::milliseconds(0)))
      if (!item->is_end()) ++groups;
    return groups;
  };
  run();  // warm the page cache
  std::size_t groups = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) groups = run();
  state.counters["process_cpu_s_per_run"] =
      (process_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
  double bytes = 0;
  for (const FileInfo* f : tree.pointers) bytes += static_cast<double>(f->size);
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["threads"] = hashers.threads;
  state.counters["MB_per_s"] =
      benchmark::Counter(bytes / 1048576.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HashTree)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
