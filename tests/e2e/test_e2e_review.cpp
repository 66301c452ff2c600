// The review as a user meets it: only answers given to a question on screen
// count, the resolution lines say what really moved, every answer gets a
// word of feedback, and the output reads cleanly whether it goes to a
// terminal or to a file.
#include "e2e/e2e_runner.h"
#include "e2e/review_output.h"
#include "e2e/test_e2e_hostile_support.h"
#include "support/test_support.h"
#include "util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::Not;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string shipped_version() { return text::trim(read_file(tovrin_bin().parent_path() / "VERSION")); }

// Two files of one content each, in folders of their own.
void write_pair(const fs::path& root, const std::string& a, const std::string& b, const std::string& content) {
  write_file(root / a, content);
  write_file(root / b, content);
}

// Runs as nobody when the tests run as root (root ignores permissions);
// otherwise the permissions already apply to this user.
hostile::ReviewOptions as_ordinary_user(const fs::path& root) {
  hostile::ReviewOptions how;
  if (geteuid() == 0) {
    hostile::chown_tree(root, hostile::NOBODY);
    how.as_nobody = true;
  }
  return how;
}

const fs::perms READ_ONLY_FOLDER = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;

}  // namespace

// "1" typed while the program still scans and hashes is dropped when the
// question comes; only the answer typed after it counts.
TEST(E2eReview, AnAnswerTypedBeforeTheGroupIsShownNeverAnswersIt) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_pair(root, "a/photo.jpg", "b/photo.jpg", "the same picture");
  PtyOptions p;
  p.run.args = {root.string()};
  p.run.input = "1\n";  // typed at once, long before any group shows
  std::vector<std::string> members;
  bool untouched_at_prompt = false;
  p.run.script = {{"Keep which file?", "2\n", 0, [&](const std::string& out) {
                     const auto g = shown_groups(out);
                     ASSERT_EQ(g.size(), 1u) << out;
                     members = g[0].paths;
                     untouched_at_prompt = fs::exists(root / members[0]) && fs::exists(root / members[1]) &&
                                           !fs::exists(root / DUPS / members[0]) &&
                                           !fs::exists(root / DUPS / members[1]);
                   }}};
  RunResult r = run_pty(p);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(members.size(), 2u) << r.out;
  // The "1" was typed (the terminal echoed it) before the group came up.
  EXPECT_LT(r.out.find("1\r\n"), r.out.find("Group 1 of 1")) << r.out;
  EXPECT_TRUE(untouched_at_prompt);
  EXPECT_EQ(count_of(r.out, "Keep which file?"), 1u) << r.out;
  const std::string shown = plain_text(r.out);
  EXPECT_THAT(shown, HasSubstr("  Kept: " + members[1] + "\n  Moved: " + members[0] + "\n"));
  EXPECT_EQ(read_file(root / members[1]), "the same picture");
  EXPECT_EQ(read_file(root / DUPS / members[0]), "the same picture");
}

// A quarantine folder the user may not write to: said before the first
// group, and the record whose move failed is "Not moved", never "Moved".
TEST(E2eReview, AReadOnlyQuarantineIsAnnouncedAndAFailedMoveIsNotReportedAsMoved) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_pair(root, "keep/report.pdf", "copy/report.pdf", "quarterly figures");
  fs::create_directory(root / DUPS);
  hostile::ReviewOptions how = as_ordinary_user(root);
  fs::permissions(root / DUPS, READ_ONLY_FOLDER);
  std::vector<std::string> members;
  how.script = {
      {"Keep which file?", "1\n", 0, [&](const std::string& out) { members = hostile::shown_groups(out).at(0); }}};
  RunResult r = hostile::review(root, how);
  fs::permissions(root / DUPS, fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(members.size(), 2u) << r.out;
  const std::string shown = plain_text(r.out);
  const std::string up_front = "  Warning: " + (root / DUPS).string() + " is not writable: keeping a file will fail.\n";
  EXPECT_THAT(shown, HasSubstr(up_front));
  EXPECT_LT(shown.find(up_front), shown.find("Group 1 of 1"));
  EXPECT_EQ(count_of(shown, "is not writable"), 1u) << shown;
  // The move's own warning stands above the resolution lines.
  const size_t resolved = shown.find("  Kept: " + members[0] + "\n  Not moved: " + members[1] + "\n");
  ASSERT_NE(resolved, std::string::npos) << shown;
  const size_t move_warning = shown.find("  Warning: ", shown.find("Group 1 of 1"));
  EXPECT_LT(move_warning, resolved) << shown;
  EXPECT_NE(shown.find("Permission denied", move_warning), std::string::npos) << shown;
  EXPECT_THAT(shown, Not(HasSubstr("Moved: ")));
  EXPECT_THAT(shown, HasSubstr("  Files moved      : 0\n"));
  EXPECT_EQ(read_file(root / members[0]), "quarterly figures");
  EXPECT_EQ(read_file(root / members[1]), "quarterly figures");
}

// A root the user may not write to: said once up front, and the first
// answer that cannot be saved gets one warning naming the file and the
// error; the later ones add nothing.
TEST(E2eReview, AnswersThatCannotBeSavedAreReportedOnce) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_pair(root, "p/a.txt", "q/a.txt", "first pair");
  write_pair(root, "r/b.txt", "s/b.txt", "second pair, longer");
  write_pair(root, "u/c.txt", "v/c.txt", "third pair, longer still");
  hostile::ReviewOptions how = as_ordinary_user(root);
  fs::permissions(root, READ_ONLY_FOLDER);
  how.answers = {"N", "L", "Q"};
  RunResult r = hostile::review(root, how);
  fs::permissions(root, fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string shown = plain_text(r.out);
  EXPECT_THAT(shown, HasSubstr("  Warning: " + root.string() +
                               " is not writable: keeping a file will fail, and answers will not be remembered.\n"));
  const std::string save_warning = "  Warning: Could not save answers to " + (root / STATE).string() + ": ";
  EXPECT_EQ(count_of(shown, save_warning), 1u) << shown;
  EXPECT_THAT(shown, HasSubstr("Permission denied"));
  // The warning follows the first answer.
  EXPECT_LT(shown.find("Group 1 of 3"), shown.find(save_warning));
  EXPECT_LT(shown.find(save_warning), shown.find("Group 2 of 3"));
  EXPECT_FALSE(fs::exists(root / STATE));
}

// Output to a file or a pipe holds no spinner frames and no erasing text:
// no carriage return, no run of 72 blanks, and what follows the scan line
// starts a line of its own.
TEST(E2eReview, RedirectedOutputHoldsNoCarriageReturnsOrBlankRuns) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make_tree;
    int exit_code;
    const char* after_scan_line;
  };
  const Case cases[] = {
      {"a review whose hashing takes a while",
       [](const fs::path& root) {
         // Large sparse twins keep the worker busy for many spinner intervals.
         for (const char* name : {"a.img", "b.img"}) {
           write_file(root / name, "");
           fs::resize_file(root / name, std::uintmax_t{1} << 28);
         }
       },
       0, " ...\n\nScan complete."},
      {"a scan that warns about a problem file it cannot move",
       [](const fs::path& root) {
         write_file(root / "empty.txt", "");
         write_file(root / DUPS, "a plain file where the quarantine folder belongs");
       },
       0, " ...\n  Warning: empty.txt not moved: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t, out_dir;
    c.make_tree(t.path());
    RunOptions o = answering(t.path(), "Q\n");
    o.stdout_file = out_dir / "out.txt";
    o.timeout = std::chrono::seconds(120);
    RunResult r = run(o);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << text::escape_controls(r.out);
    EXPECT_EQ(r.out.find(std::string(72, ' ')), std::string::npos) << text::escape_controls(r.out);
    EXPECT_FALSE(has_escape_codes(r.out));
    EXPECT_THAT(r.out, HasSubstr(c.after_scan_line)) << text::escape_controls(r.out);
  }
}

// NO_COLOR (any value) or TERM=dumb: a terminal gets the same text with
// no styles; a dumb terminal gets no control sequences at all.
TEST(E2eReview, NoColorAndDumbTerminalsGetNoStyles) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    bool any_escape_allowed;
  };
  const Case cases[] = {
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, true},
      {"NO_COLOR=1", {{"NO_COLOR", "1"}}, true},
      {"TERM=dumb", {{"TERM", "dumb"}}, false},
  };
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    write_pair(t.path(), "x/one.txt", "y/one.txt", "twins");
    PtyOptions p;
    p.run.args = {t.path().string()};
    p.run.env = c.env;
    p.run.answers = {"N"};
    RunResult r = run_pty(p);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(plain_text(r.out), HasSubstr("DEFINITE DUP \u2014 SHA256 match"));
    EXPECT_FALSE(std::regex_search(r.out, sgr)) << text::escape_controls(r.out);
    if (!c.any_escape_allowed) {
      EXPECT_FALSE(has_escape_codes(r.out)) << text::escape_controls(r.out);
    }
  }
}

// The whole output of a run, byte for byte: a folder skipped as an earlier
// scan root, N and L with their feedback, then Q with one group unseen.
TEST(E2eReview, GoldenTranscriptOfDismissDeferAndQuit) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  for (int i = 0; i < 4; ++i)
    write_pair(root, fmt::format("p{}/a.txt", i), fmt::format("q{}/b.txt", i),
               std::string(static_cast<size_t>(100 + i), static_cast<char>('a' + i)));
  write_file(root / "old/.harvel_state.json", "{}");
  write_file(root / "old/a.txt", std::string(100, 'a'));  // never seen: its folder is skipped
  // One fixed modification time, so the dates shown are known.
  constexpr std::time_t FIXED = 1700000000;  // 2023-11-14 UTC
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      fs::last_write_time(e.path(), fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(FIXED)));

  RunOptions o = answering(root, "N\nL\nQ\n");
  o.env = {{"TZ", "UTC"}};
  RunResult r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::vector<ShownGroup> g = shown_groups(r.out);
  ASSERT_EQ(g.size(), 3u) << r.out;

  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2500";
  const auto group = [&](const ShownGroup& s) {
    const std::string left = "DEFINITE DUP \u2014 SHA256 match";
    const std::string right = fmt::format("  Group {} of 4", s.index);
    std::string text =
        "\n" + rule + "\n" + left + std::string(80 - 27 - right.size(), ' ') + right + "\n" + rule + "\n";
    // Members of a pair share their size: each pair has its own.
    const size_t size = 100 + static_cast<size_t>(s.paths[0][1] - '0');
    for (size_t i = 0; i < s.paths.size(); ++i)
      text += fmt::format("  [{}] {}   ({} B, 2023-11-14)\n", i + 1, s.paths[i], size);
    return text + "\n";
  };
  const std::string prompt = "Keep which file? (1-2 to keep, N=not a dup, L=ask me later, Q=quit): ";
  const std::string expected = "tovrin " + shipped_version() + "\n" + "\nScanning " + root.string() + " ...\n" +
                               "\nScan complete. Found 8 scannable files.\n" +
                               "  Skipped 1 folder scanned on its own before (an earlier scan root): old\n" +
                               group(g[0]) + prompt + "  Not a duplicate: won't ask again.\n" + group(g[1]) + prompt +
                               "  Deferred: will ask again next run.\n" + group(g[2]) + prompt + "\n" + rule +
                               "\n"
                               "Session complete.\n"
                               "  Groups processed : 1\n"
                               "  Files moved      : 0\n"
                               "  Deferred         : 1\n"
                               "  Dismissed (N)    : 1\n"
                               "  Not reviewed     : 1\n" +
                               rule + "\n\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}
