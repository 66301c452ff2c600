// The runner itself, checked on the system shell so that later tests can
// trust what it reports about the program.
#include "e2e/e2e_runner.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using namespace e2e;
using testing::HasSubstr;

namespace {

RunOptions shell(const std::string& script) {
  RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// A trailing newline adds no empty last entry, so "a\nb\n" gives two lines, while blank lines in
// the middle are kept.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

PtyOptions shell_pty(const std::string& script) {
  PtyOptions p;
  p.run = shell(script);
  return p;
}

}  // namespace

TEST(E2eRunner, PipesCarryInputOutputErrorsAndStatus) {
  // `cat` returns only at end of input, so reaching `exit 7` also shows that the pipe is closed
  // once the input is written.
  RunOptions o = shell("cat; echo oops >&2; exit 7");
  o.stdin_mode = StdinMode::bytes;
  // The length is explicit because a plain C string would stop at the zero byte: 5 for "line\n", 1
  // for \xff, 1 for \0 and 5 for "bytes" make 12.
  o.input = std::string("line\n\xff\0bytes", 12);
  RunResult r = run(o);
  EXPECT_EQ(r.out, o.input);
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(E2eRunner, StandardInputCanBeEmptyOrMissing) {
  RunOptions dev_null = shell("cat; echo \"status $?\"");
  EXPECT_EQ(run(dev_null).out, "status 0\n");

  // With no descriptor 0 the read itself fails.
  RunOptions closed = shell("cat 2>/dev/null; echo \"status $?\"");
  closed.stdin_mode = StdinMode::closed;
  EXPECT_EQ(run(closed).out, "status 1\n");
}

TEST(E2eRunner, SetsWorkingFolderHomeAndEnvironment) {
  testsupport::TempDir work;
  // Inherited, then taken away for the child.
  setenv("TOVRIN_RUNNER_PROBE", "inherited", 1);
  // `${NAME-word}` without a colon falls back only when the variable is unset, so "removed" proves
  // it is gone and not merely empty.
  RunOptions o = shell("pwd; echo \"$HOME\"; echo \"${EXTRA-unset} ${TOVRIN_RUNNER_PROBE-removed}\"");
  o.cwd = work.path();
  o.env = {{"EXTRA", "given"}, {"TOVRIN_RUNNER_PROBE", std::nullopt}};
  const auto lines = lines_of(run(o).out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], work.path().string());
  // A fresh home for the run, gone once the run is over.
  EXPECT_THAT(lines[1], HasSubstr("tovrin-test-"));
  EXPECT_FALSE(std::filesystem::exists(lines[1]));
  EXPECT_EQ(lines[2], "given removed");

  o.home = work.path();
  EXPECT_EQ(lines_of(run(o).out).at(1), work.path().string());
}

TEST(E2eRunner, WritesStandardOutputToAFileWhenAsked) {
  testsupport::TempDir dir;
  RunOptions o = shell("if [ -t 1 ]; then echo tty; else echo plain; fi");
  o.stdout_file = dir / "out.txt";
  // The output is still expected in `out`, even though the child wrote it to a file.
  EXPECT_EQ(run(o).out, "plain\n");
  EXPECT_EQ(testsupport::read_file(dir / "out.txt"), "plain\n");
}

TEST(E2eRunner, ScriptAnswersPromptsAndDeliversSignals) {
  RunOptions o = shell(
      "printf 'name? '; read a; printf 'again? '; read b; echo \"got $a,$b\"; "
      "trap 'echo interrupted; exit 5' INT; echo ready; while :; do sleep 0.05; done");
  o.stdin_mode = StdinMode::bytes;
  // The last step types nothing and sends only the signal. The shell prints "ready" after setting
  // its trap, so SIGINT cannot arrive before the handler exists. The short sleeps matter too, as a
  // shell runs a trap only once its foreground command has ended.
  o.script = {{"name? ", "one\n"}, {"again? ", "two\n"}, {"ready", "", SIGINT}};
  RunResult r = run(o);
  EXPECT_EQ(r.out, "name? again? got one,two\nready\ninterrupted\n");
  EXPECT_EQ(r.exit_code, 5);
}

// Answers go in one per prompt, after it shows: the terminal's echo of
// each stands right after its prompt, and a spare answer is never typed.
TEST(E2eRunner, AnswersAreTypedOnePerPromptAsEachAppears) {
  PtyOptions p = shell_pty("for i in 1 2 3; do sleep 0.1; printf 'Pick? '; read a; echo \"[$a]\"; done");
  p.run.answers = {"one", "two", "three", "spare"};
  p.run.answer_prompt = "Pick? ";
  RunResult r = run_pty(p);
  // A terminal turns each newline written to it into CR LF, so the carriage returns are dropped
  // before comparing.
  EXPECT_EQ(without_cr(r.out), "Pick? one\n[one]\nPick? two\n[two]\nPick? three\n[three]\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(E2eRunner, ReportsTheSignalThatEndedTheChild) {
  RunOptions o = shell("echo up; while :; do sleep 0.05; done");
  o.script = {{"up", "", SIGTERM}};
  RunResult r = run(o);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(E2eRunner, AChildThatOutlivesItsTimeLimitIsKilledAndFailsTheTest) {
  // Long enough for a loaded machine to start the shell and print, far
  // short of the child's own time.
  RunOptions o = shell("echo started; sleep 30");
  o.timeout = std::chrono::milliseconds(3000);
  RunResult r;
  // The macro catches the failure that `run` reports, so this test passes only if exactly one
  // non-fatal failure with that text occurs. `r` is declared outside to remain usable afterwards.
  EXPECT_NONFATAL_FAILURE(r = run(o), "did not end within 3000 ms");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(E2eRunner, AScriptStepWhoseTextNeverAppearsFailsTheTest) {
  RunOptions o = shell("echo done");
  o.stdin_mode = StdinMode::bytes;
  o.script = {{"a prompt that never comes", "x\n"}};
  EXPECT_NONFATAL_FAILURE(run(o), "never appeared");
}

TEST(E2eRunner, TerminalHasTheChosenSizeAndIsTheControllingTerminal) {
  PtyOptions p = shell_pty("stty size; [ -t 0 ] && [ -t 1 ] && echo both-tty; echo \"$TERM\"");
  p.cols = 100;
  p.rows = 30;
  RunResult r = run_pty(p);
  // `stty size` prints rows before columns, hence 30 and then 100.
  EXPECT_EQ(without_cr(r.out), "30 100\nboth-tty\nxterm-256color\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(E2eRunner, TerminalTakesTypedLinesEndOfInputAndCtrlC) {
  PtyOptions p = shell_pty(
      "printf 'Q1: '; read a; echo \"[$a]\"; printf 'Q2: '; read b || echo eof; "
      "trap 'echo got-int; exit 4' INT; echo waiting; while :; do sleep 0.05; done");
  p.echo = false;
  // Ctrl-D counts as end of input only on an empty line, which makes `read b` fail and print
  // "eof". Ctrl-C is a typed character here: the terminal itself turns it into SIGINT, so the step
  // names no signal.
  p.run.script = {{"Q1: ", "hello\n"}, {"Q2: ", CTRL_D}, {"waiting", CTRL_C}};
  RunResult r = run_pty(p);
  // With echo off, neither the typed text nor its newline shows, so "[hello]" follows its prompt
  // on the same line.
  EXPECT_EQ(without_cr(r.out), "Q1: [hello]\nQ2: eof\nwaiting\ngot-int\n");
  EXPECT_EQ(r.exit_code, 4);
}

TEST(E2eRunner, TerminalEchoesTypedTextByDefault) {
  PtyOptions p = shell_pty("printf 'Q: '; read a; echo \"<$a>\"");
  p.run.script = {{"Q: ", "typed\n"}};
  EXPECT_EQ(without_cr(run_pty(p).out), "Q: typed\n<typed>\n");
}

TEST(E2eRunner, StyleAtFollowsTheSgrSequences) {
  // Code 22 ends bold and dim together and 39 restores the default colour, so "e" is plain again.
  // "d" gets red as palette entry 1 and "f" as bright red 91; both must report RED.
  const std::string out = "a\x1b[1;31mB\x1b[0m c \x1b[2m\x1b[38;5;1md\x1b[22;39me \x1b[91mf";
  struct Case {
    char at;
    bool bold, dim;
    int fg;
  };
  const Case cases[] = {
      {'a', false, false, -1}, {'B', true, false, RED}, {'c', false, false, -1},
      {'d', false, true, RED}, {'e', false, false, -1}, {'f', false, false, RED},
  };
  for (const Case& c : cases) {
    // None of the letters looked up occurs inside an escape sequence, so `find` lands on the
    // printed one.
    TextStyle s = style_at(out, out.find(c.at));
    EXPECT_EQ(s.bold, c.bold) << c.at;
    EXPECT_EQ(s.dim, c.dim) << c.at;
    EXPECT_EQ(s.foreground, c.fg) << c.at;
  }
}
