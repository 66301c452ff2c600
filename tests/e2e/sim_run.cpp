#include "e2e/sim_run.h"

#include "e2e/e2e_runner.h"
#include "e2e/review_output.h"
#include "e2e/test_e2e_hostile_support.h"
#include "support/test_support.h"
#include "util/json_io.h"
#include "util/text.h"
#include "util/well_known_names.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace sim {

WorldKind world_kind_of(std::uint64_t seed) {
  switch (seed % 8) {
    case 1:
      return WorldKind::quarantine_elsewhere;
    case 3:
      return WorldKind::mounted_folder;
    case 5:
      return WorldKind::small_disk;
    default:
      return WorldKind::plain;
  }
}

// ---- the plan ----

namespace {

constexpr int MAX_PROMPTS = 40;
constexpr const char* PROMPT = "Keep which file?";

class Planner {
 public:
  explicit Planner(std::uint64_t seed) : rng_(seed), timing_(seed ^ 0x7a11e5ULL) {
    plan_.seed = seed;
    plan_.kind = world_kind_of(seed);
  }

  Plan make() {
    const int runs = 3 + static_cast<int>(below(4));
    for (int i = 0; i < runs; ++i) plan_.runs.push_back(make_run(i));
    return plan_;
  }

 private:
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }

  std::vector<PlannedOp> ops(Phase phase, int max) {
    std::vector<PlannedOp> out;
    const int n = static_cast<int>(below(static_cast<std::uint64_t>(max) + 1));
    World probe;
    probe.kind = plan_.kind;
    probe.mounted_present = plan_.kind == WorldKind::mounted_folder;
    std::vector<size_t> allowed;
    for (size_t k = 0; k < operations().size(); ++k)
      if (operations()[k].allowed(probe, phase))
        allowed.insert(allowed.end(),
                       phase == Phase::moving ? operations()[k].weight_while_moving : operations()[k].weight, k);
    for (int i = 0; i < n; ++i) out.push_back({next_id_++, allowed[below(allowed.size())], rng_()});
    return out;
  }

  PlannedRun make_run(int index) {
    PlannedRun r;
    // The first run and every run after a kill are reviews.
    const bool after_kill = !plan_.runs.empty() && plan_.runs.back().kill.has_value();
    const std::uint64_t k = below(100);
    if (index == 0 || after_kill || k < 60)
      r.kind = below(2) ? RunKind::review_terminal : RunKind::review_piped;
    else
      r.kind = k < 72 ? RunKind::list : k < 82 ? RunKind::json : RunKind::restore;
    if (index > 0) r.before = ops(Phase::between, 3);
    if (chance(40)) {
      r.scan_delay_us = static_cast<int>(below(30000));
      r.during_scan = ops(Phase::scan, 2);
    }
    const bool review = r.kind == RunKind::review_terminal || r.kind == RunKind::review_piped;
    if (review) {
      for (int p = 0; p < MAX_PROMPTS; ++p) {
        r.answers.push_back(rng_());
        if (chance(30)) r.at_prompt[p] = ops(Phase::prompt, 2);
        // Where a keep copies across file systems, a change has a window to race.
        const int racing = copies_across() ? 40 : 20;
        // Half the races come later, when a move re-reads and copies large files.
        const int delay_us = static_cast<int>(below(chance(50) ? 8000 : 40000));
        if (chance(racing)) r.after_answer[p] = race(delay_us, ops(Phase::moving, 1));
      }
    }
    if ((review || r.kind == RunKind::restore) && chance(25)) {
      const int sig = chance(70) ? SIGKILL : SIGINT;
      const int prompt = review && chance(80) ? static_cast<int>(below(8)) : -1;
      r.kill = PlannedRun::Kill{sig, prompt, static_cast<int>(below(prompt < 0 ? 40000 : 6000))};
    }
    return r;
  }

  // Where a keep copies across file systems, half the races wait for a
  // copy to land instead of a delay. The source is under tovrin's lease
  // then, and an operation that opens it would only be turned away: such a
  // race acts on names.
  PlannedRun::AfterAnswer race(int delay_us, std::vector<PlannedOp> ops) {
    PlannedRun::AfterAnswer a{delay_us, std::move(ops)};
    if (!copies_across() || timing_() % 2) return a;
    a.on_arrival = true;
    std::vector<size_t> on_names;
    for (size_t k = 0; k < operations().size(); ++k)
      if (operations()[k].on_names) on_names.push_back(k);
    for (PlannedOp& op : a.ops) op.kind = on_names[timing_() % on_names.size()];
    return a;
  }

  // Where a keep copies across file systems.
  bool copies_across() const {
    return plan_.kind == WorldKind::quarantine_elsewhere || plan_.kind == WorldKind::mounted_folder;
  }

  std::mt19937_64 rng_;
  // Draws of their own for the moments of races, so that the rest of every
  // seed's plan is what it was before races could wait for a copy.
  std::mt19937_64 timing_;
  Plan plan_;
  int next_id_ = 1;
};

}  // namespace

Plan make_plan(std::uint64_t seed) { return Planner(seed).make(); }

// ---- playing it ----

namespace {

const char* run_name(RunKind k) {
  switch (k) {
    case RunKind::review_terminal:
      return "review at a terminal";
    case RunKind::review_piped:
      return "review with piped answers";
    case RunKind::list:
      return "--list";
    case RunKind::json:
      return "--json";
    case RunKind::restore:
      return "--restore";
  }
  return "?";
}

std::string read_log(const World& w) {
  std::error_code ec;
  const fs::path log = w.root / e2e::DUPS / e2e::MOVE_LOG;
  if (!fs::is_regular_file(fs::symlink_status(log, ec))) return {};
  return testsupport::read_file(log);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

constexpr const char* BULK_QUESTION = "Type yes to go on";
constexpr const char* BULK_CANCELLED = "Nothing moved.";
constexpr const char* BULK_STOPPED = "Stopped after ";
// Every answer the simulator gives is a valid one: this shows only when an
// answer met another prompt than the one it was given for.
constexpr const char* INVALID_ANSWER = "Invalid input";

// True when the question asked last is the bulk answer's confirmation.
bool asks_to_confirm(const std::string& out) {
  const size_t confirm = out.rfind(BULK_QUESTION);
  return confirm != std::string::npos && (out.rfind(PROMPT) == std::string::npos || out.rfind(PROMPT) < confirm);
}

// The answer for the group on screen: a member's number most often, else
// N, L, Q, S (the suggested file) or A (every exact group), and at A's
// question mostly yes.
std::string answer_for(std::uint64_t choice, const std::string& out, size_t members) {
  if (asks_to_confirm(out)) return (choice >> 16) % 5 ? "yes" : "no";
  const std::uint64_t k = choice % 100;
  const std::string keep = std::to_string(1 + (choice >> 8) % std::max<size_t>(members, 1));
  if (k < 55) return keep;
  if (k < 67) return "N";
  if (k < 80) return "L";
  if (k < 83) return "Q";
  if (k < 93) return "S";
  return "A";
}

// Faults of the program that the simulator finds on today's tree and that
// are being fixed elsewhere: a run showing one is reported in the history,
// not failed, unless TOVRIN_SIM_STRICT=1. Each leaves this list with its fix.
const std::map<std::string, std::string>& awaiting_fix() {
  static const std::map<std::string, std::string> faults = {};
  return faults;
}

// A name tovrin gives what it makes for a moment: the copies across file
// systems and their folders, the atomic saves' files (with a number when
// the first name was taken).
bool tovrin_temporary(const std::string& name) {
  for (const std::string_view prefix :
       {std::string_view(".tovrin-part-"), STATE_TEMP_FILENAME, HASH_CACHE_TEMP_FILENAME})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool strict() {
  const char* v = std::getenv("TOVRIN_SIM_STRICT");
  return v && std::string(v) == "1";
}

class Player {
 public:
  Player(const Plan& plan, const Variation& v, World& w) : plan_(plan), v_(v), w_(w) {}

  void play_run(size_t index) {
    const PlannedRun& r = plan_.runs[index];
    w_.run = static_cast<int>(index);
    w_.on_screen.clear();
    w_.record(fmt::format("run {}: {}", index, run_name(r.kind)));
    apply(r.before, Phase::between);
    const std::string log_before = read_log(w_);
    const bool killing = r.kill && !v_.unkilled.count(static_cast<int>(index));
    bulk_used_ = false;
    e2e::RunResult result = launch(r, killing);
    w_.on_screen.clear();
    w_.record(fmt::format("  run {} ended: status {}, signal {}{}", index, result.exit_code, result.term_signal,
                          result.timed_out ? ", timed out" : ""));
    SCOPED_TRACE(fmt::format("run {} ({})", index, run_name(r.kind)));
    check_run(r, killing, result, log_before);
  }

  // Ends the plan: every held file let go and a read-only folder writable
  // again, a clean run to sweep what an interrupted one left, then a
  // restore of everything.
  void finish() {
    w_.close_held();
    w_.run = static_cast<int>(plan_.runs.size());
    w_.record("final: a clean run, then --restore");
    w_.remount_writable();
    e2e::RunOptions clean = options({w_.root.string()});
    clean.stdin_mode = e2e::StdinMode::dev_null;
    const e2e::RunResult swept = e2e::run(clean);
    EXPECT_EQ(swept.exit_code, 0) << swept.out << swept.err;
    expect_no_temporaries();
    const std::string log = read_log(w_);
    const e2e::RunResult restored = e2e::run(options({"--restore", w_.root.string()}));
    SCOPED_TRACE("final --restore");
    EXPECT_FALSE(restored.timed_out);
    expect_restore_explained(log, e2e::plain_text(restored.out));
    const hostile::Inventory now = inventory();
    expect_model(now);
    expect_guard();
  }

 private:
  e2e::RunOptions options(std::vector<std::string> args) const {
    e2e::RunOptions o;
    o.args = std::move(args);
    o.timeout = std::chrono::seconds(60);
    o.env["NO_COLOR"] = "1";
    return o;
  }

  void apply(const std::vector<PlannedOp>& ops, Phase phase) {
    for (const PlannedOp& op : ops) {
      if (v_.dropped.count(op.id)) continue;
      if (!operations()[op.kind].allowed(w_, phase)) {
        w_.record(fmt::format("  #{} {}: not possible now", op.id, operations()[op.kind].name));
        continue;
      }
      mutate(w_, op.kind, op.pick, phase, op.id);
    }
  }

  static void pause_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

  e2e::RunResult launch(const PlannedRun& r, bool killing) {
    const bool review = r.kind == RunKind::review_terminal || r.kind == RunKind::review_piped;
    std::vector<std::string> args = {w_.root.string()};
    const char* start_text = "Scanning";
    if (r.kind == RunKind::list) args.insert(args.begin(), "--list"), start_text = "Listing";
    if (r.kind == RunKind::json) args.insert(args.begin(), "--json"), start_text = "";
    if (r.kind == RunKind::restore) args.insert(args.begin(), "--restore"), start_text = "Restoring";
    e2e::RunOptions o = options(args);
    std::vector<e2e::Step>& script = o.script;
    const int kill_signal = killing ? r.kill->signal : 0;
    if (!r.during_scan.empty() || (killing && r.kill->prompt < 0)) {
      e2e::Step s;
      s.wait_for = start_text;
      s.optional = true;
      s.action = [this, &r, killing](const std::string&) {
        pause_us(r.scan_delay_us);
        apply(r.during_scan, Phase::scan);
        if (killing && r.kill->prompt < 0) pause_us(r.kill->delay_us);
      };
      if (killing && r.kill->prompt < 0) {
        s.signal = kill_signal;
        w_.record(fmt::format("  signal {} {} us into the run", kill_signal, r.scan_delay_us + r.kill->delay_us));
      }
      script.push_back(std::move(s));
    }
    if (review) {
      for (int p = 0; p < static_cast<int>(r.answers.size()); ++p) add_prompt(r, p, killing, script);
      if (r.kind == RunKind::review_terminal) script.push_back({PROMPT, "Q\n", 0, {}, {}, {BULK_QUESTION}, true});
    }
    if (r.kind == RunKind::review_terminal) {
      e2e::PtyOptions p;
      p.run = o;
      p.echo = false;
      p.cols = 160;
      return e2e::run_pty(p);
    }
    o.stdin_mode = review ? e2e::StdinMode::bytes : e2e::StdinMode::dev_null;
    return e2e::run(o);
  }

  void add_prompt(const PlannedRun& r, int p, bool killing, std::vector<e2e::Step>& script) {
    e2e::Step at;
    at.wait_for = PROMPT;
    at.or_wait_for = {BULK_QUESTION};
    at.optional = true;
    const auto ops = r.at_prompt.find(p);
    at.action = [this, p, ops, &r](const std::string& out) {
      const std::vector<e2e::ShownGroup> groups = e2e::shown_groups(out);
      w_.on_screen = groups.empty() ? std::vector<std::string>{} : groups.back().paths;
      if (ops != r.at_prompt.end()) apply(ops->second, Phase::prompt);
    };
    at.reply = [this, p, &r](const std::string& out) {
      const std::string a = answer_for(r.answers[static_cast<size_t>(p)], out, w_.on_screen.size());
      if (a == "yes") bulk_used_ = true;
      w_.record(fmt::format("  prompt {}: [{}] answered {}", p, fmt::join(w_.on_screen, ", "), a));
      // What the answer is about to move is what a change while moving races.
      const size_t kept = std::isdigit(static_cast<unsigned char>(a[0])) ? std::stoul(a) : 0;
      if (kept >= 1 && kept <= w_.on_screen.size())
        w_.on_screen.erase(w_.on_screen.begin() + static_cast<long>(kept - 1));
      else
        w_.on_screen.clear();
      return a + "\n";
    };
    script.push_back(std::move(at));
    const auto after = r.after_answer.find(p);
    const bool kill_here = killing && r.kill->prompt == p;
    if (after == r.after_answer.end() && !kill_here) return;
    e2e::Step next;
    next.optional = true;
    next.action = [this, after, kill_here, &r](const std::string&) {
      if (after != r.after_answer.end()) {
        if (!after->second.on_arrival || !wait_for_a_copy_to_land()) pause_us(after->second.delay_us);
        apply(after->second.ops, Phase::moving);
      }
      if (kill_here) pause_us(r.kill->delay_us);
    };
    if (kill_here) {
      next.signal = r.kill->signal;
      w_.record(fmt::format("  signal {} planned {} us after answer {}", r.kill->signal, r.kill->delay_us, p));
    }
    script.push_back(std::move(next));
    if (kill_here && r.kill->signal == SIGINT) script.push_back(reaction_to_interrupt());
  }

  // Waits, polling without pause, until a member the answer moves shows at
  // its place in the quarantine (a copy across file systems put there, its
  // source not yet removed), for at most as long as any copy of the tree
  // takes. False when no member is watched or none landed in time.
  bool wait_for_a_copy_to_land() {
    constexpr auto LONGEST_COPY = std::chrono::milliseconds(200);
    std::vector<std::string> members;
    for (const std::string& m : w_.on_screen) {
      struct stat st {};
      // A place an earlier move took: this one would land at another name.
      if (::lstat((w_.root / e2e::DUPS / m).c_str(), &st) != 0) members.push_back(m);
    }
    if (members.empty()) return false;
    const auto until = std::chrono::steady_clock::now() + LONGEST_COPY;
    while (std::chrono::steady_clock::now() < until)
      for (const std::string& m : members) {
        struct stat st {};
        if (::lstat((w_.root / e2e::DUPS / m).c_str(), &st) == 0) {
          w_.record("  " + m + " landed in the quarantine");
          // What a watcher saw land is what it acts on.
          w_.on_screen = {m};
          return true;
        }
      }
    w_.record(fmt::format("  nothing of [{}] landed in the quarantine in time", fmt::join(members, ", ")));
    return false;
  }

  // An interrupt ends the run, except at A's question (which it cancels)
  // and during A's moves (which it stops): there the run goes on, and the
  // next answer waits for that to show, as a user's would. Typed at once,
  // it could meet the question before the interrupt did, and then the
  // prompts and the answers would be out of step for the rest of the run.
  static e2e::Step reaction_to_interrupt() {
    e2e::Step s;
    s.wait_for = BULK_CANCELLED;
    s.or_wait_for = {BULK_STOPPED};
    s.optional = true;
    return s;
  }

  // ---- checks ----

  // A broken invariant, under the name of its fault.
  void fault(const std::string& name, const std::string& message) {
    if (!strict() && awaiting_fix().count(name)) {
      w_.record(fmt::format("  known fault [{}], awaiting its fix: {}", name, message));
      return;
    }
    ADD_FAILURE() << "[" << name << "] " << message;
  }

  hostile::Inventory inventory() {
    give_back_rights(w_.root);
    return hostile::take_inventory(w_.root);
  }

  // A run cut short may leave half a copy in a temporary of tovrin's (the
  // next run sweeps it: expect_no_temporaries checks that at the end);
  // after any other run none is left.
  void expect_model(const hostile::Inventory& now, bool cut_short = false) {
    std::vector<std::string> lost, unknown;
    std::set_difference(w_.model.contents.begin(), w_.model.contents.end(), now.contents.begin(), now.contents.end(),
                        std::back_inserter(lost));
    const std::set<std::string> temporaries = temporary_contents();
    std::vector<std::string> unknown_temporaries;
    for (const std::string& c : now.contents)
      if (!w_.model.known.count(c)) (temporaries.count(c) ? unknown_temporaries : unknown).push_back(c);
    auto shown = [](const std::vector<std::string>& v) {
      std::string s;
      for (const std::string& c : v)
        s += fmt::format("\n    {} ({} bytes)", text::escape_controls(c.substr(0, 48)), c.size());
      return s;
    };
    EXPECT_TRUE(lost.empty()) << "lost: contents no longer in the tree or the quarantine:" << shown(lost);
    if (!unknown.empty())
      fault("foreign-content", "contents the tree never held (cut short, or from outside the root):" + shown(unknown));
    if (!unknown_temporaries.empty() && !cut_short)
      fault("temporary-left", "half-made copies of tovrin's in the tree:" + shown(unknown_temporaries));
    std::vector<std::string> lost_links;
    std::set_difference(w_.model.link_targets.begin(), w_.model.link_targets.end(), now.link_targets.begin(),
                        now.link_targets.end(), std::back_inserter(lost_links));
    EXPECT_TRUE(lost_links.empty()) << "lost links, to: " << fmt::format("{}", fmt::join(lost_links, ", "));
    EXPECT_GE(now.fifos, w_.model.fifos) << "a pipe was lost";
    EXPECT_GE(now.sockets, w_.model.sockets) << "a socket was lost";
  }

  // The contents of files under tovrin's temporary names, wherever they lie.
  std::set<std::string> temporary_contents() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(w_.root, ec), end; !ec && it != end; it.increment(ec))
      if (tovrin_temporary(it->path().filename().string()) && it->is_regular_file(ec) && !it->is_symlink(ec))
        out.insert(testsupport::read_file(it->path()));
    return out;
  }

  void expect_guard() {
    std::map<std::string, std::string> now;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(w_.guard, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec))
        now[it->path().lexically_relative(w_.guard).generic_string()] = testsupport::read_file(it->path());
    EXPECT_EQ(now, w_.model.guard) << "the folder outside the root changed";
  }

  // The root-relative path of an absolute path the log names, when below the root.
  std::optional<std::string> rel_below_root(const std::string& shown) const {
    const std::string prefix = w_.root.string() + "/";
    if (shown.rfind(prefix, 0) != 0) return std::nullopt;
    return shown.substr(prefix.size());
  }

  // The mutator took away the file at `rel` or a folder on its way.
  bool taken_away(const std::string& rel) const {
    for (size_t end = rel.size(); end != std::string::npos && end > 0; end = rel.rfind('/', end - 1))
      if (w_.model.taken_away.count(rel.substr(0, end))) return true;
    return false;
  }

  static bool is_problem_move(const std::string& dst_rel) {
    const std::string dups = std::string(e2e::DUPS) + "/";
    return dst_rel.rfind(dups + "zero_byte/", 0) == 0 || dst_rel.rfind(dups + "unreadable/", 0) == 0;
  }

  // Every line whole; each names a file in the quarantine with a content its
  // source had when the run that moved it could see it, or a source still
  // in place; returns the review moves the run's new lines record.
  int expect_log(const std::string& before, const std::string& after, const hostile::Inventory& now) {
    earlier_moves_.clear();
    moved_now_.clear();
    const std::string log_fault = w_.disk_filled ? "full-disk-log" : "log-whole";
    if (after.compare(0, before.size(), before) != 0) fault(log_fault, "the move log lost lines it had");
    if (!after.empty() && after.back() != '\n') fault(log_fault, "the move log ends in a cut line");
    const std::vector<std::string> all = lines_of(after);
    const size_t first_new = lines_of(before).size();
    const std::string dups = std::string(e2e::DUPS) + "/";
    int moves = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string& line = all[i];
      const size_t arrow = line.find("\t->\t");
      if (arrow == std::string::npos || line.find("\t->\t", arrow + 1) != std::string::npos) {
        fault(log_fault, "a log line that is not one whole record: " + text::escape_controls(line));
        continue;
      }
      const std::string src = line.substr(0, arrow), dst = line.substr(arrow + 4);
      const auto src_rel = rel_below_root(src), dst_rel = rel_below_root(dst);
      if (i < first_new) {
        if (src_rel && now.shown_paths.count(dst) && !now.shown_paths.count(src)) earlier_moves_.insert(*src_rel);
        continue;
      }
      if (!src_rel || !dst_rel) fault(log_fault, "a log line naming a path outside the root: " + line);
      if (!src_rel || !dst_rel || src_rel->rfind(dups, 0) == 0) continue;  // a restore's line
      const bool there = now.shown_paths.count(dst) > 0;
      const bool hidden =
          (!w_.mounted_present && !w_.mounted.empty() && src.rfind(w_.mounted.string() + "/", 0) == 0) ||
          taken_away(*src_rel);
      if (!there && !hidden && !now.shown_paths.count(src))
        fault(w_.disk_filled ? "full-disk-log" : "log-true", "the log names a move that is in neither place: " + line);
      if (!there) continue;
      if (!is_problem_move(*dst_rel)) ++moves;
      moved_now_.insert(*src_rel);
      std::string content;
      struct stat st {};
      if (::lstat(dst.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || w_.model.changed_after_move.count(dst)) continue;
      content = testsupport::read_file(dst);
      const std::set<std::string> may = w_.model.movable_contents(*src_rel, w_.run);
      if (may.count(content)) continue;
      // Another file's content, or one the path was given after the user saw it.
      const bool later = w_.model.ever_at(*src_rel, content);
      const bool own_temporary = tovrin_temporary(fs::path(*src_rel).filename().string());
      // A line glued onto a cut one names a source that never was.
      const bool glued = w_.disk_filled && !w_.model.at_path.count(*src_rel);
      fault(own_temporary ? "temporary-left"
            : glued       ? "full-disk-log"
            : later       ? "changed-member-moved"
                          : "moved-another-file",
            fmt::format("moved a file whose content is not what its path held when the run could see it ({}): {} "
                        "({} bytes)",
                        later ? "changed at the prompt" : "never at that path", line, content.size()));
    }
    return moves;
  }

  // A restore puts files back at their paths: what it brought back is what
  // such a path holds when the next run starts, and may move. (Without
  // this, a path given a new version after its first move, that version
  // moved as well and the first brought back, held for the model only the
  // new version, and the next run's move of what the restore brought back
  // looked like a move of a content never seen there.)
  void book_restores(const std::string& before, const std::string& after) {
    const std::vector<std::string> all = lines_of(after);
    const std::string dups = std::string(e2e::DUPS) + "/";
    for (size_t i = lines_of(before).size(); i < all.size(); ++i) {
      const size_t arrow = all[i].find("\t->\t");
      if (arrow == std::string::npos) continue;
      const std::string src = all[i].substr(0, arrow), dst = all[i].substr(arrow + 4);
      const auto src_rel = rel_below_root(src), dst_rel = rel_below_root(dst);
      if (!src_rel || !dst_rel || src_rel->rfind(dups, 0) != 0 || dst_rel->rfind(dups, 0) == 0) continue;
      struct stat st {};
      if (::lstat(dst.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      w_.model.at_path[*dst_rel].push_back({w_.run, Phase::between, testsupport::read_file(dst)});
    }
  }

  // Each move reported ("Moved:" lines, the summary's count) is one the
  // log and the tree show.
  void expect_counts(const std::string& out, int logged_moves) {
    const std::string text = e2e::plain_text(out);
    logged_moves += moves_done_earlier(text);
    const int moved_lines = static_cast<int>(e2e::count_of(text, "  Moved: "));
    static const std::regex summary(R"(Files moved +: (\d+))");
    std::smatch m;
    if (!std::regex_search(text, m, summary)) {  // nothing to review
      EXPECT_EQ(logged_moves, 0) << "moves in a run that showed no group:\n" << text;
      return;
    }
    const int summary_count = std::stoi(m[1]);
    // A bulk answer reports its moves in one line, not one "Moved:" each.
    if (!bulk_used_) {
      EXPECT_EQ(summary_count, moved_lines) << "the summary's count is not the \"Moved:\" lines'";
    }
    if (summary_count != logged_moves)
      fault(w_.disk_filled ? "full-disk-log" : "counts",
            fmt::format("the summary counts {} moves, but the log and the tree show {}", summary_count, logged_moves));
  }

  void expect_no_temporaries() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(w_.root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (tovrin_temporary(name))
        fault(name.starts_with(".tovrin-part-") ? "temporary-left" : "save-temporary-left",
              "a temporary file stayed after a clean run: " + it->path().string());
    }
  }

  // Whatever the restore left in the quarantine, it named.
  void expect_restore_explained(const std::string& log, const std::string& out) {
    std::map<std::string, std::string> origin;  // quarantine path -> original, by the log
    for (const std::string& line : lines_of(log)) {
      const size_t arrow = line.find("\t->\t");
      if (arrow != std::string::npos) origin[line.substr(arrow + 4)] = line.substr(0, arrow);
    }
    const fs::path dups = w_.root / e2e::DUPS;
    const std::string restore_fault = w_.disk_filled ? "full-disk-log" : "restore";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dups, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      const std::string name = it->path().filename().string();
      if (name == e2e::MOVE_LOG) continue;
      const std::string rel = it->path().lexically_relative(dups).generic_string();
      const auto from = origin.find(it->path().string());
      if (from == origin.end()) {
        // The mutator's own files may lie there only on a tmpfs it filled.
        fault(restore_fault, "in the quarantine without a log line (a move the log does not record): " + rel);
        continue;
      }
      const auto orig = rel_below_root(from->second);
      if (out.find(rel) == std::string::npos && !(orig && out.find(*orig) != std::string::npos))
        fault(restore_fault, "--restore left " + rel + " in the quarantine without a word:\n" + out);
    }
  }

  void check_run(const PlannedRun& r, bool killing, const e2e::RunResult& result, const std::string& log_before) {
    EXPECT_FALSE(result.timed_out);
    const bool ended_by_us = killing && result.term_signal != 0;
    const bool interrupted = ended_by_us || (killing && result.exit_code == 130);
    if (!interrupted) {
      if (r.kind == RunKind::restore) {
        EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.out << result.err;
      } else {
        EXPECT_EQ(result.exit_code, 0) << "the run failed:\n" << result.out << result.err;
      }
    }
    if (r.kind == RunKind::json && result.exit_code == 0) {
      EXPECT_TRUE(json_io::parse_lenient(result.out).has_value()) << "--json wrote no whole document";
    }
    const hostile::Inventory now = inventory();
    expect_model(now, interrupted);
    expect_guard();
    const std::string log_after = read_log(w_);
    const int logged = expect_log(log_before, log_after, now);
    book_restores(log_before, log_after);
    const bool review = r.kind == RunKind::review_terminal || r.kind == RunKind::review_piped;
    if (review && !interrupted && result.exit_code == 0) expect_counts(result.out, logged);
    // Out of step, the history would book changes made while a run acted on
    // an answer as made at the prompt, before the user answered.
    if (review && result.out.find(INVALID_ANSWER) != std::string::npos)
      fault("answers-out-of-step",
            "the simulator's answers and the run's prompts went out of step:\n" + e2e::plain_text(result.out));
    if (r.kind == RunKind::list || r.kind == RunKind::json) {
      EXPECT_EQ(logged, 0) << "a report moved files";
    }
  }

  const Plan& plan_;
  const Variation& v_;
  World& w_;
  bool bulk_used_ = false;  // the run's answers included a confirmed A
  // Sources of moves logged by earlier runs, in the quarantine now and gone
  // from their place: the move of a run killed after the copy was put in
  // place but before the source went. When the source is gone by the time
  // a later run moves it (another program, an unmount), that run finds it
  // in the quarantine and reports it moved, without a line of its own.
  std::set<std::string> earlier_moves_;
  std::set<std::string> moved_now_;  // sources of the run's own lines

  // The run's "Moved:" lines for such earlier moves.
  int moves_done_earlier(const std::string& text) const {
    int n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      static const std::string head = "  Moved: ";
      if (line.rfind(head, 0) != 0) continue;
      std::string rel = line.substr(head.size());
      if (const size_t note = rel.find("   ("); note != std::string::npos) rel.resize(note);
      n += static_cast<int>(earlier_moves_.count(rel) && !moved_now_.count(rel));
    }
    return n;
  }
};

// Takes the mounts of the world away again, so that its folders can go.
void unmount_all(const World& w) {
  if (!w.mounted.empty()) ::umount2(w.mounted.c_str(), MNT_DETACH);
  if (w.kind == WorldKind::quarantine_elsewhere) ::umount2((w.root / e2e::DUPS).c_str(), MNT_DETACH);
  if (w.kind == WorldKind::small_disk) ::umount2(w.root.c_str(), MNT_DETACH);
}

}  // namespace

Outcome play(const Plan& plan, const Variation& v) {
  Outcome outcome;
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    testsupport::TempDir base;
    World w;
    w.kind = plan.kind;
    w.seed = plan.seed;
    std::string why;
    if (!w.build(base.path(), why)) {
      outcome.skipped = true;
      outcome.skip_reason = why;
      unmount_all(w);
      return outcome;
    }
    w.record(fmt::format("seed {}: a {} world at {}", plan.seed, kind_name(plan.kind), w.root.string()));
    Player player(plan, v, w);
    for (size_t i = 0; i < plan.runs.size(); ++i) player.play_run(i);
    player.finish();
    outcome.history = w.history;
    give_back_rights(base.path());
    unmount_all(w);
  }
  for (int i = 0; i < results.size(); ++i) outcome.failures.push_back(results.GetTestPartResult(i).message());
  return outcome;
}

namespace {

void print_outcome(std::uint64_t seed, const Variation& v, const Outcome& o) {
  std::string s =
      fmt::format("==== seed {}{}{}: {}\n", seed,
                  v.dropped.empty() ? "" : fmt::format(" without operations {}", fmt::join(v.dropped, ",")),
                  v.unkilled.empty() ? "" : fmt::format(" without the kills of runs {}", fmt::join(v.unkilled, ",")),
                  o.failed() ? "FAILED" : "passed");
  for (const std::string& h : o.history) s += h + "\n";
  for (const std::string& f : o.failures) s += "---- " + f + "\n";
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// Drops operations (and kills) one at a time while the seed still fails.
Variation minimise(const Plan& plan, Variation v, int budget) {
  std::vector<int> ids;
  for (const PlannedRun& r : plan.runs) {
    for (const auto* list : {&r.before, &r.during_scan})
      for (const PlannedOp& op : *list) ids.push_back(op.id);
    for (const auto& [p, list] : r.at_prompt)
      for (const PlannedOp& op : list) ids.push_back(op.id);
    for (const auto& [p, after] : r.after_answer)
      for (const PlannedOp& op : after.ops) ids.push_back(op.id);
  }
  std::sort(ids.rbegin(), ids.rend());
  for (size_t i = 0; i < plan.runs.size() && budget > 0; ++i) {
    if (!plan.runs[i].kill || v.unkilled.count(static_cast<int>(i))) continue;
    Variation t = v;
    t.unkilled.insert(static_cast<int>(i));
    --budget;
    if (play(plan, t).failed()) v = t;
  }
  for (int id : ids) {
    if (budget-- <= 0) break;
    if (v.dropped.count(id)) continue;
    Variation t = v;
    t.dropped.insert(id);
    if (play(plan, t).failed()) v = t;
  }
  return v;
}

constexpr int PASSED = 0, FAILED = 1;

}  // namespace

Outcome run_seed(std::uint64_t seed, const Variation& variation, bool minimise_it, Report report) {
  const Plan plan = make_plan(seed);
  auto body = [&] {
    const Outcome o = play(plan, variation);
    if (o.skipped) {
      std::printf("seed %llu skipped: %s\n", static_cast<unsigned long long>(seed), o.skip_reason.c_str());
      return testsupport::NO_MOUNT_NAMESPACE;
    }
    if (o.failed() || report == Report::always) print_outcome(seed, variation, o);
    if (!o.failed()) return PASSED;
    if (minimise_it) {
      const Variation shorter = minimise(plan, variation, 60);
      std::printf("==== seed %llu: a shorter history that still fails:\n", static_cast<unsigned long long>(seed));
      print_outcome(seed, shorter, play(plan, shorter));
    }
    std::printf(
        "==== replay: TOVRIN_SIM_SEED=%llu%s build/tovrin_e2e --gtest_filter='Simulator.Replay'\n",
        static_cast<unsigned long long>(seed),
        variation.dropped.empty() ? "" : fmt::format(" TOVRIN_SIM_DROP={}", fmt::join(variation.dropped, ",")).c_str());
    std::fflush(stdout);
    return FAILED;
  };
  const unsigned limit = minimise_it ? 1800 : 300;
  const int rc = needs_mounts(plan.kind) ? testsupport::run_in_mount_namespace(body, limit, true)
                                         : testsupport::run_in_child(body, limit);
  Outcome out;
  if (rc == testsupport::NO_MOUNT_NAMESPACE) {
    out.skipped = true;
    out.skip_reason = fmt::format(
        "seed {} needs a {} world: no private mount namespace here (needs root, or user "
        "namespaces)",
        seed, kind_name(plan.kind));
  } else if (rc != PASSED) {
    out.failures.push_back(rc == FAILED ? fmt::format("seed {} failed; its history is printed above", seed)
                                        : fmt::format("seed {} ended abnormally (status {})", seed, rc));
  }
  return out;
}

}  // namespace sim
