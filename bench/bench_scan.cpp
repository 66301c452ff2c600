// Walks a generated tree (bench/make_scan_tree.py) with the shipped
// default ignore patterns. The tree's path comes from TOVRIN_SCAN_TREE,
// default /tmp/tovrin-scan-tree.
#include "quarantine/mover.h"
#include "scan/scanner.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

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
  const fs::path patterns = fs::path(__FILE__).parent_path().parent_path() / "data" / "default_mirn_ignore";
  long files = 0;
  for (auto _ : state) {
    Mover mover(root);
    ScanResult result = scan_tree(
        root, mover, [](long visited) { benchmark::DoNotOptimize(visited); }, patterns);
    files = static_cast<long>(result.files.size());
    benchmark::DoNotOptimize(result);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
