// Restore: reading a move log whose names hold many escaped characters,
// with the files still in the quarantine (a first restore) and with none
// of them there any more (a restore run again).
#include "quarantine/move_log.h"
#include "quarantine/restore.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

namespace {

constexpr int LINES = 2000;
constexpr int ESCAPES_PER_NAME = 12;

// A name with `ESCAPES_PER_NAME` line breaks in it.
std::string name_of(int i) {
  std::string name = "notes_" + std::to_string(i);
  for (int k = 0; k < ESCAPES_PER_NAME; ++k) name += "\npart" + std::to_string(k);
  return name + ".txt";
}

std::string log_of(int lines) {
  std::string log;
  for (int i = 0; i < lines; ++i)
    log += move_log::format_line("/r/docs/" + name_of(i), "/r/.vessik_dups_tbd/docs/" + name_of(i));
  return log;
}

void BM_RestoreLogEscapedNames(benchmark::State& state) {
  const bool present = state.range(1) != 0;
  const std::string log = log_of(static_cast<int>(state.range(0)));
  std::unordered_set<std::string> quarantined;
  if (present)
    for (int i = 0; i < state.range(0); ++i) quarantined.insert("docs/" + name_of(i));
  std::size_t probes = 0;
  for (auto _ : state) {
    const auto files = files_to_restore(log, "/r", [&](const std::string& rel) {
      ++probes;
      return quarantined.count(rel) > 0;
    });
    benchmark::DoNotOptimize(files.data());
  }
  state.counters["probes_per_line"] =
      static_cast<double>(probes) / static_cast<double>(state.iterations()) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_RestoreLogEscapedNames)->Args({LINES, 1})->Args({LINES, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
