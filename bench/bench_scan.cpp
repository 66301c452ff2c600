// Walks a generated tree (bench/make_scan_tree.py) with the shipped
// default ignore patterns. The tree's path comes from TOVRIN_SCAN_TREE,
// default /tmp/tovrin-scan-tree.
#include "quarantine/mover.h"
#include "scan/scanner.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// CPU time of the whole process (every thread: the scan's helpers too), in ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

fs::path tree_root() {
  const char* env = std::getenv("TOVRIN_SCAN_TREE");
  return fs::path(env && *env ? env : "/tmp/tovrin-scan-tree");
}

void BM_ScanTree(benchmark::State& state) {
  const fs::path root = tree_root();
  if (!fs::is_directory(root)) {
    state.SkipWithError("no tree: run bench/make_scan_tree.py first");
    return;
  }
  // TOVRIN_SCAN_HELPERS sets the number of helper threads (default: one
  // per usable core beside the walk's).
  if (const char* helpers = std::getenv("TOVRIN_SCAN_HELPERS"))
    batched_file_checks().helpers = static_cast<unsigned>(std::atoi(helpers));
  const fs::path patterns = fs::path(__FILE__).parent_path().parent_path() / "data" / "default_mirn_ignore";
  long files = 0;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    Mover mover(root);
    ScanResult result = scan_tree(
        root, mover, [](long visited) { benchmark::DoNotOptimize(visited); }, patterns);
    files = static_cast<long>(result.files.size());
    benchmark::DoNotOptimize(result);
  }
  state.counters["process_cpu_ms"] =
      benchmark::Counter(process_cpu_ms() - cpu_before, benchmark::Counter::kAvgIterations);
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
