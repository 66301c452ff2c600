// Faults from outside: the process killed in the middle of a review, the
// root turning read-only halfway, and the program's own files replaced by
// rubbish between runs. Whatever happens, every file is in the tree or in
// the quarantine (never in neither, never half-copied under its final
// name), the move log agrees with the disk, and the state file stays whole.
#include "e2e/test_e2e_hostile_support.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace hostile;
using testing::HasSubstr;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// `count` pairs of identical files, each pair of its own size and content.
void make_pairs(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string content = fmt::format("pair {} ", i) + std::string(static_cast<size_t>(50 + i * 7), 'p');
    write_file(root / fmt::format("left/{}/file{}.txt", i % 5, i), content);
    write_file(root / fmt::format("right/{}/copy{}.txt", i % 3, i), content);
  }
}

// The state file, when there is one, is a whole JSON document.
void expect_state_whole(const fs::path& root) {
  if (!fs::exists(root / STATE)) return;
  std::optional<json_io::Json> doc = json_io::parse_lenient(read_file(root / STATE));
  ASSERT_TRUE(doc.has_value()) << read_file(root / STATE);
  EXPECT_TRUE(doc->is_object());
}

// No temporary copy was left in the quarantine.
void expect_no_temporaries(const fs::path& root) {
  if (!fs::exists(root / DUPS)) return;
  for (const auto& e : fs::recursive_directory_iterator(root / DUPS))
    EXPECT_EQ(e.path().filename().string().rfind(".tovrin-part-", 0), std::string::npos) << e.path();
}

e2e::RunResult run_with(const fs::path& root, std::vector<e2e::Step> script, std::string input = {},
                        e2e::StdinMode mode = e2e::StdinMode::bytes, const fs::path& program = {},
                        std::vector<std::string> args_before = {}) {
  e2e::RunOptions o;
  o.args = std::move(args_before);
  o.args.push_back(root.string());
  o.program = program;
  o.stdin_mode = mode;
  o.input = std::move(input);
  o.script = std::move(script);
  o.timeout = std::chrono::seconds(60);
  return e2e::run(o);
}

std::string many_answers(const std::vector<std::string>& cycle, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += cycle[static_cast<size_t>(i) % cycle.size()] + "\n";
  return s;
}

}  // namespace

// Killed at random points of a review with many keeps, then run again: the
// kills land among moves, log lines and state saves.
TEST(E2eFaults, KilledAtRandomPointsOfAReviewNothingIsLost) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  make_pairs(root, 150);
  const Inventory before = take_inventory(root);
  std::mt19937 rng(4242);
  const std::vector<std::string> answers = {"1", "2", "1", "L", "2", "N"};

  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int at_group = 1 + static_cast<int>(rng() % 6);
    const auto delay = std::chrono::microseconds(rng() % 4000);
    e2e::RunResult r = run_with(root,
                                {{fmt::format("Group {} of", at_group), "", SIGKILL,
                                  [delay](const std::string&) { std::this_thread::sleep_for(delay); }}},
                                many_answers(answers, 200));
    // A run with fewer groups left ends before the kill; that is fine too.
    if (r.term_signal == SIGKILL) ++killed;
    const Inventory now = take_inventory(root);
    EXPECT_TRUE(now.same_files(before)) << difference(before, now);
    expect_log_consistent(root, now);
    expect_state_whole(root);
    expect_no_temporaries(root);
  }
  EXPECT_GT(killed, 5) << "the kills did not land in the review";

  e2e::RunResult last = run_with(root, {}, many_answers({"1"}, 200));
  EXPECT_EQ(last.exit_code, 0) << last.out;
  const Inventory after = take_inventory(root);
  EXPECT_TRUE(after.same_files(before)) << difference(before, after);
  expect_log_consistent(root, after);
  expect_state_whole(root);
}

// The tree and the quarantine turn read-only while the third group is on
// screen: the remaining keeps warn, the first failed state save is reported
// once, and the run ends normally with nothing lost.
TEST(E2eFaults, TheRootTurningReadOnlyHalfwayLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the tree to nobody and run the program as nobody";
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  make_pairs(root, 6);
  chown_tree(root, NOBODY);
  const Inventory before = take_inventory(root);
  auto lock_everything = [&](const std::string&) {
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_exec);
  };
  std::vector<e2e::Step> script;
  for (int i = 1; i <= 6; ++i)
    script.push_back({"Keep which file?", "1\n", 0,
                      i == 3 ? std::function<void(const std::string&)>(lock_everything)
                             : std::function<void(const std::string&)>()});
  const auto line = testsupport::command_as_nobody({e2e::tovrin_bin().string()});
  e2e::RunResult r = run_with(root, script, {}, e2e::StdinMode::bytes, line.front(), {line.begin() + 1, line.end()});
  // Unlock before anything else can fail, so the folder can be cleaned up.
  fs::permissions(root, fs::perms::owner_all);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // A warning for each of the four keeps left, and one for the answers
  // that could no longer be saved (the later failed saves add nothing),
  // besides the one about the ignore file in a home folder nobody may not read.
  EXPECT_EQ(e2e::count_of(r.out, "  Warning: ") - e2e::count_of(r.out, "  Warning: Ignore file not used"), 5u) << r.out;
  EXPECT_EQ(e2e::count_of(r.out, "  Warning: Could not save answers to "), 1u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Permission denied"));
  EXPECT_THAT(r.out, HasSubstr("  Files moved      : 2\n"));
  const Inventory after = take_inventory(root);
  EXPECT_TRUE(after.same_files(before)) << difference(before, after);
  expect_log_consistent(root, after);
  expect_state_whole(root);
}

// Between two runs the cache or the state file is replaced by rubbish, a
// folder or a very large file: the second run reads it as empty, reviews
// as usual and loses nothing. A folder in its place is left as it is.
TEST(E2eFaults, BookkeepingFilesReplacedBetweenRunsAreReadAsEmpty) {
  struct Replacement {
    const char* what;
    std::function<void(const fs::path&)> put;
  };
  const Replacement replacements[] = {
      {"rubbish", [](const fs::path& p) { write_file(p, std::string("{\"a\": [1, 2\x00\xff\xfe garbage", 20)); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"100 MB",
       [](const fs::path& p) {
         std::ofstream out(p, std::ios::binary);
         out << "{\"" << std::string(100 << 20, 'k');  // an unfinished key
       }},
  };
  for (const char* file : {CACHE, STATE}) {
    for (const Replacement& rep : replacements) {
      SCOPED_TRACE(fmt::format("{} replaced by {}", file, rep.what));
      TempDir t;
      const fs::path root = fs::canonical(t.path());
      make_pairs(root, 6);
      const Inventory before = take_inventory(root);
      e2e::RunResult first = run_with(root, {}, "1\nL\nN\n");
      ASSERT_EQ(first.exit_code, 0) << first.out;
      fs::remove_all(root / file);
      rep.put(root / file);

      e2e::RunResult second = run_with(root, {}, many_answers({"1"}, 20));
      EXPECT_EQ(second.exit_code, 0) << second.out;
      EXPECT_THAT(second.out, HasSubstr("Session complete."));
      const Inventory after = take_inventory(root);
      EXPECT_TRUE(after.same_files(before)) << difference(before, after);
      expect_log_consistent(root, after);
      if (std::string(rep.what) == "a folder") {
        EXPECT_TRUE(fs::is_directory(root / file / "inside"));
      }
      // The remembered decisions were lost with the state file, so the
      // dismissed and deferred groups come back; with only the cache
      // gone they stay as decided.
      const long expected_groups = std::string(file) == STATE ? 5 : 4;
      EXPECT_EQ(static_cast<long>(shown_groups(second.out).size()), expected_groups) << second.out;
    }
  }
}
