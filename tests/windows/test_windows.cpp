// The Windows forms of the platform layer, run on Windows (or under wine):
// paths with drive letters and backslashes, CR LF line ends, the
// extended-length form of a move's two paths, names Windows otherwise
// refuses, reparse points never followed, SHA-256 through CNG.
#include "fingerprint/hasher.h"
#include "os/beneath.h"
#include "os/file_io.h"
#include "os/platform.h"
#include "os/win32.h"
#include "quarantine/move_log.h"
#include "quarantine/mover.h"
#include "review/state.h"
#include "scan/scanner.h"
#include "util/base64.h"
#include "util/json_io.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class WinTempDir {
 public:
  WinTempDir() {
    std::random_device seed;
    path_ = fs::temp_directory_path() / ("tovrin-test-" + std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~WinTempDir() {
    std::error_code ec;
    fs::remove_all(fs::path(win32::extended(path_)), ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(fs::path(win32::extended(p)), std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(fs::path(win32::extended(p)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowsPaths, TextsCarryTheDriveAndBackslashesAndNoExtendedPrefix) {
  const fs::path p(L"\\\\?\\C:\\photos\\b\u00e9b\u00e9\\a.jpg");
  EXPECT_EQ(platform::path_text(p),
            "C:\\photos\\b\xc3\xa9"
            "b\xc3\xa9\\a.jpg");
  EXPECT_EQ(platform::path_text(platform::path_from_text("C:\\x\\\xe2\x82\xac.txt")), "C:\\x\\\xe2\x82\xac.txt");
  EXPECT_EQ(platform::trimmed_path_text(fs::path(L"C:\\photos\\")), "C:\\photos");
  EXPECT_EQ(platform::trimmed_path_text(fs::path(L"C:\\")), "C:\\");
  EXPECT_EQ(platform::shown_rel("sub/deep/a.txt"), "sub\\deep\\a.txt");
  // A path joined from a relative path ('/'-separated, as the records keep
  // them) is shown with backslashes only.
  EXPECT_EQ(platform::path_text(fs::path(L"C:\\photos") / "sub/deep/a.txt"), "C:\\photos\\sub\\deep\\a.txt");
}

TEST(WindowsPaths, ABackslashIsShownAsItIs) { EXPECT_EQ(text::escape_for_display("C:\\a\\b"), "C:\\a\\b"); }

TEST(WindowsMoveLog, LinesEndInCrLfWithBackslashesUnescaped) {
  const std::string line =
      move_log::format_line(fs::path(L"C:\\root\\a b.txt"), fs::path(L"\\\\?\\C:\\root\\.vessik_dups_tbd\\a b.txt"));
  EXPECT_EQ(line, "C:\\root\\a b.txt\t->\tC:\\root\\.vessik_dups_tbd\\a b.txt\r\n");
  // "\n" and "\x" here are folders' first letters, not escapes.
  EXPECT_EQ(move_log::unescape_path("C:\\root\\new\\x"), std::optional<std::string>("C:\\root\\new\\x"));
}

TEST(WindowsJson, IndentedFilesEndTheirLinesInCrLf) {
  const std::string text = json_io::dump_indented(json_io::Json::parse(R"({"a": [1, 2]})"));
  EXPECT_NE(text.find("{\r\n"), std::string::npos) << text;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << text;
    }
}

TEST(WindowsState, TheRootKeyHasTheDriveLetterAndCrLfLines) {
  WinTempDir t;
  HarvelState state = HarvelState::load(t.path());
  state.mark_not_a_dup("k1");
  EXPECT_FALSE(state.save().has_value());
  const std::string text = read_file(t.path() / STATE_FILENAME);
  const std::string root = platform::path_text(t.path());
  ASSERT_GE(root.size(), 3u);
  EXPECT_EQ(root[1], ':');
  EXPECT_NE(text.find(json_io::dump_compact(json_io::Json(root))), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n"), std::string::npos);
}

TEST(WindowsIgnore, APatternWithSlashesMatchesEitherSeparator) {
  EXPECT_TRUE(is_ignored("x.tmp", "cache/x.tmp", {"cache/*"}));
  EXPECT_TRUE(is_ignored("x.tmp", "cache/x.tmp", {"cache\\*"}));
  EXPECT_FALSE(is_ignored("x.tmp", "other/x.tmp", {"cache/*"}));
}

TEST(WindowsHash, Sha256ComesFromTheSystem) {
  WinTempDir t;
  write_file(t.path() / "abc.txt", "abc");
  EXPECT_EQ(compute_sha256(t.path() / "abc.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(compute_sha256(t.path()), OsError);
}

TEST(WindowsBase64, ComesFromTheSystemWithoutLineBreaks) {
  const std::string text(100, 'x');
  const std::string encoded = base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(encoded.size(), 136u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>("hello"), 5), "aGVsbG8=");
}

// Names Windows refuses in its ordinary paths (reserved device names,
// trailing dots or blanks) exist on NTFS; the mover reaches them through
// the extended-length form and quarantines them like any other.
TEST(WindowsMover, NamesWindowsOtherwiseRefusesAreMovedAndLogged) {
  WinTempDir t;
  for (const char* name : {"CON", "aux.txt", "trailing.", "blank "}) {
    write_file(t.path() / name, std::string("data of ") + name);
    Mover mover(t.path());
    const FileInfo info(t.path() / name, name, 10, 0.0);
    const fs::path dst = mover.move_to_dups(info);
    EXPECT_EQ(platform::path_text(dst), platform::path_text(t.path() / DUPS_DIRNAME / name));
    EXPECT_EQ(read_file(dst), std::string("data of ") + name) << name;
    EXPECT_FALSE(fs::exists(fs::path(win32::extended(t.path() / name)))) << name;
  }
  const std::string log = read_file(t.path() / DUPS_DIRNAME / MOVE_LOG_FILENAME);
  EXPECT_EQ(log.find("\\\\?\\"), std::string::npos) << log;
  EXPECT_NE(log.find(platform::path_text(t.path() / "trailing.") + "\t->\t"), std::string::npos) << log;
}

TEST(WindowsMover, ATakenNameGetsTheNextCollisionName) {
  WinTempDir t;
  fs::create_directories(t.path() / DUPS_DIRNAME);
  write_file(t.path() / DUPS_DIRNAME / "a.txt", "earlier");
  write_file(t.path() / "a.txt", "now");
  Mover mover(t.path());
  const fs::path dst = mover.move_to_dups(FileInfo(t.path() / "a.txt", "a.txt", 3, 0.0));
  EXPECT_EQ(dst.filename(), fs::path("a_1.txt"));
  EXPECT_EQ(read_file(t.path() / DUPS_DIRNAME / "a.txt"), "earlier");
  EXPECT_EQ(read_file(dst), "now");
}

TEST(WindowsFiles, ReplaceFileSwapsTheWholeFile) {
  WinTempDir t;
  write_file(t.path() / "f.json", "old");
  file_io::replace_file(t.path() / "f.json", t.path() / "f.json.tmp", std::string_view("new content"));
  EXPECT_EQ(read_file(t.path() / "f.json"), "new content");
  EXPECT_FALSE(fs::exists(t.path() / "f.json.tmp"));
}

TEST(WindowsFiles, ALockedFolderIsBusyForASecondRun) {
  WinTempDir t;
  const file_io::FolderLock first(t.path());
  ASSERT_EQ(first.status(), file_io::FolderLock::Status::held);
  const file_io::FolderLock second(t.path());
  EXPECT_EQ(second.status(), file_io::FolderLock::Status::busy);
}

TEST(WindowsBeneath, DeepPathsBeyondTheOldLimitAreReached) {
  WinTempDir t;
  std::string rel;
  for (int i = 0; i < 30; ++i) rel += (rel.empty() ? "" : "/") + std::string(12, static_cast<char>('a' + i % 26));
  const UniqueFd root = beneath::open_dir_path(t.path());
  const UniqueFd deep = beneath::make_dirs(root.get(), rel);
  ASSERT_TRUE(deep.ok());
  EXPECT_GT(win32::child_path(deep.get(), "x").size(), 300u);
  EXPECT_TRUE(beneath::open_dir(root.get(), rel).ok());
  EXPECT_THROW(beneath::open_child_dir(root.get(), "missing"), OsError);
}

}  // namespace

// The C library refuses times before 1970 and after 3000; a file's date
// must still be shown (noon UTC keeps the day in any zone from -12 to +11).
TEST(WindowsTime, DatesOutsideTheLibrarySpanKeepTheirDay) {
  struct Case {
    std::time_t noon_utc;
    int year, month, day;
  };
  const Case cases[] = {
      {-315576000, 1960, 1, 1},     // before the epoch
      {-43200, 1969, 12, 31},       // the day before it
      {1588680000, 2020, 5, 5},     // inside the span: the library's own answer
      {47361499200, 3470, 10, 29},  // after the year 3000
  };
  for (const Case& c : cases) {
    std::tm tm{};
    ASSERT_TRUE(platform::local_time(c.noon_utc, tm)) << c.noon_utc;
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.noon_utc;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.noon_utc;
    EXPECT_EQ(tm.tm_mday, c.day) << c.noon_utc;
  }
}
