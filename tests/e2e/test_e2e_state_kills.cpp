// The review state of a run killed at any moment while it takes answers
// from a pipe: the next run reads every answer whose confirmation was
// printed (each is saved before it is confirmed), at most the one answer
// in flight besides, and nothing that was not an answer; the run that
// ends normally leaves one state file that a plain JSON reader reads.
#include "e2e/e2e_runner.h"
#include "os/platform.h"
#include "review/state.h"
#include "support/test_support.h"
#include "util/json_io.h"
#include "util/well_known_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr int GROUPS = 150;
constexpr std::string_view CONFIRMED = "Not a duplicate: won't ask again.";

// Both copies of a pair in one folder, so that no two folders are alike
// (identical folders would make one group).
std::string rel_of(int i, char copy) { return "d" + std::to_string(i % 10) + "/" + copy + std::to_string(i) + ".txt"; }

// GROUPS pairs of exact copies, each pair its own content.
std::set<std::string> make_pairs(const fs::path& root) {
  std::set<std::string> keys;
  for (int i = 0; i < GROUPS; ++i) {
    const std::string content = "pair " + std::to_string(i) + "\n";
    write_file(root / rel_of(i, 'x'), content);
    write_file(root / rel_of(i, 'y'), content);
    keys.insert(rel_of(i, 'x') + "|" + rel_of(i, 'y'));
  }
  return keys;
}

int confirmations_in(const fs::path& out) {
  const std::string text = read_file(out);
  int n = 0;
  for (std::size_t at = text.find(CONFIRMED); at != std::string::npos; at = text.find(CONFIRMED, at + 1)) ++n;
  return n;
}

// The dismissed keys the next run reads; fails the test at one that was
// never an answer.
std::set<std::string> dismissed(const fs::path& root, const std::set<std::string>& keys) {
  HarvelState state = HarvelState::load(root);
  std::set<std::string> out;
  for (const auto& element : state.root_data()["not_a_dup"]) {
    const std::string key = element.is_string() ? element.get<std::string>() : element.dump();
    EXPECT_TRUE(keys.count(key)) << "not an answer: " << key;
    EXPECT_TRUE(out.insert(key).second) << "twice: " << key;
  }
  return out;
}

}  // namespace

TEST(E2eStateKills, ARunKilledWhileAnsweringLosesNoConfirmedAnswer) {
  TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path root = top / "tree", home = top / "home", answers = top / "answers", out = top / "out";
  fs::create_directories(home);
  std::set<std::string> keys = make_pairs(root);
  std::string all_n;
  for (int i = 0; i < GROUPS; ++i) all_n += "N\n";
  write_file(answers, all_n);

  // How long a whole run takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  e2e::run_killed_after(root, home, std::chrono::seconds(120), answers, out);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(confirmations_in(out), GROUPS);
  ASSERT_EQ(dismissed(root, keys).size(), keys.size());
  fs::remove(root / STATE_FILENAME);

  std::mt19937 rng(61);
  std::size_t before = 0;
  for (int kill = 0; kill < 15 && before < keys.size(); ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    e2e::run_killed_after(root, home, std::chrono::microseconds(rng() % static_cast<unsigned>(whole.count() + 1)),
                          answers, out);
    const std::size_t confirmed = static_cast<std::size_t>(confirmations_in(out));
    const std::size_t now = dismissed(root, keys).size();
    EXPECT_GE(now, before + confirmed) << "a confirmed answer was lost";
    EXPECT_LE(now, before + confirmed + 1) << "more than the answer in flight";
    before = now;
  }

  // A new group, answered by a run that ends normally: its last save
  // leaves everything in the state file alone.
  write_file(root / "d0/new.txt", "new pair\n");
  write_file(root / "d1/new.txt", "new pair\n");
  keys.insert("d0/new.txt|d1/new.txt");
  e2e::run_killed_after(root, home, std::chrono::seconds(120), answers, out);
  EXPECT_EQ(dismissed(root, keys).size(), keys.size());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / STATE_JOURNAL_FILENAME, ec)));
  const std::optional<json_io::Json> doc = json_io::parse_lenient(read_file(root / STATE_FILENAME));
  ASSERT_TRUE(doc.has_value());
  std::set<std::string> in_file;
  for (const auto& k : doc->at(platform::path_text(root)).at("not_a_dup")) in_file.insert(k.get<std::string>());
  EXPECT_EQ(in_file, keys);
}
