// The promise of the program: a file leaves the tree only by a move into
// the quarantine folder, and nothing is ever lost. Two whole runs under a
// terminal over a generated tree, with keeps, dismissals, deferrals and a
// quit, and then an account of every byte.
#include "e2e/e2e_runner.h"
#include "e2e/review_output.h"
#include "e2e/test_e2e_hostile_support.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace e2e;
using hostile::Inventory;
using hostile::take_inventory;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A tree with every kind of candidate: exact copies (some under non-ASCII
// names), same names with other content, near names, files of one size,
// zero-byte files, a dangling link and a pipe.
void make_tree(const fs::path& root) {
  std::mt19937 rng(20261215);
  auto blob = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int i = 0; i < 60; ++i) {  // exact copies, two or three of each
    const std::string content = blob(200 + static_cast<size_t>(i) * 37);
    write_file(root / fmt::format("albums/a{}/img_{}.jpg", i % 7, i), content);
    write_file(root / fmt::format("backup/b{}/img_{} (1).jpg", i % 5, i), content);
    if (i % 4 == 0) write_file(root / fmt::format("фото/ü{}/снимок_{}.jpg", i % 3, i), content);
  }
  for (int i = 0; i < 30; ++i) {  // same name, other content
    write_file(root / fmt::format("docs/x/report_{}.txt", i), blob(100 + static_cast<size_t>(i)));
    write_file(root / fmt::format("docs/y/report_{}.txt", i), blob(5000 + static_cast<size_t>(i)));
  }
  for (int i = 0; i < 20; ++i) {  // near names
    write_file(root / fmt::format("notes/plan_{}.md", i), blob(300 + static_cast<size_t>(i)));
    write_file(root / fmt::format("notes/old/plan_{}_backup.md", i), blob(900 + static_cast<size_t>(i)));
  }
  for (int i = 0; i < 40; ++i)  // unique files, some of one size
    write_file(root / fmt::format("misc/m{}/file_{}.bin", i % 4, i),
               blob(i < 10 ? 777 : 10000 + static_cast<size_t>(i)));
  for (int i = 0; i < 5; ++i) write_file(root / fmt::format("empty/e_{}.txt", i), "");
  fs::create_symlink("no/such/target", root / "misc/dangling.lnk");
  ASSERT_EQ(mkfifo((root / "misc/pipe").c_str(), 0644), 0);
}

// The review state as the answers should leave it.
struct Decisions {
  std::vector<std::string> not_a_dup, deferred;
  static void erase(std::vector<std::string>& v, const std::string& k) {
    auto it = std::find(v.begin(), v.end(), k);
    if (it != v.end()) v.erase(it);
  }
  static void add(std::vector<std::string>& v, const std::string& k) {
    if (std::find(v.begin(), v.end(), k) == v.end()) v.push_back(k);
  }
  void apply(const std::string& answer, const std::string& key) {
    if (answer == "N") {
      add(not_a_dup, key);
      erase(deferred, key);
    } else if (answer == "L") {
      add(deferred, key);
      erase(not_a_dup, key);
    } else if (answer != "Q") {
      erase(not_a_dup, key);
      erase(deferred, key);
    }
  }
};

const std::vector<std::string> CYCLE = {"2", "N", "L", "1", "L", "2"};

// One run under a terminal answering with CYCLE; quits after `quit_after`
// groups when that is not negative.
std::vector<std::pair<std::string, ShownGroup>> run_review(const fs::path& root, int quit_after, Decisions& decisions) {
  PtyOptions p;
  p.echo = false;
  p.run.args = {root.string()};
  p.run.timeout = std::chrono::seconds(90);
  std::vector<std::string> answers;
  for (int i = 0; i < 400; ++i) answers.push_back(quit_after >= 0 && i == quit_after ? "Q" : CYCLE[i % CYCLE.size()]);
  p.run.answers = answers;
  RunResult r = run_pty(p);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(plain_text(r.out), testing::HasSubstr("Session complete."));
  std::vector<std::pair<std::string, ShownGroup>> log;
  std::vector<ShownGroup> shown = shown_groups(r.out);
  for (size_t i = 0; i < shown.size(); ++i) {
    decisions.apply(answers[i], shown[i].key());
    log.emplace_back(answers[i], shown[i]);
  }
  return log;
}

}  // namespace

TEST(E2eNothingLost, TwoRunsOfKeepsDismissalsAndDeferralsLoseNoFile) {
  TempDir t;
  make_tree(t.path());
  const Inventory before = take_inventory(t.path());

  Decisions decisions;
  auto first = run_review(t.path(), 25, decisions);
  ASSERT_EQ(first.size(), 26u) << "the first run shows groups up to the quit";
  auto second = run_review(t.path(), -1, decisions);
  ASSERT_FALSE(second.empty());
  // The second run shows the groups deferred in the first one, after the new.
  std::set<std::string> deferred_first;
  for (auto& [answer, g] : first)
    if (answer == "L") deferred_first.insert(g.key());
  size_t seen = 0;
  for (auto& [answer, g] : second) seen += deferred_first.count(g.key());
  EXPECT_EQ(seen, deferred_first.size());

  const Inventory after = take_inventory(t.path());
  EXPECT_TRUE(after.same_files(before)) << hostile::difference(before, after);

  // Every logged move names a destination that is there.
  const fs::path dups = t / ".vessik_dups_tbd";
  std::istringstream log(read_file(dups / "move_log.txt"));
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    const size_t arrow = line.find("\t->\t");
    ASSERT_NE(arrow, std::string::npos) << line;
    EXPECT_TRUE(fs::exists(fs::symlink_status(line.substr(arrow + 4)))) << line;
  }
  EXPECT_GT(lines, 5);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dups / "unreadable/misc/dangling.lnk")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(t / "misc/pipe")));  // a program's pipe stays where it is

  // The state holds exactly the N and L decisions.
  std::optional<json_io::Json> doc = json_io::parse_lenient(read_file(t / e2e::STATE));
  ASSERT_TRUE(doc.has_value());
  const json_io::Json& rec = (*doc)[t.path().string()];
  EXPECT_EQ(rec["not_a_dup"].get<std::vector<std::string>>(), decisions.not_a_dup);
  EXPECT_EQ(rec["deferred"].get<std::vector<std::string>>(), decisions.deferred);
}
