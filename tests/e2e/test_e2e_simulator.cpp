// Whole tovrin runs while the tree changes under them: seeded plans of
// reviews, reports and restores, with files written, changed, replaced by
// links, pipes and full disks at random moments, and kills; after every
// run, the checks of the simulator (nothing lost, nothing outside the root
// touched, the log whole and true, the counts honest, everything restorable).
//
// TOVRIN_SIM_SEED=N (with TOVRIN_SIM_DROP=ids) replays one seed and prints
// its history; TOVRIN_SIM_FIRST and TOVRIN_SIM_SEEDS run a range of seeds
// (`make soak SEEDS=N` spreads one over every core).
#include "e2e/sim_run.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace {

std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

std::set<int> env_ids(const char* name) {
  std::set<int> ids;
  const char* v = std::getenv(name);
  std::istringstream in(v ? v : "");
  for (std::string id; std::getline(in, id, ',');)
    if (!id.empty()) ids.insert(std::stoi(id));
  return ids;
}

// Runs seeds and fails the test for each one that fails; skips when every
// seed needed mounts that this system does not allow. TOVRIN_SIM_WORLD
// (plain, quarantine-on-tmpfs, mounted-folder, small-disk) keeps only the
// seeds of that world.
void run_seeds(std::uint64_t first, std::uint64_t count, bool minimise) {
  int skipped = 0;
  std::string reason;
  const char* only = std::getenv("TOVRIN_SIM_WORLD");
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    if (only && *only && std::string(sim::kind_name(sim::world_kind_of(seed))) != only) continue;
    const sim::Outcome o = sim::run_seed(seed, {}, minimise);
    if (o.skipped) {
      ++skipped;
      reason = o.skip_reason;
    }
    for (const std::string& f : o.failures) ADD_FAILURE() << f;
  }
  if (skipped > 0)
    std::printf("%d of %llu seeds skipped: %s\n", skipped, static_cast<unsigned long long>(count), reason.c_str());
  if (static_cast<std::uint64_t>(skipped) == count) GTEST_SKIP() << reason;
}

// The seeds of CI: blocks of consecutive seeds, one test each so that ctest
// spreads them over the cores; every world kind comes up in every block of
// eight.
constexpr std::uint64_t CI_FIRST_SEED = 1;
constexpr std::uint64_t CI_SEEDS_PER_BLOCK = 8;
constexpr int CI_BLOCKS = 6;

class SimulatorSeeds : public testing::TestWithParam<int> {};

}  // namespace

TEST_P(SimulatorSeeds, EveryRunKeepsTheInvariants) {
  run_seeds(CI_FIRST_SEED + static_cast<std::uint64_t>(GetParam()) * CI_SEEDS_PER_BLOCK, CI_SEEDS_PER_BLOCK, false);
}

INSTANTIATE_TEST_SUITE_P(Simulator, SimulatorSeeds, testing::Range(0, CI_BLOCKS));

// Seeds that found a fault, kept as regression cases and run strictly
// (no fault held back). The seeds hold only for the planner and mutator as
// they are: a change to either draws other plans, and the seeds must be
// found again.
struct FoundFault {
  std::uint64_t seed;
  const char* fault;  // the name the simulator reports it under
};

void run_strictly(const std::vector<FoundFault>& cases) {
  ::setenv("TOVRIN_SIM_STRICT", "1", 1);
  for (const FoundFault& c : cases) {
    SCOPED_TRACE(fmt::format("seed {}, which found [{}]", c.seed, c.fault));
    const sim::Outcome o = sim::run_seed(c.seed, {}, false);
    for (const std::string& f : o.failures) ADD_FAILURE() << f;
  }
  ::unsetenv("TOVRIN_SIM_STRICT");
}

// Faults the simulator found in the moves (and one in itself), since
// fixed: each seed reproduced its fault on every replay before the fix.
const std::vector<FoundFault> FIXED = {
    {23, "changed-member-moved"},  // a name group's member rewritten at the prompt, then moved
    {40, "changed-member-moved"},
    {21, "full-disk-log"},   // the disk filled at a prompt: cut and glued log lines, moves unlogged
    {33, "temporary-left"},  // a --restore killed while copying back across file systems: its copy stayed
    // An interrupt at A's question met the next answer: the answers fell a
    // prompt behind, and changes made during moves were booked as at the prompt.
    {600455, "answers-out-of-step"},
};

TEST(Simulator, SeedsOfFixedFaultsStayFixed) { run_strictly(FIXED); }

// One seed, replayed with its history printed (TOVRIN_SIM_SEED, and
// TOVRIN_SIM_DROP for a shortened history).
TEST(Simulator, Replay) {
  const std::optional<std::uint64_t> seed = env_number("TOVRIN_SIM_SEED");
  if (!seed) GTEST_SKIP() << "set TOVRIN_SIM_SEED to replay a seed";
  sim::Variation v;
  v.dropped = env_ids("TOVRIN_SIM_DROP");
  const sim::Outcome o =
      sim::run_seed(*seed, v, env_number("TOVRIN_SIM_MINIMISE").value_or(1) != 0, sim::Report::always);
  if (o.skipped) GTEST_SKIP() << o.skip_reason;
  for (const std::string& f : o.failures) ADD_FAILURE() << f;
}

// A range of seeds for long runs (TOVRIN_SIM_FIRST, TOVRIN_SIM_SEEDS).
TEST(Simulator, Soak) {
  const std::optional<std::uint64_t> count = env_number("TOVRIN_SIM_SEEDS");
  if (!count) GTEST_SKIP() << "set TOVRIN_SIM_SEEDS (and TOVRIN_SIM_FIRST) for a soak, or use make soak";
  run_seeds(env_number("TOVRIN_SIM_FIRST").value_or(100000), *count, true);
}
