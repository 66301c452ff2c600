// The move log's line format: what is written, and every form read back.
#include "os/platform.h"
#include "quarantine/move_log.h"
#include "quarantine/mover.h"
#include "scan/scanner.h"
#include "support/test_support.h"
#include "util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using testing::ElementsAre;

namespace {

// The escapes of these cases are the Unix form of the log; on Windows a
// backslash separates folders and stays as it is (test_windows.cpp).
constexpr const char* LOG_FORM_OF_UNIX = "the log's Unix form: on Windows backslashes separate folders, unescaped";

struct EscapeCase {
  std::string name;
  std::string logged;
};

// Names as the log writes them; each must read back into the same name.
const std::vector<EscapeCase> ESCAPES = {
    {"photos/a.jpg", "photos/a.jpg"},
    {"фото/снимок 1.jpg", "фото/снимок 1.jpg"},
    {"a\tb", "a\\tb"},
    {"a\\tb", "a\\\\tb"},  // a backslash and a t, not a tab
    {"line\nbreak\r", "line\\nbreak\\r"},
    {"esc\x1b[31m", "esc\\x1b[31m"},
    {"del\x7f", "del\\x7f"},
    {"c1\xc2\x85", "c1\\u0085"},
    {"bad\xff\xfe", "bad\\xff\\xfe"},
    {"C:\\dir\\", "C:\\\\dir\\\\"},
    {"\\x41", "\\\\x41"},
};

TEST(MoveLog, EscapesControlsInvalidBytesAndBackslashesAndReadsThemBack) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << LOG_FORM_OF_UNIX;
  for (const EscapeCase& c : ESCAPES) {
    EXPECT_EQ(move_log::escape_path(c.name), c.logged) << c.name;
    EXPECT_TRUE(text::is_valid_utf8(c.logged)) << c.name;
    EXPECT_EQ(move_log::unescape_path(c.logged), c.name) << c.logged;
    // The most likely reading is always the right one for what we write.
    ASSERT_FALSE(move_log::readings(c.logged).empty());
    EXPECT_EQ(move_log::readings(c.logged).front(), c.name) << c.logged;
  }
}

TEST(MoveLog, NameWithoutControlsOrBackslashesKeepsTheLineAsItWasWritten) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << LOG_FORM_OF_UNIX;
  // The line every earlier release wrote for such names.
  for (std::string src : {"/data/photos/a.jpg", "/data/фото/x y.png", "/data/[brackets]/n.txt"}) {
    const std::string dst = "/data/.vessik_dups_tbd/" + src.substr(6);
    EXPECT_EQ(move_log::format_line(src, dst),
              text::escape_controls(src) + "\t->\t" + text::escape_controls(dst) + "\n");
    EXPECT_EQ(move_log::format_line(src, dst), src + "\t->\t" + dst + "\n");
  }
  EXPECT_EQ(move_log::format_line("/r/a\tb\\c", "/r/q/x"), "/r/a\\tb\\\\c\t->\t/r/q/x\n");
}

TEST(MoveLog, RefusesTextThatTheWriterNeverProduces) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << LOG_FORM_OF_UNIX;
  for (std::string bad : {"trailing\\", "\\q", "\\x4", "\\x41", "\\xzz", "\\u0041", "\\u12", "a\\ b"})
    EXPECT_EQ(move_log::unescape_path(bad), std::nullopt) << bad;
}

TEST(MoveLog, OlderLinesWithBackslashesOfferEveryReading) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << LOG_FORM_OF_UNIX;
  // Before backslashes were escaped, "a\tb" in the log was a tab, or a
  // name with a backslash and a t.
  EXPECT_THAT(move_log::readings("a\\tb"), ElementsAre("a\tb", "a\\tb"));
  // "\\" is the current form of one backslash, or two of the older form.
  EXPECT_THAT(move_log::readings("x\\\\y"), ElementsAre("x\\y", "x\\\\y"));
  // A backslash before a tab escape: the current form's backslash and t,
  // then older readings, most escapes first.
  EXPECT_THAT(move_log::readings("\\\\t\\n"), ElementsAre("\\t\n", "\\\t\n", "\\\\t\n", "\\\t\\n", "\\\\t\\n"));
  // A name the older form wrote raw: the text itself comes first.
  EXPECT_EQ(move_log::readings("a\\tb", /*raw=*/true).front(), "a\\tb");
  // Many escapes in one name: the likeliest readings and the one with every
  // backslash plain, not one for each of the 4096 choices.
  std::string many = "n";
  for (int i = 0; i < 12; ++i) many += "\\nx";
  const std::vector<std::string> offered = move_log::readings(many);
  EXPECT_LE(offered.size(), 20u);
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.front(), move_log::unescape_path(many));
  EXPECT_EQ(offered.back(), many);
}

struct SplitCase {
  std::string what;
  std::string log;
  std::vector<move_log::Record> expected;
  long unreadable = 0;
};

TEST(MoveLog, CutsTheLogIntoRecordsInEveryForm) {
  const std::vector<std::string> quarantine = {"/r/.vessik_dups_tbd/", "/r/z_Dups_TBD/"};
  const std::vector<std::string> root = {"/r/"};
  const std::vector<SplitCase> cases = {
      {"escaped lines",
       "/r/a\\tb\t->\t/r/.vessik_dups_tbd/a\\tb\n/r/c\t->\t/r/.vessik_dups_tbd/c\n",
       {{"/r/a\\tb", "/r/.vessik_dups_tbd/a\\tb", false}, {"/r/c", "/r/.vessik_dups_tbd/c", false}}},
      {"a move back", "/r/.vessik_dups_tbd/c\t->\t/r/c\n", {{"/r/.vessik_dups_tbd/c", "/r/c", false}}},
      {"raw tab in both names",
       "/r/a\tb\t->\t/r/z_Dups_TBD/a\tb\n/r/c\t->\t/r/z_Dups_TBD/c\n",
       {{"/r/a\tb", "/r/z_Dups_TBD/a\tb", true}, {"/r/c", "/r/z_Dups_TBD/c", false}}},
      {"raw line break in the source", "/r/x\ny\t->\t/r/z_Dups_TBD/x\ny\n", {{"/r/x\ny", "/r/z_Dups_TBD/x\ny", true}}},
      {"raw tab and arrow inside a name",
       "/r/p\t->\tq\t->\t/r/z_Dups_TBD/p\t->\tq\n",
       {{"/r/p\t->\tq", "/r/z_Dups_TBD/p\t->\tq", true}}},
      {"last line without its end", "/r/c\t->\t/r/.vessik_dups_tbd/c", {{"/r/c", "/r/.vessik_dups_tbd/c", false}}},
      {"stray text", "hello\n/r/c\t->\t/r/.vessik_dups_tbd/c\n\n", {{"/r/c", "/r/.vessik_dups_tbd/c", false}}, 1},
  };
  for (const SplitCase& c : cases) {
    long unreadable = 0;
    EXPECT_EQ(move_log::split_records(c.log, quarantine, root, &unreadable), c.expected) << c.what;
    EXPECT_EQ(unreadable, c.unreadable) << c.what;
  }
}

}  // namespace

namespace {

TEST(MoveLog, TheMoverLogsEachNameSoThatItReadsBackAsThatName) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << "Windows refuses tabs in names and takes a backslash for a separator";
  testsupport::TempDir t;
  const std::filesystem::path root = std::filesystem::canonical(t.path());
  // A backslash and a t, beside a real tab: the log must tell them apart.
  for (std::string name : {"a\\tb", "a\tb", "c\\\\d"}) testsupport::write_file(root / name, "x");
  Mover mover(root);
  for (std::string name : {"a\\tb", "a\tb", "c\\\\d"}) mover.move_to_dups(FileInfo(root / name, name, 1, 0.0));
  std::istringstream log(testsupport::read_file(root / ".vessik_dups_tbd/move_log.txt"));
  std::vector<std::pair<std::string, std::string>> moves;
  for (std::string line; std::getline(log, line);) {
    const size_t arrow = line.find("\t->\t");
    ASSERT_NE(arrow, std::string::npos) << line;
    const auto src = move_log::unescape_path(line.substr(0, arrow));
    const auto dst = move_log::unescape_path(line.substr(arrow + 4));
    ASSERT_TRUE(src && dst) << line;
    moves.emplace_back(*src, *dst);
  }
  const std::string r = platform::path_text(root), q = r + "/.vessik_dups_tbd/";
  EXPECT_THAT(moves, ElementsAre(std::pair{r + "/a\\tb", q + "a\\tb"}, std::pair{r + "/a\tb", q + "a\tb"},
                                 std::pair{r + "/c\\\\d", q + "c\\\\d"}));
}

}  // namespace
