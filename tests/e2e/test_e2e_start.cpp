// The program's start, run as a user runs it: the command line, the
// version text and the choice of the folder to scan.
#include "e2e/e2e_runner.h"
#include "support/test_support.h"
#include "util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The version text shipped beside the built program.
std::string shipped_version() { return text::trim(testsupport::read_file(tovrin_bin().parent_path() / "VERSION")); }

// Read from the VERSION file beside the program under test, so the expected texts follow a version
// change without an edit here.
std::string banner() { return "tovrin " + shipped_version() + "\n"; }

// Overwrites o.args, so a caller sets everything else in o and passes the arguments apart. The
// prompt tests call run(o) directly instead, since without arguments the program asks for the
// folder.
RunResult tovrin(std::vector<std::string> args, RunOptions o = {}) {
  o.args = std::move(args);
  return run(o);
}

// A tree with a folder of each kind the root test knows.
struct StartTree {
  TempDir dir;
  StartTree() {
    fs::create_directories(dir / "photos");
    fs::create_directories(dir / "home/pics");
    write_file(dir / "notes.txt", "x");
    fs::create_directory(dir / ".vessik_dups_tbd");
    // The two names differ only in case, and the tests expect opposite results: z_Dups_TBD is
    // refused as a quarantine folder, Z_DUPS_TBD is scanned like any other. The tree therefore
    // needs a file system that tells case apart.
    fs::create_directory(dir / "z_Dups_TBD");
    fs::create_directory(dir / "Z_DUPS_TBD");
    fs::create_directory_symlink(dir / "photos", dir / "to_photos");
  }
  // The absolute path, as messages show it: p("missing") is what a run started in the tree prints
  // for the argument "missing".
  std::string p(std::string_view rel) const { return (dir / rel).string(); }
  // The home folder is a subfolder of the current one, so "~/pics" and "pics" name different
  // places and a mix-up of the two shows in the result.
  RunOptions in_tree() const {
    RunOptions o;
    o.cwd = dir.path();
    o.home = dir / "home";
    return o;
  }
};

const std::string QUARANTINE_NEW =
    "Cannot scan a quarantine folder (\".vessik_dups_tbd\") directly. Please scan its parent instead.";
const std::string QUARANTINE_LEGACY =
    "Cannot scan a quarantine folder (\"z_Dups_TBD\") directly. Please scan its parent instead.";

}  // namespace

// ------------------------------------------------------------------ version

TEST(E2eVersion, VersionOptionPrintsTheShippedVersion) {
  // With an empty version the exact comparisons below would still match "tovrin " and a line end,
  // and prove nothing.
  ASSERT_FALSE(shipped_version().empty());
  // The option wins over a folder argument on either side of it: /no/such does not exist, yet no
  // error appears and the status is 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--version", "/no/such"}, {"/no/such", "--version"}}) {
    RunResult r = tovrin(args);
    EXPECT_EQ(r.out, "tovrin " + shipped_version() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(E2eVersion, VersionTextComesFromTheFileShippedWithTheProgram) {
  struct Case {
    const char* layout;
    std::string expected;
  };
  // Each layout puts a VERSION file, or none, around a copied program. "missing" writes nothing at
  // all, so the program has to fall back on "unknown" and still end with status 0.
  const Case cases[] = {
      {"beside", "9.8.7-test"},
      {"installed", "2.0"},
      {"missing", "unknown"},
      {"folder", "unknown"},  // exists but cannot be read as text
  };
  for (const Case& c : cases) {
    TempDir t;
    fs::create_directory(t / "bin");
    const fs::path program = t / "bin/tovrin";
    // A copy alone in its own bin folder finds no VERSION beside it until the layout writes one;
    // the built program would find the shipped file.
    fs::copy_file(tovrin_bin(), program);
    // As a std::string, == compares the text; on the const char* it would compare addresses.
    const std::string layout = c.layout;
    // The spaces and blank line around the text must not be shown: the expected output is exactly
    // "tovrin 9.8.7-test" and one line end.
    if (layout == "beside") write_file(t / "bin/VERSION", "  9.8.7-test \n\n");
    if (layout == "installed") write_file(t / "share/tovrin/VERSION", "2.0\n");
    if (layout == "folder") fs::create_directory(t / "bin/VERSION");

    RunOptions o;
    o.program = program;
    RunResult version = tovrin({"--version"}, o);
    EXPECT_EQ(version.out, "tovrin " + c.expected + "\n") << layout;
    EXPECT_EQ(version.exit_code, 0) << layout;

    // The banner shows the same text.
    RunResult start = tovrin({"/no/such"}, o);
    EXPECT_THAT(start.out, StartsWith("tovrin " + c.expected + "\n")) << layout;
    EXPECT_EQ(start.exit_code, 1) << layout;
  }
}

// ------------------------------------------------------------- command line

TEST(E2eCommandLine, UsageErrorsGoToStandardErrorWithStatus2) {
  // Covers a value that is no number, one left out, hexadecimal, a negative one, a second folder,
  // and an unknown option alone or after a valid folder. Every case needs at least one argument,
  // because args[0] labels the failures.
  const std::vector<std::vector<std::string>> cases = {
      {"--min-size", "x"}, {"--min-size"}, {"--min-size", "0x10"}, {"--min-size", "-5"},
      {"a", "b"},          {"--bogus"},    {"/tmp", "--nope"},
  };
  for (const auto& args : cases) {
    RunResult r = tovrin(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];  // not even the banner
    EXPECT_THAT(r.err, StartsWith("Usage: tovrin [OPTIONS] [FOLDER]\ntovrin: error: ")) << args[0];
  }
}

TEST(E2eCommandLine, HelpGoesToStandardOutputWithStatus0) {
  RunResult r = tovrin({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Find and manage duplicate files in a folder tree."));
  EXPECT_THAT(r.out, HasSubstr("Usage: tovrin [OPTIONS] [FOLDER]"));
  EXPECT_THAT(r.out, Not(HasSubstr(banner())));
}

TEST(E2eCommandLine, OptionsMayStandBeforeOrAfterTheFolder) {
  StartTree t;
  // Both ways to give a value are tried, "--min-size 1K" and "--min-size=10". In the first, 1K
  // must be taken as the option's value: counted as a folder, it would make two with photos, which
  // is a usage error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-phash", "--min-size", "1K", "--rescan", "photos"},
        {"photos", "--min-size=10", "--rescan", "--no-phash"}}) {
    RunResult r = tovrin(args, t.in_tree());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith(banner()));
    EXPECT_THAT(r.out, Not(HasSubstr("Error")));
  }
}

// -------------------------------------------------------------------- root

TEST(E2eRoot, AnUnusableFolderArgumentEndsWithStatus1AndNoPrompt) {
  StartTree t;
  struct Case {
    std::string arg;
    std::string message;
  };
  // Relative arguments are expected joined to the current folder and "~" replaced by the home
  // folder. The trailing slash of "z_Dups_TBD/" must not hide the quarantine name.
  const Case cases[] = {
      {"/no/such", "Path does not exist: /no/such"},
      {"missing", "Path does not exist: " + t.p("missing")},  // shown joined to the current folder
      {"~/missing", "Path does not exist: " + t.p("home/missing")},
      {"notes.txt", "Path is not a directory: " + t.p("notes.txt")},
      {t.p("notes.txt"), "Path is not a directory: " + t.p("notes.txt")},
      {".vessik_dups_tbd", QUARANTINE_NEW},
      {"z_Dups_TBD/", QUARANTINE_LEGACY},
  };
  for (const Case& c : cases) {
    RunOptions o = t.in_tree();
    o.stdin_mode = StdinMode::bytes;
    o.input = "photos\n";  // would be a usable answer, were anything asked
    RunResult r = tovrin({c.arg}, o);
    EXPECT_EQ(r.exit_code, 1) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
    EXPECT_THAT(r.out, StartsWith(banner())) << c.arg;
    EXPECT_THAT(r.out, HasSubstr(c.message)) << c.arg;
    EXPECT_THAT(r.out, HasSubstr("Error:")) << c.arg;
    EXPECT_THAT(r.out, Not(HasSubstr("Folder to scan"))) << c.arg;
  }
}

TEST(E2eRoot, AUsableFolderArgumentIsAccepted) {
  StartTree t;
  // The space after \xff is needed: a hex escape takes in every hex digit that follows, and the b
  // of "byte" is one.
  const std::string odd_name = "bad\xff byte\nnew line";
  fs::create_directory(t.dir / odd_name);
  // Accepted forms: a relative name, a link to a folder, quotes around the name, the home folder
  // and a folder under it, a trailing slash, and a name with an invalid UTF-8 byte and a line end.
  for (const std::string& arg :
       {std::string("photos"), std::string("to_photos"), std::string("Z_DUPS_TBD"), std::string("'photos'"),
        std::string("~/pics"), std::string("~"), t.p("photos") + "/", odd_name}) {
    RunResult r = tovrin({arg}, t.in_tree());
    EXPECT_EQ(r.exit_code, 0) << arg << "\n" << r.out;
    EXPECT_EQ(r.err, "") << arg;
    EXPECT_THAT(r.out, Not(HasSubstr("Error"))) << arg;
  }
}

TEST(E2eRoot, PathBytesReachTheMessageWhole) {
  StartTree t;
  // Invalid UTF-8 and a line end in a missing folder name: still a path.
  RunResult r = tovrin({"gone\xff\xfe here\nnext"}, t.in_tree());
  EXPECT_EQ(r.exit_code, 1);
  // Compared only up to the first odd byte, with the rest looked for piece by piece, so the test
  // does not fix how those bytes are shown, only that nothing after them is cut off.
  EXPECT_THAT(r.out, HasSubstr("Path does not exist: " + t.p("gone")));
  EXPECT_THAT(r.out, HasSubstr("here"));
  EXPECT_THAT(r.out, HasSubstr("next"));
}

// ------------------------------------------------- exact console text (pipes)

// The whole output, byte for byte, with standard output not a terminal:
// no styling codes, "Error:" in front of each error.
TEST(E2eConsoleText, ExactOutputWhenNotATerminal) {
  StartTree t;
  // Holds a real colour code and a line end. The expected text passes the path through
  // text::escape_controls, so a name printed raw would fail both the comparison and the check for
  // escape codes.
  const std::string escaped_name = "gone\x1b[31mred\nline";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    StdinMode stdin_mode;
    bool to_file;
    std::string expected;
    int exit_code;
  };
  const Case cases[] = {
      {"missing folder",
       {"/no/such"},
       StdinMode::dev_null,
       false,
       banner() + "Error: Path does not exist: /no/such\n",
       1},
      {"missing folder, output to a file",
       {"/no/such"},
       StdinMode::dev_null,
       true,
       banner() + "Error: Path does not exist: /no/such\n",
       1},
      {"plain file",
       {"notes.txt"},
       StdinMode::dev_null,
       false,
       banner() + "Error: Path is not a directory: " + t.p("notes.txt") + "\n",
       1},
      {"quarantine folder",
       {".vessik_dups_tbd"},
       StdinMode::dev_null,
       false,
       banner() + "Error: " + QUARANTINE_NEW + "\n",
       1},
      {"control characters in the path",
       {escaped_name},
       StdinMode::dev_null,
       false,
       banner() + "Error: Path does not exist: " + text::escape_controls(t.p(escaped_name)) + "\n",
       1},
      {"no input at the prompt",
       {},
       StdinMode::dev_null,
       false,
       banner() + "Folder to scan: \nError: No folder given.\n",
       1},
      {"no input at the prompt, output to a file",
       {},
       StdinMode::dev_null,
       true,
       banner() + "Folder to scan: \nError: No folder given.\n",
       1},
      {"closed input at the prompt",
       {},
       StdinMode::closed,
       false,
       banner() + "Folder to scan: \nError: No folder given.\n",
       1},
  };
  for (const Case& c : cases) {
    RunOptions o = t.in_tree();
    o.stdin_mode = c.stdin_mode;
    // A folder of its own keeps the output file out of the tree that the run works in.
    TempDir out_dir;
    if (c.to_file) o.stdout_file = out_dir / "out.txt";
    RunResult r = tovrin(c.args, o);
    EXPECT_EQ(r.out, c.expected) << c.what;
    EXPECT_FALSE(has_escape_codes(r.out)) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
  }
}

// ------------------------------------------------------- the folder prompt

TEST(E2ePrompt, AsksAgainUntilAnAnswerIsUsable) {
  StartTree t;
  RunOptions o = t.in_tree();
  o.stdin_mode = StdinMode::bytes;
  // Four answers, four prompts: an empty line, a line of spaces, a missing folder, and a quoted
  // name. The spaces inside the quotes are dropped too, so ' photos ' names photos.
  o.input = "\n   \n/no/such\n' photos '\n";
  RunResult r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(count_of(r.out, "Folder to scan: "), 4u) << r.out;
  // Empty answers are asked again silently; only the missing folder errs.
  EXPECT_EQ(count_of(r.out, "Error:"), 1u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Error: Path does not exist: /no/such\n"));
}

TEST(E2ePrompt, AnswersNameFoldersLikeArguments) {
  StartTree t;
  struct Case {
    std::string input;
    int exit_code;
    std::string shown;
  };
  // Two quotes with nothing between them count as an answer and name the current folder, whereas a
  // bare empty line is only asked again.
  const Case cases[] = {
      {"\"\"\n", 0, ""},    // the current folder
      {"~/pics\n", 0, ""},  // under the home folder
      {"\"to_photos\"\n", 0, ""},
      {"~/gone\n", 1, "Error: Path does not exist: " + t.p("home/gone")},
      {"z_Dups_TBD\n", 1, "Error: " + QUARANTINE_LEGACY},
  };
  for (const Case& c : cases) {
    RunOptions o = t.in_tree();
    o.stdin_mode = StdinMode::bytes;
    o.input = c.input;
    RunResult r = run(o);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.input << r.out;
    // A usable answer leads on to a scan, whose output is not fixed here, so only its start is
    // compared. The unusable one is compared whole; piped input is not echoed, so the error stands
    // on the same line as the prompt.
    if (c.exit_code == 0) {
      EXPECT_THAT(r.out, StartsWith(banner() + "Folder to scan: ")) << c.input;
      EXPECT_EQ(count_of(r.out, "Folder to scan: "), 1u) << c.input;
      EXPECT_THAT(r.out, Not(HasSubstr("Error"))) << c.input;
    } else {
      // The unusable answer, then a new prompt that meets end of input.
      EXPECT_EQ(r.out, banner() + "Folder to scan: " + c.shown + "\nFolder to scan: \nError: No folder given.\n")
          << c.input;
    }
  }
}

TEST(E2ePrompt, TerminalAnswersTypedLineByLine) {
  StartTree t;
  PtyOptions p;
  p.run = t.in_tree();
  // Each step pairs a text to wait for with the answer to send. A terminal echoes what is typed,
  // so the answer and its line end appear in the output, unlike with a pipe.
  p.run.script = {{"Folder to scan: ", "\n"}, {"Folder to scan: ", "/no/such\n"}, {"Folder to scan: ", "'photos'\n"}};
  RunResult r = run_pty(p);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string shown = plain_text(r.out);
  EXPECT_THAT(shown, HasSubstr("Folder to scan: /no/such\nError: Path does not exist: /no/such\n"));
  EXPECT_EQ(count_of(shown, "Folder to scan: "), 3u) << shown;
}

TEST(E2ePrompt, EndOfInputOrInterruptAtATerminalPromptEndsWithNoFolderGiven) {
  StartTree t;
  struct Case {
    const char* what;
    std::string send;
    int signal;
  };
  // Ctrl-D and Ctrl-C are typed as characters; the last case types nothing and sends the signal
  // itself.
  const Case cases[] = {
      {"Ctrl-D", CTRL_D, 0},
      {"Ctrl-C", CTRL_C, 0},
      {"SIGINT", "", SIGINT},
  };
  for (const Case& c : cases) {
    PtyOptions p;
    p.run = t.in_tree();
    p.run.script = {{"Folder to scan: ", c.send, c.signal}};
    RunResult r = run_pty(p);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out;
    // The program must end by its own exit, not be killed by SIGINT.
    EXPECT_EQ(r.term_signal, 0) << c.what;
    // Only the end is compared, because a terminal may echo a typed Ctrl-C as ^C after the prompt.
    EXPECT_THAT(plain_text(r.out), testing::EndsWith("\nError: No folder given.\n")) << c.what;
  }
}

// ------------------------------------------------------------ terminal styles

TEST(E2eTerminal, ErrorLabelIsBoldRedAndTheMessagePlain) {
  PtyOptions p;
  p.run.args = {"/no/such"};
  RunResult r = run_pty(p);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(plain_text(r.out), banner() + "Error: Path does not exist: /no/such\n");
  // Searched in the raw output, codes included, because style_at works on positions in that same
  // text.
  const size_t label = r.out.find("Error:");
  ASSERT_NE(label, std::string::npos) << r.out;
  const TextStyle at_label = style_at(r.out, label);
  EXPECT_TRUE(at_label.bold) << r.out;
  EXPECT_EQ(at_label.foreground, RED) << r.out;
  // The bold red must be switched off between the label and the message, or it would run on into
  // the path.
  EXPECT_TRUE(style_at(r.out, r.out.find("Path does not exist")).is_default()) << r.out;
  EXPECT_TRUE(style_at(r.out, 0).is_default());
}

// ------------------------------------------------------------ the last resort

TEST(E2eFailure, AFailureEscapingTheRunIsShownAsAnErrorWithStatus1) {
  // The current folder is gone, so the empty argument cannot name it.
  TempDir t;
  RunOptions o;
  o.program = "/bin/sh";
  o.cwd = t.path();
  // The shell removes the folder it stands in, then exec puts the program in its place, so the
  // status and signal seen are the program's own. The argument after the script becomes $0, here
  // the program's path. The '' passes one empty argument; without it the program would prompt
  // instead.
  o.args = {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" ''", tovrin_bin().string()};
  RunResult r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err, "");
  const size_t banner_end = r.out.find('\n');
  // Without a line end, banner_end + 1 would wrap round to 0 and the whole output would pass as
  // the text after the banner.
  ASSERT_NE(banner_end, std::string::npos) << r.out;
  const std::string rest = r.out.substr(banner_end + 1);
  EXPECT_THAT(rest, HasSubstr("Error:"));
  EXPECT_THAT(rest, HasSubstr("current path"));
}
