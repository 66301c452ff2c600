// Reviewing a large folder: the suggested keeper at every prompt (S), all
// groups of exact copies settled by one answer (A), the preferred folders
// (--prefer) and the order by bytes freed (--largest-first).
#include "e2e/e2e_runner.h"
#include "e2e/review_output.h"
#include "support/inventory.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::Not;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// `n` pairs of copies, Backup/f{i}.bin and Pictures/f{i}.bin, of `bytes`
// each, every pair its own content; a near-named pair of other contents.
void make_backup_tree(const fs::path& root, int n, std::size_t bytes) {
  for (int i = 0; i < n; ++i) {
    std::string content(bytes, static_cast<char>('a' + i % 26));
    content.replace(0, 8, fmt::format("{:08}", i));
    write_file(root / fmt::format("Backup/f{}.bin", i), content);
    write_file(root / fmt::format("Pictures/f{}.bin", i), content);
  }
  write_file(root / "docs/report.txt", "first draft");
  write_file(root / "docs/report_copy.txt", "second draft");
  write_file(root / "Backup/only here.txt", "so the two folders are no copies of each other");
}

std::vector<std::string> log_lines(const fs::path& root) {
  std::vector<std::string> lines;
  if (!fs::exists(root / DUPS / MOVE_LOG)) return lines;
  std::istringstream in(read_file(root / DUPS / MOVE_LOG));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// S keeps the file the rule suggests also when no suggestion line is drawn
// (piped input), and --prefer makes it the copy below the named folder.
TEST(E2eBulk, SKeepsTheSuggestedFileEvenWithoutASuggestionLine) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  make_backup_tree(root, 2, 100);
  const RunResult r = run_with_answers(root, "S\nS\nQ\n", {"--no-phash", "--prefer", "Pictures"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Suggested:")));  // not a terminal
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(fs::exists(root / fmt::format("Pictures/f{}.bin", i))) << r.out;
    EXPECT_TRUE(fs::exists(root / DUPS / fmt::format("Backup/f{}.bin", i))) << r.out;
  }
  EXPECT_EQ(log_lines(root).size(), 2u);
}

// A asks once with the exact figures; "no" goes back to the same group,
// "yes" settles every exact group by the suggestion and the review goes on
// with the others; one summary line; everything comes back with --restore.
TEST(E2eBulk, ASettlesEveryExactGroupAfterOneQuestionAndRestoreUndoesIt) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  make_backup_tree(root, 12, 1000);
  const std::multiset<std::string> before = testsupport::take_inventory(root).contents;
  const RunResult r =
      run_with_answers(root, "A\nno\nA\nyes\nN\n", {"--no-phash", "--prefer", root.string() + "/Pictures"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string question =
      "Keep the suggested file in 12 groups of exact copies and move 12 files (11.7 KB) into .vessik_dups_tbd? "
      "Type yes to go on: ";
  EXPECT_EQ(count_of(r.out, question), 2u) << r.out;
  EXPECT_EQ(count_of(r.out, "Nothing moved."), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "  Kept the suggested file in 12 groups: 12 files moved (11.7 KB).\n"), 1u) << r.out;
  // The first group twice (before and after "no"), then only the other one.
  const std::vector<ShownGroup> shown = shown_groups(r.out);
  ASSERT_EQ(shown.size(), 3u) << r.out;
  EXPECT_EQ(shown[0].key(), shown[1].key());
  EXPECT_EQ(shown[2].key(), "docs/report.txt|docs/report_copy.txt");
  EXPECT_THAT(r.out, HasSubstr("  Groups processed : 13\n  Files moved      : 12\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Not reviewed")));
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(fs::exists(root / fmt::format("Pictures/f{}.bin", i)));
    EXPECT_TRUE(fs::exists(root / DUPS / fmt::format("Backup/f{}.bin", i)));
  }
  EXPECT_EQ(log_lines(root).size(), 12u);
  EXPECT_EQ(testsupport::take_inventory(root).contents, before);

  RunOptions undo;
  undo.args = {"--restore", root.string()};
  ASSERT_EQ(run(undo).exit_code, 0);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(fs::exists(root / fmt::format("Backup/f{}.bin", i)));
  EXPECT_EQ(testsupport::take_inventory(root).contents, before);
}

// At a terminal: the suggestion line names both answers, A's question,
// its progress bar, and Ctrl-C while it moves stops between two files with
// every move so far logged; the review then goes on with the groups left.
TEST(E2eBulk, CtrlCStopsABulkKeepBetweenTwoFilesAndTheReviewGoesOn) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  constexpr int GROUPS = 40;
  // Large enough that reading each pair again takes a while.
  make_backup_tree(root, GROUPS, 6u << 20);
  const std::multiset<std::string> before = testsupport::take_inventory(root).contents;
  PtyOptions p;
  p.run.args = {"--no-phash", "--prefer", "Pictures", root.string()};
  p.run.timeout = std::chrono::milliseconds(120000);
  p.run.script = {
      {"Keep which file?", "A\n"},
      {"Type yes to go on: ", "yes\n"},
      // Once the first file has moved, so that the stop comes mid-way.
      {"Moving [", CTRL_C, 0,
       [&](const std::string&) {
         const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         while (log_lines(root).empty() && std::chrono::steady_clock::now() < give_up)
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
       }},
      {"Keep which file?", "Q\n"},
  };
  const RunResult r = run_pty(p);
  const std::string out = plain_text(r.out);
  ASSERT_EQ(r.exit_code, 0) << out;
  EXPECT_THAT(out,
              HasSubstr(fmt::format("(under Pictures/) \u00b7 S keeps it, A does so for all {} exact groups", GROUPS)));
  EXPECT_THAT(out, HasSubstr(fmt::format("Keep the suggested file in {} groups of exact copies and move {} files",
                                         GROUPS, GROUPS)));
  const std::size_t stopped = out.find("Stopped after ");
  ASSERT_NE(stopped, std::string::npos) << out;
  int settled = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + stopped, "Stopped after %d of", &settled), 1);
  EXPECT_GT(settled, 0) << out;
  EXPECT_LT(settled, GROUPS) << out;
  // Every move so far is logged and done; the rest stayed in place.
  int moved = 0;
  for (int i = 0; i < GROUPS; ++i) moved += fs::exists(root / DUPS / fmt::format("Backup/f{}.bin", i)) ? 1 : 0;
  EXPECT_EQ(moved, settled);
  EXPECT_EQ(log_lines(root).size(), static_cast<std::size_t>(moved));
  EXPECT_TRUE(fs::exists(root / STATE));
  EXPECT_EQ(testsupport::take_inventory(root).contents, before);
  // After the summary line the review showed one more group.
  EXPECT_NE(out.find("Keep which file?", stopped), std::string::npos) << out;
  EXPECT_THAT(out, HasSubstr(fmt::format("  Groups processed : {}\n", settled)));
}

// Only exact groups are A's; with none left it says so and asks again.
TEST(E2eBulk, AWithoutExactGroupsMovesNothing) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "docs/report.txt", "first draft");
  write_file(root / "docs/report_copy.txt", "second draft");
  const RunResult r = run_with_answers(root, "A\nQ\n", {"--no-phash"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("No groups of exact copies are left."));
  EXPECT_THAT(r.out, Not(HasSubstr("Type yes")));
  EXPECT_FALSE(fs::exists(root / DUPS));
}

// A --prefer PATH must be a folder below the root.
TEST(E2eBulk, APreferredPathThatIsNoFolderBelowTheRootIsAUsageError) {
  TempDir t;
  const fs::path root = fs::canonical(t.path()) / "tree";
  write_file(root / "Pictures/a.txt", "x");
  write_file(root / "notes.txt", "x");
  write_file(t.path() / "outside/b.txt", "x");
  struct Case {
    std::string prefer;
    int status;
  } cases[] = {
      {"Pictures", 0},    {"Pictures/", 0},  {(root / "Pictures").string(), 0},
      {"missing", 2},     {"notes.txt", 2},  {".", 2},
      {root.string(), 2}, {"../outside", 2}, {(t.path() / "outside").string(), 2},
  };
  for (const Case& c : cases) {
    const RunResult r = run_with_answers(root, "", {"--list", "--prefer", c.prefer});
    EXPECT_EQ(r.exit_code, c.status) << c.prefer << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_THAT(r.err, HasSubstr("--prefer " + c.prefer + ": not a folder below ")) << c.prefer;
    }
  }
}

// Two copies of a folder are one question; L and N are remembered under
// the folders' key, a keep moves every file of the other copy as a logged
// move of its own, and --restore (also with --only) undoes it file by file.
TEST(E2eBulk, IdenticalFoldersAreOneGroupMovedAndRestoredFileByFile) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  const std::vector<std::string> inside = {"2023/trip/a.jpg", "2023/trip/b.jpg", "2023/notes.txt"};
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const std::string content(100 + i, static_cast<char>('p' + i));
    write_file(root / "Pictures" / inside[i], content);
    write_file(root / "Backup/Pictures" / inside[i], content);
  }
  write_file(root / "Backup/other.txt", "only here");
  const std::multiset<std::string> before = testsupport::take_inventory(root).contents;

  const RunResult later = run_with_answers(root, "L\n", {"--no-phash"});
  ASSERT_EQ(later.exit_code, 0) << later.out;
  EXPECT_THAT(later.out, HasSubstr("DEFINITE DUP \u2014 identical folders"));
  const std::vector<ShownGroup> first = shown_groups(later.out);
  ASSERT_EQ(first.size(), 1u) << later.out;  // no group per file
  EXPECT_THAT(first[0].paths, testing::UnorderedElementsAre("Backup/Pictures/", "Pictures/"));
  EXPECT_THAT(later.out, HasSubstr("/   (3 files, 303 B)\n"));
  EXPECT_THAT(read_file(root / STATE), HasSubstr("\"Backup/Pictures/|Pictures/\""));

  const std::size_t keep = first[0].paths[0] == "Pictures/" ? 1 : 2;
  const RunResult kept = run_with_answers(root, fmt::format("{}\n", keep), {"--no-phash"});
  ASSERT_EQ(kept.exit_code, 0) << kept.out;
  EXPECT_THAT(kept.out, HasSubstr("  Kept: Pictures/\n  Moved: Backup/Pictures/   (3 files)\n"));
  EXPECT_EQ(log_lines(root).size(), inside.size());
  for (const std::string& rel : inside) {
    EXPECT_TRUE(fs::exists(root / "Pictures" / rel));
    EXPECT_TRUE(fs::exists(root / DUPS / "Backup/Pictures" / rel)) << rel;
  }
  EXPECT_TRUE(fs::exists(root / "Backup/other.txt"));
  EXPECT_EQ(testsupport::take_inventory(root).contents, before);

  RunOptions one;
  one.args = {"--restore", "--only", "Backup/Pictures/2023/trip/a*", root.string()};
  ASSERT_EQ(run(one).exit_code, 0);
  EXPECT_TRUE(fs::exists(root / "Backup/Pictures/2023/trip/a.jpg"));
  EXPECT_FALSE(fs::exists(root / "Backup/Pictures/2023/notes.txt"));
  RunOptions rest;
  rest.args = {"--restore", root.string()};
  ASSERT_EQ(run(rest).exit_code, 0);
  for (const std::string& rel : inside) EXPECT_TRUE(fs::exists(root / "Backup/Pictures" / rel)) << rel;
  EXPECT_EQ(testsupport::take_inventory(root).contents, before);

  // Dismissed under the same key: never asked again, nor file by file.
  const RunResult dismissed = run_with_answers(root, "N\n", {"--no-phash"});
  ASSERT_EQ(dismissed.exit_code, 0) << dismissed.out;
  EXPECT_EQ(shown_groups(dismissed.out).size(), 1u) << dismissed.out;
  const RunResult again = run_with_answers(root, "Q\n", {"--no-phash"});
  EXPECT_THAT(again.out, HasSubstr("No duplicate candidates found.")) << again.out;
}
