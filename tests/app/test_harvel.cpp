/*
 * Drives the start of a run from outside: cleaning a typed folder, judging whether it may be
 * scanned, turning it into an absolute path, asking for it, reading the command line and wording
 * the progress texts. The folder tests share a small tree on disk, built anew for a test, and
 * those with relative paths also move the process into it. A scripted prompt stands in for the
 * user, while console and standard streams are captured, so results are judged by return value,
 * exit status and exact text. Functions that end the run throw ExitRequest, which two helpers turn
 * into a number. Most tests walk a table of cases and name the failing one in the message.
 */
#include "app/harvel.h"

#include "app/session.h"
#include "console/line_input.h"
#include "os/platform.h"
#include "quarantine/mover.h"
#include "scan/scanner.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::CapturedConsole;
using testsupport::run_as_nobody;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Runs the test body inside `dir` and comes back afterwards.
class ScopedCwd {
 public:
  // The old folder is stored by the initialiser before the body changes the current one. The
  // current folder belongs to the whole process, so declare this after the tree it enters: locals
  // are destroyed in reverse order, and the process is then out of the tree before the tree goes.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Splits at newlines and drops them. A final newline adds no empty line, but an empty line in the
// middle counts: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines. The line
// counts checked below rely on this.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fixture's links, made only where links need no privilege: cases that
// name one (or the top of a POSIX file system) are left out elsewhere.
bool posix_only_case(std::string_view text) {
  // Where links can be made nothing is left out. Elsewhere the top folder must match as a whole
  // text, since "/" occurs in ordinary cases too, whereas a link name is looked for anywhere
  // because the cases also hold absolute paths and paths below a link.
  if (testsupport::POSIX) return false;
  if (text == "/") return true;
  for (std::string_view link : {"to_photos", "to_notes", "dangling", "loop_a"})
    if (text.find(link) != std::string_view::npos) return true;
  return false;
}

// A small tree with every kind of folder text the root test must judge.
struct RootTree {
  TempDir dir;
  RootTree() {
    fs::create_directories(dir / "photos/2020");
    write_file(dir / "notes.txt", "x");
    // Both recognised quarantine names, then each in another letter case, which must count as a
    // plain folder. Where the file system ignores case, the later call finds the folder there
    // already, and create_directory takes that as no error.
    fs::create_directory(dir / ".vessik_dups_tbd");
    fs::create_directory(dir / "z_Dups_TBD");
    fs::create_directory(dir / "Z_DUPS_TBD");
    fs::create_directory(dir / ".Vessik_Dups_Tbd");
    // Without links the tree is still complete for the other cases; posix_only_case must know the
    // name of any link added below, or its cases would run where the link is missing.
    if (!testsupport::POSIX) return;
    fs::create_directory_symlink(dir / "photos", dir / "to_photos");
    fs::create_symlink(dir / "notes.txt", dir / "to_notes");
    // Making a link does not look at its target, so "gone" can stay absent, and loop_a can be made
    // before the loop_b it points to. The last two point at each other and so never lead to a
    // file.
    fs::create_symlink(dir / "gone", dir / "dangling");
    fs::create_symlink(dir / "loop_b", dir / "loop_a");
    fs::create_symlink(dir / "loop_a", dir / "loop_b");
  }
  // The path as text, made with the same platform call wherever a test builds an expected message,
  // so that both sides spell it alike.
  std::string p(std::string_view rel) const { return platform::path_text(dir / rel); }
};

}  // namespace

// ---------------------------------------------------------------- clean-up

TEST(StripFolderInput, RemovesBlanksAndOneMatchingPairOfQuotes) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // The cases fix an order: outer blanks go first, then one pair of quotes, then the blanks that
  // were inside it. With blanks around a quoted " /a ", the quotes are at the ends only after the
  // first step, and the last step leaves "/a".
  const Case cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"  /a b/c \n", "/a b/c"},
      {"\"/a b/c\"", "/a b/c"},
      {"'/a b/c'", "/a b/c"},
      {"'  /a b/c  '", "/a b/c"},  // blanks just inside the quotes go too
      {"  \" /a \"  ", "/a"},
      {"\"\"", ""},  // only quotes: the current folder
      {"''", ""},
      {"\"", "\""},        // one character is no pair
      {"\"/a'", "\"/a'"},  // quotes that do not match stay
      {"'/a", "'/a"},      // a quote at one end only stays
      {"/a'", "/a'"},
      {"/it's/here", "/it's/here"},  // quotes inside stay
      {"'\"/a\"'", "\"/a\""},        // only one pair is removed
      {"\"'\"", "'"},
      {"\xc2\xa0'/a'\xe3\x80\x80", "/a"},  // Unicode blanks count as blanks
      {"'caf\xc3\xa9'", "caf\xc3\xa9"},
      {"'\xff/x'", "\xff/x"},  // bytes that are not UTF-8 are kept
  };
  for (const Case& c : cases) EXPECT_EQ(strip_folder_input(c.raw), c.expected) << "raw: [" << c.raw << "]";
}

// ---------------------------------------------------------------- root test

TEST(RootError, ExplainsWhyAFolderCannotBeScanned) {
  RootTree t;
  const std::string quarantine_new =
      "Cannot scan a quarantine folder (\".vessik_dups_tbd\") directly. Please scan its parent instead.";
  const std::string quarantine_legacy =
      "Cannot scan a quarantine folder (\"z_Dups_TBD\") directly. Please scan its parent instead.";
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // Anything that cannot be reached by following the path gives the same message, be it a missing
  // name, a file used as a folder, a dangling link or a loop. The quarantine case with a final
  // slash matters because the last element of such a std::filesystem path is empty, so looking at
  // that element alone would miss the name.
  const Case cases[] = {
      {t.p("photos"), std::nullopt},
      {t.p("photos/2020"), std::nullopt},
      {t.p("missing"), "Path does not exist: " + t.p("missing")},
      {t.p("missing/deeper"), "Path does not exist: " + t.p("missing/deeper")},
      {t.p("notes.txt/sub"), "Path does not exist: " + t.p("notes.txt/sub")},
      {t.p("dangling"), "Path does not exist: " + t.p("dangling")},
      {t.p("loop_a"), "Path does not exist: " + t.p("loop_a")},
      {t.p("notes.txt"), "Path is not a directory: " + t.p("notes.txt")},
      {t.p("to_notes"), "Path is not a directory: " + t.p("to_notes")},
      {t.p("to_photos"), std::nullopt},  // links are followed
      {t.p(".vessik_dups_tbd"), quarantine_new},
      {t.p(".vessik_dups_tbd/"), quarantine_new},
      {t.p("z_Dups_TBD"), quarantine_legacy},
      {t.p("Z_DUPS_TBD"), std::nullopt},  // names compare with case
      {t.p(".Vessik_Dups_Tbd"), std::nullopt},
      {"/", "Cannot scan a system folder: /"},
  };
  for (const Case& c : cases)
    if (!posix_only_case(c.path)) {
      EXPECT_EQ(root_error(c.path), c.expected) << c.path;
    }
}

// Below a quarantine folder the quarantined files would be taken for the
// user's own and moved one level deeper, out of reach of the move log.
TEST(RootError, AnyComponentThatIsAQuarantineFolderIsRefused) {
  RootTree t;
  // Here the quarantine name is neither the last part of the path nor, in the second tree, the
  // first one below the root, so a check of one fixed position would not pass.
  fs::create_directories(t.dir / ".vessik_dups_tbd/zero_byte/sub");
  fs::create_directories(t.dir / "a/z_Dups_TBD/b");
  fs::create_directories(t.dir / "a/Z_DUPS_TBD/b");
  const std::string quarantine_new =
      "Cannot scan a quarantine folder (\".vessik_dups_tbd\") directly. Please scan its parent instead.";
  const std::string quarantine_legacy =
      "Cannot scan a quarantine folder (\"z_Dups_TBD\") directly. Please scan its parent instead.";
  EXPECT_EQ(root_error(t.p(".vessik_dups_tbd/zero_byte")), quarantine_new);
  EXPECT_EQ(root_error(t.p(".vessik_dups_tbd/zero_byte/sub/")), quarantine_new);
  EXPECT_EQ(root_error(t.p("a/z_Dups_TBD/b")), quarantine_legacy);
  EXPECT_EQ(root_error(t.p("a/Z_DUPS_TBD/b")), std::nullopt);
}

// A quarantine folder mounted at a second place has another name there:
// it is still refused, and so is a folder below it, by what it is.
TEST(RootError, AQuarantineFolderReachedThroughABindMountIsRefused) {
  TOVRIN_SKIP_UNLESS_POSIX("bind mounts");
  RootTree t;
  const fs::path root = fs::canonical(t.dir.path());
  write_file(root / "photos/a.jpg", "a");
  // A real move fills the quarantine folder, which RootTree made empty. It also provides the
  // "photos" folder inside it, which the check of mnt/q/photos below needs in order to be refused
  // for what it is and not for being absent.
  Mover mover(root);
  mover.move_to_dups(FileInfo(root / "photos/a.jpg", "photos/a.jpg", 1, 0));
  fs::create_directories(root / "mnt/q");
  fs::create_directories(root / "other/notes");
  // A file with the move log's name but foreign content. Its folder must not be taken for a
  // quarantine, so a folder below it stays scannable.
  write_file(root / "other/move_log.txt", "not ours\n");
  const std::string refused =
      "Cannot scan a quarantine folder (\".vessik_dups_tbd\") directly. Please scan its parent instead.";
  // The body answers through its return value: 1 when an expectation has failed, 0 when none has,
  // and the special value when the bind mount cannot be made, which skips the test instead of
  // failing it.
  const int rc = testsupport::run_in_mount_namespace([&] {
    if (!testsupport::bind_mount(root / ".vessik_dups_tbd", root / "mnt/q")) return testsupport::NO_MOUNT_NAMESPACE;
    EXPECT_EQ(root_error(root / "mnt/q"), refused);
    EXPECT_EQ(root_error(root / "mnt/q/photos"), refused);
    EXPECT_EQ(root_error(root / "other/notes"), std::nullopt);
    // The folder that merely contains the mount point is an ordinary one; being above a quarantine
    // does not bar it.
    EXPECT_EQ(root_error(root / "mnt"), std::nullopt);
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testsupport::NO_MOUNT_NAMESPACE) GTEST_SKIP() << "no private mount namespace (needs root)";
  EXPECT_EQ(rc, 0);
}

// The top of the file system and the folders the system lives in are not
// the user's to sort out; what lies below /var and /opt may be.
TEST(RootError, SystemFoldersAreRefused) {
  for (const char* path : {"/", "/usr", "/usr/", "/usr/share", "/etc", "/etc/default", "/var", "/dev", "/proc",
                           "/proc/self", "/sys", "/boot", "/bin", "/sbin", "/lib", "/lib64", "/opt"}) {
    std::error_code ec;
    // The overload with an error code returns false instead of throwing, so a folder that is
    // missing or cannot be looked at is passed over.
    if (!fs::is_directory(path, ec)) continue;  // not on this system
    // absolute() does not follow links, so a folder such as /bin must be reported under that name
    // even on systems where it is a link into /usr.
    EXPECT_EQ(root_error(path), "Cannot scan a system folder: " + platform::path_text(fs::absolute(path))) << path;
  }
  for (const char* path : {"/var/tmp", "/tmp"}) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;
    EXPECT_EQ(root_error(path), std::nullopt) << path;
  }
  RootTree t;
  // The tree has no "usr", so a check by name alone would show itself here by the system folder
  // message in place of the missing path one.
  EXPECT_EQ(root_error(t.p("usr")), "Path does not exist: " + t.p("usr")) << "only the top-level names count";
}

// On Windows the system's own folders have no fixed names of their own:
// the Windows folder, the program folders and the program data folder, with
// all below them, are refused in any letter case, and so is every drive's
// root. A folder beside them is the user's.
TEST(RootError, WindowsSystemFoldersAreRefused) {
  if (testsupport::POSIX) GTEST_SKIP() << "Windows only: the system's own folders";
  for (const char* path :
       {"C:\\", "C:\\windows", "C:\\Windows\\System32", "C:\\WINDOWS\\system32\\drivers", "C:\\Program Files",
        "C:\\program files\\Common Files", "C:\\Program Files (x86)", "C:\\ProgramData"}) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;  // not on this system
    // The expected text is the path as it was given: "C:\\windows" is refused although the folder
    // may be spelt otherwise on disk, and the message keeps the given letters.
    EXPECT_EQ(root_error(path), "Cannot scan a system folder: " + platform::path_text(fs::path(path))) << path;
  }
  RootTree t;
  fs::create_directories(t.dir / "Windows" / "System32");
  EXPECT_EQ(root_error(t.p("Windows/System32")), std::nullopt) << "only the system's own folder counts";
}

// The same two failures as with absolute paths, but given by bare name. The message must be the
// tree's path joined with that name, so the user can tell which folder was meant.
TEST(RootError, ShowsARelativePathInItsAbsoluteForm) {
  RootTree t;
  ScopedCwd cwd(t.dir.path());
  EXPECT_EQ(root_error("missing"), "Path does not exist: " + t.p("missing"));
  EXPECT_EQ(root_error("notes.txt"), "Path is not a directory: " + t.p("notes.txt"));
}

TEST(RootError, AFolderThatCannotBeSearchedDoesNotExistForTheUser) {
  TOVRIN_SKIP_UNLESS_POSIX("permission bits that bind another user");
  // Root reads everything, so the check runs as nobody in a child process.
  // No one may search the folder, its owner included: the tests may run as
  // nobody, who then owns it.
  RootTree t;
  fs::create_directories(t.dir / "locked/inner");
  // Without search permission on "locked", looking up "inner" fails though it exists. That failure
  // must read as a missing path and not escape as an exception.
  fs::permissions(t.dir / "locked", fs::perms::none);
  fs::permissions(t.dir.path(), fs::perms::all);  // the tree itself is reachable
  // An expectation failing in the child would not reach this process, so the comparison is
  // returned as a status: 0 for the right message, 1 for another or none. The value 90 is checked
  // first, to tell a failed change of user from a wrong answer.
  const int rc = run_as_nobody([&] {
    const auto err = root_error(t.dir / "locked/inner");
    return err == "Path does not exist: " + t.p("locked/inner") ? 0 : 1;
  });
  EXPECT_NE(rc, 90) << "could not drop privileges";
  EXPECT_EQ(rc, 0);
}

// ------------------------------------------------------- folder text to path

TEST(ResolveFolderText, GivesTheAbsoluteResolvedPath) {
  RootTree t;
  ScopedCwd cwd(t.dir.path());
  // An assertion and not an expectation, because the next line dereferences the value.
  ASSERT_TRUE(platform::home_dir().has_value());
  // The results are resolved paths, so the home folder must be resolved as well; otherwise a home
  // reached through a link would not compare equal.
  const fs::path home = fs::weakly_canonical(*platform::home_dir());
  struct Case {
    std::string text;
    fs::path expected;
  };
  // Paths compare element by element and a final slash counts as an empty element, so
  // "photos/2020/" matches its expected value only if the slash is dropped. A missing folder is no
  // error here: "missing/../x/" simply becomes "x", and judging existence is left to root_error.
  const Case cases[] = {
      {"", t.dir.path()},
      {".", t.dir.path()},
      {"photos", t.dir / "photos"},
      {"./photos/../photos/2020/", t.dir / "photos/2020"},
      {t.p("photos"), t.dir / "photos"},
      {"to_photos", t.dir / "photos"},
      {"to_photos/2020", t.dir / "photos/2020"},
      // The link is followed before "..", as the system does it.
      {"to_photos/2020/../../notes.txt", t.dir / "notes.txt"},
      {"missing", t.dir / "missing"},
      {"missing/../x/", t.dir / "x"},
      {"~", home},
      {"~/no-such-entry-for-tovrin-tests", home / "no-such-entry-for-tovrin-tests"},
      {"~other", t.dir / "~other"},  // only the user's own "~"
      {"a~", t.dir / "a~"},
  };
  for (const Case& c : cases)
    if (!posix_only_case(c.text)) {
      EXPECT_EQ(resolve_folder_text(c.text), c.expected) << "text: [" << c.text << "]";
    }
}

// ------------------------------------------------------------ root selection

namespace {

// Plays the given answers at the folder prompt, then end of input.
class ScriptedPrompt {
 public:
  explicit ScriptedPrompt(std::deque<LineAnswer> answers) : answers_(std::move(answers)) {}
  // Wraps plain texts as line answers. Interrupts and an explicit end of input need the
  // constructor.
  static ScriptedPrompt lines(std::initializer_list<std::string> texts) {
    std::deque<LineAnswer> answers;
    for (const auto& s : texts) answers.push_back({LineAnswer::Kind::line, s});
    return ScriptedPrompt(std::move(answers));
  }
  // The returned function keeps a pointer to this object, so the prompt must be a named variable
  // that outlives the call and is not moved meanwhile. The tests then read asked() from that same
  // object.
  FolderPrompt fn() {
    return [this] {
      ++asked_;
      // Running out of answers reads as end of input on every further call, so code that asks more
      // often than planned gets a definite end and not an invalid access. The call is counted even
      // then.
      if (answers_.empty()) return LineAnswer{LineAnswer::Kind::end_of_input, {}};
      LineAnswer a = answers_.front();
      answers_.pop_front();
      return a;
    };
  }
  int asked() const { return asked_; }

 private:
  std::deque<LineAnswer> answers_;
  int asked_ = 0;
};

// Gives -1 when the function returns normally, so a run that should have ended but went on fails
// the comparison with its expected status. Other exceptions pass through.
int exit_status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ExitRequest& e) {
    return e.status;
  }
  return -1;
}

}  // namespace

TEST(ObtainRoot, TakesAUsableFolderFromTheCommandLineWithoutAsking) {
  RootTree t;
  ScopedCwd cwd(t.dir.path());
  struct Case {
    std::string raw;
    fs::path expected;
  };
  // An empty argument is still an argument and means the current folder, unlike no argument at
  // all, which leads to the prompt, and unlike an empty answer there, which is asked again.
  const Case cases[] = {
      {"photos", t.dir / "photos"},
      {"'photos/2020'", t.dir / "photos/2020"},
      {"to_photos", t.dir / "photos"},  // the link's target becomes the root
      {"", t.dir.path()},               // empty argument: the current folder
      {"   ", t.dir.path()},
      {"\"\"", t.dir.path()},
  };
  for (const Case& c : cases) {
    if (posix_only_case(c.raw)) continue;
    CapturedConsole out;
    // A usable answer lies ready, so that asking by mistake would show in the count of questions
    // and not merely end the run.
    ScriptedPrompt prompt = ScriptedPrompt::lines({"photos"});
    EXPECT_EQ(obtain_root(c.raw, prompt.fn()), c.expected) << "raw: [" << c.raw << "]";
    EXPECT_EQ(prompt.asked(), 0);
    EXPECT_EQ(out.text(), "");
  }
}

TEST(ObtainRoot, AnUnusableCommandLineFolderEndsTheRunWithoutAsking) {
  RootTree t;
  ScopedCwd cwd(t.dir.path());
  struct Case {
    std::string raw;
    std::string message;
  };
  // The text is resolved before it is judged: "to_notes" is reported as notes.txt, and
  // "photos/../z_Dups_TBD/" is refused as the quarantine folder it leads to.
  const Case cases[] = {
      {"missing", "Path does not exist: " + t.p("missing")},
      {"notes.txt", "Path is not a directory: " + t.p("notes.txt")},
      {"to_notes", "Path is not a directory: " + t.p("notes.txt")},  // shown as its target
      {".vessik_dups_tbd",
       "Cannot scan a quarantine folder (\".vessik_dups_tbd\") directly. Please scan its parent instead."},
      {"photos/../z_Dups_TBD/",
       "Cannot scan a quarantine folder (\"z_Dups_TBD\") directly. Please scan its parent instead."},
  };
  for (const Case& c : cases) {
    if (posix_only_case(c.raw)) continue;
    CapturedConsole out;
    ScriptedPrompt prompt = ScriptedPrompt::lines({"photos"});
    EXPECT_EQ(exit_status_of([&] { obtain_root(c.raw, prompt.fn()); }), 1) << c.raw;
    EXPECT_EQ(prompt.asked(), 0);
    const auto lines = lines_of(out.text());
    // An assertion, since the next lines index the vector. Exactly one line also means that the
    // error is not repeated on the way out.
    ASSERT_EQ(lines.size(), 1u) << out.text();
    EXPECT_THAT(lines[0], HasSubstr("Error:"));
    EXPECT_THAT(lines[0], testing::EndsWith(" " + c.message));
  }
}

TEST(ObtainRoot, AsksAgainUntilAnAnswerIsUsable) {
  RootTree t;
  ScopedCwd cwd(t.dir.path());
  CapturedConsole out;
  // Empty answers are asked again silently; unusable ones show why.
  ScriptedPrompt prompt = ScriptedPrompt::lines({"", "", "missing", "notes.txt", "z_Dups_TBD", "' photos '"});
  // Two empty answers, three unusable ones and the quoted "photos" make six questions and three
  // error lines. The last answer passes through the same clean-up as a command line folder, so its
  // quotes and blanks are gone before it is resolved.
  EXPECT_EQ(obtain_root(std::nullopt, prompt.fn()), t.dir / "photos");
  EXPECT_EQ(prompt.asked(), 6);
  const auto lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), 3u) << out.text();
  EXPECT_THAT(lines[0], testing::EndsWith(" Path does not exist: " + t.p("missing")));
  EXPECT_THAT(lines[1], testing::EndsWith(" Path is not a directory: " + t.p("notes.txt")));
  EXPECT_THAT(lines[2], HasSubstr("(\"z_Dups_TBD\")"));
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("Error:"));
}

TEST(ObtainRoot, AnAnswerOfOnlyQuotesMeansTheCurrentFolder) {
  RootTree t;
  ScopedCwd cwd(t.dir / "photos");
  // All three clean up to nothing, as an empty answer does, yet they are accepted at the first
  // question. The decision to ask again must therefore look at what was typed before the quotes
  // are removed.
  for (std::string answer : {"\"\"", "''", " ' ' "}) {
    CapturedConsole out;
    ScriptedPrompt prompt = ScriptedPrompt::lines({answer});
    EXPECT_EQ(obtain_root(std::nullopt, prompt.fn()), t.dir / "photos") << answer;
    EXPECT_EQ(prompt.asked(), 1);
    EXPECT_EQ(out.text(), "");
  }
}

TEST(ObtainRoot, EndOfInputOrInterruptAtThePromptEndsWithNoFolderGiven) {
  RootTree t;
  ScopedCwd cwd(t.dir.path());
  for (LineAnswer::Kind kind : {LineAnswer::Kind::end_of_input, LineAnswer::Kind::interrupted}) {
    CapturedConsole out;
    // The empty answer prints nothing and "missing" prints one error; the third answer then closes
    // the open prompt line and adds the final error, which makes three lines.
    ScriptedPrompt prompt({{LineAnswer::Kind::line, ""}, {LineAnswer::Kind::line, "missing"}, {kind, ""}});
    EXPECT_EQ(exit_status_of([&] { obtain_root(std::nullopt, prompt.fn()); }), 1);
    EXPECT_EQ(prompt.asked(), 3);
    const auto lines = lines_of(out.text());
    ASSERT_EQ(lines.size(), 3u) << out.text();
    EXPECT_THAT(lines[0], HasSubstr("Path does not exist: " + t.p("missing")));
    EXPECT_EQ(lines[1], "");  // the line left open by the prompt is ended
    EXPECT_THAT(lines[2], HasSubstr("Error:"));
    EXPECT_THAT(lines[2], testing::EndsWith(" No folder given."));
  }
}

// ------------------------------------------------------------- command line

namespace {

// Either args is set and status stays -1, or parse_args threw and status holds its exit code. A
// test can thus tell a normal return from an exit with status 0.
struct ParseOutcome {
  std::optional<ParsedArgs> args;  // no value when parse_args ended the process
  int status = -1;
  std::string out;
  std::string err;
};

ParseOutcome parse(const std::vector<std::string>& argv) {
  ParseOutcome r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    r.args = parse_args(argv);
  } catch (const ExitRequest& e) {
    r.status = e.status;
  }
  // Both captures are ended after the catch, so this happens on the normal and the exit path
  // alike. Google Test allows one capture of a stream at a time, and a capture left open would
  // break the next call.
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Brackets keep empty arguments and blanks visible in failure messages: "dir" followed by an empty
// argument shows as "[dir] [] ".
std::string show(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += "[" + a + "] ";
  return s;
}

}  // namespace

TEST(ParseArgs, ReadsOptionsAndTheFolderInAnyOrder) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> root;
    bool no_phash;
    std::int64_t min_size;
    bool rescan;
  };
  // The arguments come without the program name. K and MiB count in powers of 1024, MB in powers
  // of 1000: 100K is 100 * 1024 = 102400, 1.5MiB is 1.5 * 1048576 = 1572864, 2MB is 2000000. The
  // largest signed 64-bit value is still accepted, a repeated option takes its last value, and
  // after "--" even "--rescan" is a folder.
  const Case cases[] = {
      {{}, std::nullopt, false, 0, false},
      {{"dir"}, "dir", false, 0, false},
      {{"--no-phash", "--rescan", "--min-size", "100", "dir"}, "dir", true, 100, true},
      {{"dir", "--rescan", "--min-size", "7"}, "dir", false, 7, true},
      {{"--min-size", "100K", "dir"}, "dir", false, 102400, false},
      {{"--min-size=1.5MiB"}, std::nullopt, false, 1572864, false},
      {{"--min-size", "2MB"}, std::nullopt, false, 2000000, false},
      {{"--min-size", "+12"}, std::nullopt, false, 12, false},
      {{"--min-size", "010"}, std::nullopt, false, 10, false},  // decimal, not octal
      {{"--min-size", "9223372036854775807"}, std::nullopt, false, MAX, false},
      {{"--min-size", "1", "--min-size", "2"}, std::nullopt, false, 2, false},
      {{""}, "", false, 0, false},
      {{"--", "--rescan"}, "--rescan", false, 0, false},
      {{"-5"}, "-5", false, 0, false},  // a folder may look like a negative number
      {{"with space/and\nnewline"}, "with space/and\nnewline", false, 0, false},
      {{"\xff\xfe"}, "\xff\xfe", false, 0, false},
  };
  for (const Case& c : cases) {
    ParseOutcome r = parse(c.argv);
    ASSERT_TRUE(r.args.has_value()) << show(c.argv) << " ended with " << r.status << ": " << r.err;
    EXPECT_EQ(r.args->root, c.root) << show(c.argv);
    EXPECT_EQ(r.args->no_phash, c.no_phash) << show(c.argv);
    EXPECT_EQ(r.args->min_size, c.min_size) << show(c.argv);
    EXPECT_EQ(r.args->rescan, c.rescan) << show(c.argv);
    EXPECT_EQ(r.out, "") << show(c.argv);
    EXPECT_EQ(r.err, "") << show(c.argv);
  }
}

TEST(ParseArgs, UsageErrorsPrintUsageAndErrorToStandardErrorWithStatus2) {
  // The near misses of the accepted forms: a fraction needs a unit, so "1.5" fails where "1.5MiB"
  // passes; 9223372036854775808 is one more than the largest size; "10Mi" is an incomplete unit.
  // "-x" is an unknown option, while "-5" alone was a folder above.
  const std::vector<std::vector<std::string>> cases = {
      {"--min-size", "x"},
      {"--min-size"},
      {"dir", "--min-size"},
      {"--min-size", "0x10"},
      {"--min-size", "1.5"},
      {"--min-size", " 5"},
      {"--min-size", "5 "},
      {"--min-size", "+"},
      {"--min-size", "--5"},
      {"--min-size", "9223372036854775808"},
      {"--min-size="},
      {"--min-size", "-5"},  // a size is never negative
      {"--min-size=-5"},
      {"--min-size", "-1K"},
      {"--min-size", "10 M"},
      {"--min-size", "10Mi"},
      {"a", "b"},
      {"--bogus"},
      {"-x"},
      {"--rescan=yes"},
      {"--no-phash=1"},
  };
  for (const auto& argv : cases) {
    ParseOutcome r = parse(argv);
    EXPECT_EQ(r.status, 2) << show(argv);
    EXPECT_EQ(r.out, "") << show(argv);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << show(argv) << r.err;
    EXPECT_EQ(lines[0], "Usage: tovrin [OPTIONS] [FOLDER]");
    EXPECT_THAT(lines[1], StartsWith("tovrin: error: ")) << show(argv);
  }
}

TEST(ParseArgs, VersionPrintsTheVersionTextAndEndsWithStatus0) {
  // The folder that does not exist shows that the version is printed without judging the folder.
  // The first entry spells out its type so that the list's type can be deduced; the others may
  // then be bare braces.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"--version"}, {"--version", "/no/such/folder"}, {"dir", "--version"}}) {
    ParseOutcome r = parse(argv);
    EXPECT_EQ(r.status, 0) << show(argv);
    EXPECT_EQ(r.out, "tovrin " + get_version() + "\n") << show(argv);
    EXPECT_EQ(r.err, "") << show(argv);
  }
}

TEST(ParseArgs, HelpListsTheOptionsInOrderOnStandardOutput) {
  for (const char* flag : {"-h", "--help"}) {
    ParseOutcome r = parse({flag, "--min-size", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("Find and manage duplicate files in a folder tree."));
    EXPECT_THAT(r.out, HasSubstr("Root folder to scan for duplicates. Asked for if omitted."));
    size_t at = 0;
    // Each search starts where the previous entry was found, so an entry that appears only earlier
    // in the text counts as missing. This checks the order as well as the presence.
    for (std::string_view entry : {"-h,--help", "--version", "--no-phash", "--min-size SIZE", "--rescan"}) {
      size_t found = r.out.find(entry, at);
      ASSERT_NE(found, std::string::npos) << entry << " missing or out of order in:\n" << r.out;
      at = found;
    }
    EXPECT_THAT(r.out, HasSubstr("Skip perceptual hash comparison for images (faster)."));
    EXPECT_THAT(r.out, HasSubstr("Ignore the hash cache and re-hash all files from scratch."));
  }
}

// Every option on a line of its own, its text beside it, within 80
// columns; what the parser would add after the name ("Excludes: --json",
// "Needs: --restore") is said in the options' texts instead.
TEST(ParseArgs, HelpHasOneLineForEachOptionWithinEightyColumns) {
  ParseOutcome r = parse({"--help"});
  const std::vector<std::string> lines = lines_of(r.out);
  std::size_t text_column = 0;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 80u) << line;  // the help is ASCII
    // Lines that are neither an option nor the folder argument, such as headings and examples, are
    // held to the width alone.
    if (line.rfind("  -", 0) != 0 && line.rfind("  FOLDER", 0) != 0) continue;
    // The name, then two blanks or more, then the text in the same column
    // as every other option's.
    const std::size_t gap = line.find("  ", 2);
    // The search starts at 2 to step over the indent. For "  --json  Text" the gap is found at 8
    // and the text at 10.
    ASSERT_NE(gap, std::string::npos) << "no text beside: " << line;
    const std::size_t text_at = line.find_first_not_of(' ', gap);
    ASSERT_NE(text_at, std::string::npos) << "no text beside: " << line;
    // Zero stands for "not yet known", which no real column can be, as the text comes after the
    // indent and the name. The first entry sets the column and later ones must match it.
    if (text_column == 0) text_column = text_at;
    EXPECT_EQ(text_at, text_column) << line;
  }
  for (const char* name : {"FOLDER", "-h,--help", "--min-size SIZE", "--restore", "--only PATTERN", "--json"})
    EXPECT_THAT(r.out, HasSubstr("\n  " + std::string(name) + "  ")) << name << " not at the start of its line";
  for (const char* note : {"Excludes:", "Needs:", "TEXT", "REQUIRED"}) EXPECT_THAT(r.out, Not(HasSubstr(note)));
  for (const char* folded : {"not with --list or --json", "With --restore:", "not with --list"})
    EXPECT_THAT(r.out, HasSubstr(folded));
}

TEST(ParseArgs, HelpEndsWithTheSizeUnitsTheAnswersAndTwoExamples) {
  ParseOutcome r = parse({"--help"});
  // Starting from the first mention of --json keeps earlier text from satisfying the search. The
  // blanks around N, L and Q in the list below keep a letter within a word from counting.
  size_t at = r.out.find("--json");
  ASSERT_NE(at, std::string::npos);
  for (std::string_view part : {"powers of 1024", "powers of 1000", "At each group", "  N ", "  L ", "  Q ",
                                "Examples:", "tovrin --min-size 100K ~/Pictures", "tovrin --restore ~/Pictures"}) {
    size_t found = r.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " missing or out of order in:\n" << r.out;
    at = found;
  }
}

// ------------------------------------------------------------ run texts

TEST(RunTexts, HashingPercentTruncatesAfterDividing) {
  // The quotient is taken first, then multiplied by 100 and cut: 29/100 as a double is slightly
  // below 0.29, so the product is just under 29 and shows as 28%. Multiplying first in integers
  // would give 29 and fail this row. With nothing to hash the text says 100%, so a total of zero
  // must not be divided by.
  struct Row {
    long long current, total;
    const char* text;
  } rows[] = {
      {1, 3, "Hashing files: 1/3 (33%)"},       {2, 3, "Hashing files: 2/3 (66%)"},
      {29, 100, "Hashing files: 29/100 (28%)"}, {100, 100, "Hashing files: 100/100 (100%)"},
      {0, 0, "Hashing files: 0/0 (100%)"},      {0, 7, "Hashing files: 0/7 (0%)"},
  };
  for (const Row& r : rows) EXPECT_EQ(hash_progress_text(r.current, r.total), r.text);
}

// Zero groups leave the count out altogether, and one group needs the singular noun.
TEST(RunTexts, AnalyzingTextCountsGroupsWithTheRightNoun) {
  EXPECT_EQ(analyzing_text(0), "Analyzing ...");
  EXPECT_EQ(analyzing_text(1), "Analyzing ... (1 group found so far)");
  EXPECT_EQ(analyzing_text(2), "Analyzing ... (2 groups found so far)");
}
