// Saving one answer of a review, in a state that already holds `keys`
// decisions: the whole file rewritten and flushed (a whole save, as every
// answer was saved before) against one record appended to the journal and
// flushed. Each iteration is one new dismissal and its save, on the disk
// of the folder in TOVRIN_BENCH_DIR (default /var/tmp).
#include "review/state.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fresh root holding `keys` decisions, removed when it goes.
struct Root {
  explicit Root(long keys) {
    const char* base = std::getenv("TOVRIN_BENCH_DIR");
    path = fs::path(base ? base : "/var/tmp") / ("bench-state-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    HarvelState state = HarvelState::load(path);
    for (long i = 0; i < keys; ++i) state.mark_not_a_dup(key(i));
    state.save();
  }
  ~Root() { fs::remove_all(path); }
  static std::string key(long i) {
    return "photos/2019/holiday/img_" + std::to_string(i) + ".jpg|backup/photos/2019/holiday/img_" + std::to_string(i) +
           ".jpg";
  }
  fs::path path;
};

template <bool JOURNAL>
void BM_SaveAnswer(benchmark::State& bench) {
  const long keys = bench.range(0);
  Root root(keys);
  HarvelState state = HarvelState::load(root.path);
  long next = keys;
  for (auto _ : bench) {
    state.mark_not_a_dup(Root::key(next++));
    const bool failed = JOURNAL ? state.save_answer().has_value() : state.save().has_value();
    if (failed) bench.SkipWithError("the save failed");
  }
  state.save();
  bench.counters["keys"] = static_cast<double>(keys);
}

void BM_WholeSave(benchmark::State& bench) { BM_SaveAnswer<false>(bench); }
void BM_JournalAppend(benchmark::State& bench) { BM_SaveAnswer<true>(bench); }

}  // namespace

BENCHMARK(BM_WholeSave)->Arg(100)->Arg(10000)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalAppend)->Arg(100)->Arg(10000)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
