// The simulator's driver: from a seed, a plan of whole tovrin runs on a
// generated tree (reviews under a terminal or with piped answers, --list,
// --json, --restore), the mutator's operations at chosen moments of each
// (between runs, during the scan, at a prompt, while moving), kills with
// SIGKILL or SIGINT; then the checks every run must pass, from the
// recorded history. A failing seed prints itself, its history and a
// shorter history that still fails.
#pragma once

#include "e2e/sim_world.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct PlannedOp {
  int id;  // numbered through the plan, for dropping and for the history
  size_t kind;
  std::uint64_t pick;
};

enum class RunKind { review_terminal, review_piped, list, json, restore };

struct PlannedRun {
  RunKind kind = RunKind::review_piped;
  std::vector<PlannedOp> before;  // between the previous run and this one
  int scan_delay_us = 0;
  std::vector<PlannedOp> during_scan;
  // Per prompt (from 0): the answer's choice and the operations there.
  std::vector<std::uint64_t> answers;
  std::map<int, std::vector<PlannedOp>> at_prompt;
  struct AfterAnswer {
    int delay_us;
    std::vector<PlannedOp> ops;
    // Instead of after the delay, the moment the copy of a member the
    // answer moves lands in the quarantine, as a program that watches the
    // tree would act: between the copy put in place and the source's
    // removal.
    bool on_arrival = false;
  };
  std::map<int, AfterAnswer> after_answer;
  struct Kill {
    int signal;
    int prompt;  // the prompt after whose answer it comes; -1 during the scan
    int delay_us;
  };
  std::optional<Kill> kill;
};

struct Plan {
  std::uint64_t seed = 0;
  WorldKind kind = WorldKind::plain;
  std::vector<PlannedRun> runs;
};

// The world a seed's plan uses.
WorldKind world_kind_of(std::uint64_t seed);

Plan make_plan(std::uint64_t seed);

// What a whole seed did and what it broke.
struct Outcome {
  bool skipped = false;
  std::string skip_reason;
  std::vector<std::string> history;
  std::vector<std::string> failures;
  bool failed() const { return !failures.empty(); }
};

// Plays the plan without the operations of `dropped` (and without the kill
// of each run in `unkilled`) in a fresh world under `base`.
struct Variation {
  std::set<int> dropped;
  std::set<int> unkilled;
};
Outcome play(const Plan& plan, const Variation& variation);

// Plays one seed in a child process (with a private mount namespace when
// its world needs one) and prints, when it fails, the seed, its history,
// the failures and, with `minimise`, a shorter failing variation. Returns
// the outcome seen.
enum class Report { on_failure, always };
Outcome run_seed(std::uint64_t seed, const Variation& variation, bool minimise, Report report = Report::on_failure);

}  // namespace sim
