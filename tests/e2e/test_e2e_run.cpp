// Whole runs on real folders: scan, grouping, review and summary, with the
// answers a user would type.
#include "e2e/e2e_runner.h"
#include "e2e/review_output.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <sstream>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::Not;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Looks up the record stored under this root's path, the same key write_state() uses. A state file
// that does not parse, or that has no entry for the root, gives a null value instead of a failed
// test here.
json_io::Json state_record(const fs::path& root) {
  std::optional<json_io::Json> doc = json_io::parse_lenient(read_file(root / STATE));
  if (!doc || !doc->contains(root.string())) return json_io::Json();
  return (*doc)[root.string()];
}

// Keeps the array's order, so comparing the result with a vector also checks the order in which
// the keys were saved. An element that is not a string makes get() throw.
std::vector<std::string> strings_of(const json_io::Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

// Plants the answers of an earlier run: a document with one record, keyed by the root's path. It
// replaces the whole state file, so it has to run before the program starts.
void write_state(const fs::path& root, const std::vector<std::string>& not_a_dup,
                 const std::vector<std::string>& deferred) {
  json_io::Json record = json_io::Json::object();
  record["schema_version"] = 1;
  record["not_a_dup"] = not_a_dup;
  record["deferred"] = deferred;
  json_io::Json doc = json_io::Json::object();
  doc[root.string()] = record;
  write_file(root / STATE, json_io::dump_indented(doc));
}

// `count` pairs of identical files, p<i>/a.txt and q<i>/b.txt, each pair
// with its own content and size; returns the group keys.
std::vector<std::string> make_pairs(const fs::path& root, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    // Size and letter both change with i: pair 0 is 100 times 'a', pair 1 is 101 times 'b'. No two
    // pairs can therefore match by content or by size.
    std::string content(static_cast<size_t>(100 + i), static_cast<char>('a' + i));
    const std::string a = fmt::format("p{}/a.txt", i), b = fmt::format("q{}/b.txt", i);
    write_file(root / a, content);
    write_file(root / b, content);
    // A group's key is its member paths joined by "|", for example "p0/a.txt|q0/b.txt". It must
    // equal what ShownGroup::key() gives and what the state file stores, or the tests that plant
    // keys would match no group.
    keys.push_back(a + "|" + b);
  }
  return keys;
}

// Ends at the "Dismissed (N)" line, so a substring match on it holds whether or not a "Not
// reviewed" line follows. The padding before each colon has to match the program's output exactly.
std::string summary(long processed, long moved, long deferred, long dismissed) {
  std::ostringstream s;
  s << "Session complete.\n"
    << "  Groups processed : " << processed << "\n"
    << "  Files moved      : " << moved << "\n"
    << "  Deferred         : " << deferred << "\n"
    << "  Dismissed (N)    : " << dismissed << "\n";
  return s.str();
}

}  // namespace

// The only file is zero bytes long, so the scan moves it away and nothing is left to hash or ask
// about. Its path below the root is kept under zero_byte/, so empty/zero.txt ends up as
// zero_byte/empty/zero.txt.
TEST(E2eRun, NoScannableFileEndsBeforeWritingAnything) {
  TempDir t;
  fs::create_directory(t / "empty");
  write_file(t / "empty/zero.txt", "");
  RunResult r = run_with_answers(t.path(), "", {"--rescan"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out,
              HasSubstr("Scan complete. Found 0 scannable files.  1 zero-byte moved to .vessik_dups_tbd/zero_byte/\n"));
  EXPECT_THAT(r.out, testing::EndsWith("No scannable files found.\n"));
  EXPECT_FALSE(fs::exists(t / STATE));
  EXPECT_FALSE(fs::exists(t / CACHE));
  EXPECT_TRUE(fs::exists(t / DUPS / "zero_byte/empty/zero.txt"));
}

// The two files differ in name, extension, content and size (5 and 11 bytes), so nothing groups
// them. The scan still leaves its cache, but with no question asked there are no answers to save.
TEST(E2eRun, NoGroupWritesTheCacheButNotTheState) {
  TempDir t;
  write_file(t / "one.txt", "first");
  write_file(t / "two.doc", "second file");
  RunResult r = run_with_answers(t.path(), "");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, testing::EndsWith("No duplicate candidates found.\n"));
  EXPECT_TRUE(fs::exists(t / CACHE));
  EXPECT_FALSE(fs::exists(t / STATE));
}

TEST(E2eRun, GroupsDismissedEarlierAreNeverShown) {
  TempDir t;
  std::vector<std::string> keys = make_pairs(t.path(), 2);
  write_state(t.path(), keys, {});
  // Taken before the run, so that the last check can show the state file is still the same byte
  // for byte.
  const std::string before = read_file(t / STATE);
  RunResult r = run_with_answers(t.path(), "");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, testing::EndsWith("No duplicate candidates found.\n"));
  EXPECT_TRUE(shown_groups(r.out).empty());
  EXPECT_EQ(read_file(t / STATE), before);
}

TEST(E2eRun, NewGroupsComeFirstThenTheDeferredOnes) {
  TempDir t;
  std::vector<std::string> keys = make_pairs(t.path(), 5);
  // Pairs 1 and 3 are deferred beforehand, which leaves pairs 0, 2 and 4 as the new ones. The new
  // ones must take numbers 1 to 3 and the deferred ones 4 and 5.
  write_state(t.path(), {}, {keys[1], keys[3]});
  RunResult r = run_with_answers(t.path(), "L\nL\nL\nL\nL\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<ShownGroup> g = shown_groups(r.out);
  ASSERT_EQ(g.size(), 5u) << r.out;
  // The numbering runs through both parts of the review: the total is 5 from the start, and the
  // count does not begin again at the deferred groups.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(g[i].index, i + 1);
    EXPECT_EQ(g[i].total, 5);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(g[i].key(), keys[1]);
    EXPECT_NE(g[i].key(), keys[3]);
  }
  // Only membership is checked, as the order among the deferred groups is not part of this test.
  EXPECT_THAT((std::vector<std::string>{g[3].key(), g[4].key()}), testing::UnorderedElementsAre(keys[1], keys[3]));
  const std::string shown = plain_text(r.out);
  const size_t third = shown.find("Group 3 of 5"), line = shown.find("\nReviewing 2 deferred group(s).\n"),
               fourth = shown.find("Group 4 of 5");
  ASSERT_NE(line, std::string::npos) << shown;
  EXPECT_LT(third, line);
  EXPECT_LT(line, fourth);
  // Two stored, three more deferred now; deferring again counts nothing.
  EXPECT_THAT(shown, HasSubstr(summary(0, 0, 5, 0)));
}

TEST(E2eRun, OnlyDeferredGroupsAreNumberedFromOne) {
  TempDir t;
  std::vector<std::string> keys = make_pairs(t.path(), 2);
  write_state(t.path(), {}, keys);
  RunResult r = run_with_answers(t.path(), "N\nL\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string shown = plain_text(r.out);
  const size_t line = shown.find("Reviewing 2 deferred group(s).");
  ASSERT_NE(line, std::string::npos) << shown;
  EXPECT_LT(line, shown.find("Group 1 of 2"));
  EXPECT_THAT(shown, HasSubstr("Group 2 of 2"));
  // N on a group deferred before: dismissed and processed, deferred unchanged.
  EXPECT_THAT(shown, HasSubstr(summary(1, 0, 2, 1)));
  // The summary above still counts 2 deferred, but the saved record has moved the dismissed key
  // from one list to the other. Which pair comes first is not assumed: the expected keys are read
  // from the groups as shown.
  json_io::Json rec = state_record(t.path());
  std::vector<ShownGroup> g = shown_groups(r.out);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(strings_of(rec["not_a_dup"]), std::vector<std::string>{g[0].key()});
  EXPECT_EQ(strings_of(rec["deferred"]), std::vector<std::string>{g[1].key()});
}

TEST(E2eRun, QuitAtTheFirstGroupSavesAndSumsUp) {
  TempDir t;
  make_pairs(t.path(), 2);
  // Stale deferred keys count in the summary too.
  write_state(t.path(), {}, {"gone/x.txt|gone/y.txt", "old|older"});
  // The lower-case letter quits just as "Q" does. Only one of the two groups has been shown by
  // then.
  RunResult r = run_with_answers(t.path(), "q\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(shown_groups(r.out).size(), 1u);
  EXPECT_THAT(plain_text(r.out), HasSubstr(summary(0, 0, 2, 0)));
  // Keys that match no group on disk survive the save unchanged and in their old order.
  EXPECT_EQ(strings_of(state_record(t.path())["deferred"]),
            (std::vector<std::string>{"gone/x.txt|gone/y.txt", "old|older"}));
}

TEST(E2eRun, EndOfInputAtTheActionPromptActsAsQuit) {
  TempDir t;
  make_pairs(t.path(), 1);
  RunResult r = run_with_answers(t.path(), "");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nInterrupted — saving state and exiting.\n"));
  EXPECT_THAT(r.out, HasSubstr(summary(0, 0, 0, 0)));
  // Unlike a run that finds no group, a review that was started writes the state file even though
  // no answer was given.
  ASSERT_TRUE(fs::exists(t / STATE));
  json_io::Json rec = state_record(t.path());
  EXPECT_TRUE(rec["not_a_dup"].empty());
  EXPECT_TRUE(rec["deferred"].empty());
}

TEST(E2eRun, AGroupDeferredInThisRunIsNotShownAgain) {
  TempDir t;
  make_pairs(t.path(), 2);
  RunResult r = run_with_answers(t.path(), "L\nL\n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(shown_groups(r.out).size(), 2u);
  // The heading announces groups deferred by earlier runs. It would appear here if the keys
  // deferred a moment ago were picked up for a second pass.
  EXPECT_THAT(r.out, Not(HasSubstr("Reviewing")));
  EXPECT_THAT(plain_text(r.out), HasSubstr(summary(0, 0, 2, 0)));
}

TEST(E2eRun, AKeepWhoseThirdMoveFailsWarnsOnceAndMovesTheRest) {
  TempDir t;
  for (const char* dir : {"a", "b", "c"}) write_file(t / dir / "x.txt", "same content");
  RunOptions o = answering(t.path(), "");
  // At the prompt, the third member's folder is swapped for a link to it,
  // so that member can no longer be reached and is not moved; keep the first.
  std::vector<std::string> members;
  // The swap has to happen after the group is on screen and before the "1" is sent. Done earlier,
  // the scan itself would meet the link instead of a real folder.
  o.script = {{"Keep which file?", "1\n", 0, [&](const std::string& out) {
                 std::vector<ShownGroup> g = shown_groups(out);
                 ASSERT_EQ(g.size(), 1u) << out;
                 members = g[0].paths;
                 // A fatal assertion in this callback leaves only the callback, not the test,
                 // which is why the size is checked again after the run.
                 ASSERT_EQ(members.size(), 3u);
                 const fs::path folder = t.path() / fs::path(members[2]).parent_path();
                 fs::rename(folder, folder.native() + ".real");
                 // The link's target is relative to the folder it lies in. If the third member is
                 // c/x.txt, folder c becomes c.real and a new link c points to "c.real", so the
                 // old path still reads the same content.
                 fs::create_directory_symlink(folder.filename().native() + ".real", folder);
               }}};
  RunResult r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(count_of(r.out, "  Warning: "), 1u) << r.out;
  // Only the move that happened is listed as moved.
  EXPECT_THAT(r.out,
              HasSubstr("  Kept: " + members[0] + "\n  Moved: " + members[1] + "\n  Not moved: " + members[2] + "\n"));
  // The match is case-sensitive, so the "Not moved: " line is not counted.
  EXPECT_EQ(count_of(r.out, "Moved: "), 1u) << r.out;
  // The group counts as processed although one of its two moves failed; only the move that
  // succeeded is counted as moved.
  EXPECT_THAT(r.out, HasSubstr(summary(1, 1, 0, 0)));
  EXPECT_EQ(read_file(t / members[0]), "same content");
  EXPECT_EQ(read_file(t / DUPS / members[1]), "same content");
  EXPECT_EQ(read_file(t / members[2]), "same content");  // its failed move left it in place
  EXPECT_FALSE(fs::exists(t / members[1]));
  // The refused move was never attempted, so only the real one is logged.
  const std::string log = read_file(t / DUPS / "move_log.txt");
  // Each logged move holds one tab-arrow-tab separator, so counting separators counts moves.
  EXPECT_EQ(count_of(log, "\t->\t"), 1u) << log;
  EXPECT_THAT(log, HasSubstr((t / members[1]).string() + "\t->\t" + (t / DUPS / members[1]).string() + "\n"));
}

TEST(E2eRun, KeepingWhenTheOtherFileIsAlreadyGoneWarnsAndStillResolves) {
  TempDir t;
  write_file(t / "a/x.txt", "twin");
  write_file(t / "b/x.txt", "twin");
  RunOptions o = answering(t.path(), "");
  // While the group is shown, its second member vanishes; keep the first.
  std::string vanished;
  o.script = {{"Keep which file?", "1\n", 0, [&](const std::string& out) {
                 std::vector<ShownGroup> g = shown_groups(out);
                 ASSERT_EQ(g.size(), 1u) << out;
                 // Answer 1 keeps the first member, so the second is the one the program will try
                 // to move.
                 vanished = g[0].paths[1];
                 fs::remove(t / vanished);
               }}};
  RunResult r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("  Warning: Could not move "));
  EXPECT_THAT(r.out, HasSubstr(": source missing and destination not found\n"));
  EXPECT_THAT(r.out, HasSubstr("  Not moved: " + vanished + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("  Moved: ")));
  // The group is resolved with nothing moved: one processed, zero files moved.
  EXPECT_THAT(r.out, HasSubstr(summary(1, 0, 0, 0)));
  EXPECT_FALSE(fs::exists(t / DUPS / vanished));
}

TEST(E2eRun, AProblemFileThatCannotBeMovedStaysAndTheRunGoesOn) {
  TempDir t;
  write_file(t / "empty.txt", "");
  // A plain file under the quarantine's name keeps the folder from being created, so moving the
  // zero-byte file has to fail.
  write_file(t / DUPS, "a plain file where the quarantine folder belongs");
  RunResult r = run_with_answers(t.path(), "");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Error: ")));
  EXPECT_THAT(r.out, HasSubstr("  Warning: empty.txt not moved: File exists: " + (t / DUPS).string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Scan complete"));
  EXPECT_TRUE(fs::exists(t / "empty.txt"));
  EXPECT_FALSE(fs::exists(t / STATE));
  // With the only other file empty, nothing scannable is left, so the run ends before either
  // bookkeeping file is written.
  EXPECT_FALSE(fs::exists(t / CACHE));
}

TEST(E2eRun, AnInterruptWhileHashingEndsLikeAnInterruptedProgramOnACleanLine) {
  TempDir t;
  // Two large sparse twins keep the worker hashing for a few seconds.
  for (const char* name : {"a.img", "b.img"}) {
    write_file(t / name, "");
    // Each file is 4 GiB long but has no data written to it. Equal sizes and equal content (all
    // zeros) give the worker a lot to read before it can finish.
    fs::resize_file(t / name, std::uintmax_t{4} << 30);
  }
  // A terminal is needed because the spinner line this test waits for and then checks is not drawn
  // into a pipe or file.
  PtyOptions p;
  p.run.args = {t.path().string()};
  // Between progress reports the line says "Analyzing ..."; which of the
  // two texts a loaded machine draws first is a matter of scheduling.
  p.run.script = {{"Analyzing", "", SIGINT}};
  RunResult r = run_pty(p);
  // The process must die from the signal itself rather than exit with a status of its own, so
  // there is no exit code and the runner reports -1.
  EXPECT_EQ(r.term_signal, SIGINT) << r.out;
  EXPECT_EQ(r.exit_code, -1);
  // The style is reset and the spinner's line cleared, cursor at its start.
  EXPECT_THAT(r.out, testing::EndsWith("\x1b[0m\r\x1b[K"));
  // An interrupt during hashing skips the summary and saves no state, in contrast to end of input
  // at a prompt, which does both.
  EXPECT_THAT(r.out, Not(HasSubstr("Session complete.")));
  EXPECT_FALSE(fs::exists(t / STATE));
}
