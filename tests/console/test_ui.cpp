#include "console/console.h"
#include "console/group_prompt.h"
#include "console/line_input.h"
#include "console/messages.h"
#include "console/spinner.h"
#include "console/terminal.h"

#include "group/matcher.h"
#include "scan/scanner.h"
#include "support/pseudo_terminal.h"
#include "support/test_support.h"
#include "util/text.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::CapturedConsole;
// For readable failures.
void PrintTo(const GroupAction& a, std::ostream* os) {
  constexpr const char* KINDS[] = {"keep", "not_a_dup", "later", "quit"};
  *os << KINDS[static_cast<int>(a.kind)];
  if (a.kind == GroupAction::Kind::keep) *os << " #" << a.keeper;
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string ESC = "\x1b";
// Erase to the end of the line.
const std::string EL = ESC + "[K";
// What the spinner writes to erase its line on a terminal.
const std::string ERASE = "\r" + std::string(72, ' ') + "\r" + EL;

std::string rule_of(int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s += "\u2500";
  return s;
}

// Feeds the prompts from a pipe holding `input`; the write end stays open
// (so the reader blocks) until close_input().
class PipedInput {
 public:
  explicit PipedInput(const std::string& input = {}) {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    previous_ = set_input_fd(fds_[0]);
    feed(input);
  }
  ~PipedInput() {
    set_input_fd(previous_);
    close(fds_[0]);
    close_input();
  }
  void feed(const std::string& s) {
    if (!s.empty() && write(fds_[1], s.data(), s.size()) != static_cast<ssize_t>(s.size()))
      throw std::runtime_error("write");
  }
  void close_input() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  int previous_ = -1;
};

// Polls `condition` until it holds; the minute's bound only turns a hang
// into a failure, however loaded the machine.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Sets TZ for the lifetime of the object.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

FileInfo record(std::string rel_path, std::int64_t size, double mtime) {
  return FileInfo("/root/" + rel_path, rel_path, size, mtime, std::nullopt, std::nullopt, "name");
}

// Runs `body` in a child process whose standard output is `fd`.
void run_child_with_stdout(int fd, const std::function<void()>& body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fd, STDOUT_FILENO);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

// What the child reports about the console it gets on its standard output,
// followed by a few prints through that console.
void report_real_console() {
  auto real = std::make_unique<Console>();
  const std::string facts =
      "terminal=" + std::to_string(real->is_terminal()) + " width=" + std::to_string(real->width()) + "\n";
  set_console(std::move(real));
  console().write_raw(facts);
  show_error("[x]");
  console().rule();
}

std::string drain(int fd) {
  std::string out;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 500) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Markup rendering

struct MarkupCase {
  const char* name;
  bool styled;
  std::string tmpl;
  std::vector<std::string> values;
  std::string expected;  // without the line end
};

std::string render_one(const MarkupCase& c) {
  CapturedConsole cap(c.styled);
  switch (c.values.size()) {
    case 0:
      console().print(c.tmpl);
      break;
    case 1:
      console().print(c.tmpl, {c.values[0]});
      break;
    default:
      console().print(c.tmpl, {c.values[0], c.values[1]});
      break;
  }
  return cap.text();
}

TEST(UiMarkup, RendersTagsAndKeepsValuesLiteral) {
  const std::vector<MarkupCase> cases = {
      {"tags vanish", false, "[green]ok[/green] [bold red]E[/bold red]", {}, "ok E"},
      {"nested tags vanish", false, "[bold]a [dim]b[/dim] c[/bold]", {}, "a b c"},
      {"brackets that are no tag", false, "[1] [x] [bold [/red] [bold  red]", {}, "[1] [x] [bold [/red] [bold  red]"},
      {"number in brackets in a span", false, "  [bold][{}][/bold] p", {"3"}, "  [3] p"},
      {"value that looks like tags", false, "[green]{}[/green] tail", {"[/green][bold]x"}, "[/green][bold]x tail"},
      {"value holding braces", false, "{} and {}", {"{}", "b"}, "{} and b"},
      {"control characters in a value", false, "v={}", {"\x1b[31mred\r\n\tx\x7f"}, "v=\\x1b[31mred\\r\\n\\tx\\x7f"},
      {"C1 control and invalid byte", false, "{}", {"a\u0085b\xff"}, "a\\u0085b\\xff"},
      {"line end in the template stays", false, "\n[dim]x[/dim]", {}, "\nx"},
      {"bold red",
       true,
       "[bold red]Error:[/bold red] {}",
       {"[dim]m[/dim]"},
       ESC + "[1m" + ESC + "[31mError:" + ESC + "[0m [dim]m[/dim]"},
      {"each colour",
       true,
       "[yellow]y[/yellow][cyan]c[/cyan][magenta]m[/magenta][white]w[/white][dim]d[/dim]",
       {},
       ESC + "[33my" + ESC + "[0m" + ESC + "[36mc" + ESC + "[0m" + ESC + "[35mm" + ESC + "[0m" + ESC + "[37mw" + ESC +
           "[0m" + ESC + "[2md" + ESC + "[0m"},
      {"inner span carries the outer style",
       true,
       "[bold]a[red]b[/red]c[/bold]",
       {},
       ESC + "[1ma" + ESC + "[0m" + ESC + "[1m" + ESC + "[31mb" + ESC + "[0m" + ESC + "[1mc" + ESC + "[0m"},
      {"inner colour wins",
       true,
       "[red]a[green]b[/green]c[/red]",
       {},
       ESC + "[31ma" + ESC + "[0m" + ESC + "[32mb" + ESC + "[0m" + ESC + "[31mc" + ESC + "[0m"},
      {"value stays inside its span", true, "[green]{}[/green]!", {"[/green]x"}, ESC + "[32m[/green]x" + ESC + "[0m!"},
      {"escape in a value cannot end a span", true, "[red]{}[/red]", {"\x1b[0m"}, ESC + "[31m\\x1b[0m" + ESC + "[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_one(c), c.expected + "\n") << c.name;
}

TEST(UiMarkup, EndTextReplacesTheLineEnd) {
  CapturedConsole cap;
  console().print("a{}", {"1"}, "");
  console().print("[bold]b[/bold]", {}, " | ");
  console().newline();
  EXPECT_EQ(cap.text(), "a1b | \n");
}

TEST(UiMarkup, RulesSpanTheWidthAndCarryTheirStyle) {
  {
    CapturedConsole cap(false, 10);
    console().rule();
    EXPECT_EQ(cap.text(), rule_of(10) + "\n");
  }
  {
    CapturedConsole cap(true, 4);
    console().rule("dim");
    EXPECT_EQ(cap.text(), ESC + "[2m" + rule_of(4) + ESC + "[0m\n");
  }
}

TEST(UiMarkup, GridRowAlignsByColumnsNotBytes) {
  struct Case {
    const char* name;
    int width;
    std::string left, right, expected;
  };
  const std::vector<Case> cases = {
      // The em dash is 3 bytes but one column; the CJK signs are two columns each.
      {"em dash", 20, "a \u2014 b", "  G 1", "a \u2014 b" + std::string(10, ' ') + "  G 1\n"},
      {"wide characters", 12, "\u65e5\u672c", "r", "\u65e5\u672c" + std::string(7, ' ') + "r\n"},
      {"exact fit", 6, "abc", "def", "abcdef\n"},
      {"too wide: left on its own line", 10, "left-text-long", "right", "left-text-long\n     right\n"},
      {"right wider than the console", 3, "l", "right", "l\nright\n"},
      {"texts are escaped, never markup", 23, "[red]\x1b[2J", "\r[/dim]",
       "[red]\\x1b[2J" + std::string(3, ' ') + "\\r[/dim]\n"},
  };
  for (const auto& c : cases) {
    CapturedConsole cap(false, c.width);
    console().grid_row(c.left, "bold red", c.right, "dim");
    EXPECT_EQ(cap.text(), c.expected) << c.name;
  }
}

TEST(UiMarkup, RedirectedOutputHasNoStylingCodesAndWidth80) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  run_child_with_stdout(fds[1], report_real_console);
  close(fds[1]);
  EXPECT_EQ(drain(fds[0]), "terminal=0 width=80\nError: [x]\n" + rule_of(80) + "\n");
  close(fds[0]);
}

TEST(UiMarkup, TerminalOutputIsStyledAtTheTerminalWidth) {
  testsupport::PseudoTerminal tty({.raw = true, .cols = 37});
  run_child_with_stdout(tty.slave(), report_real_console);
  EXPECT_EQ(drain(tty.master()), "terminal=1 width=37\n" + ESC + "[1m" + ESC + "[31mError:" + ESC + "[0m [x]\n" + ESC +
                                     "[2m" + rule_of(37) + ESC + "[0m\n");
}

TEST(UiMarkup, NoColorOrADumbTerminalTurnsStylesOff) {
  struct Case {
    bool tty;
    const char *no_color, *term;
    bool styles, line_controls;
  } cases[] = {
      {true, nullptr, "xterm-256color", true, true},
      {true, nullptr, nullptr, true, true},
      {true, "1", "xterm", false, true},
      {true, "", "xterm", false, true},  // any value, even an empty one
      {true, nullptr, "dumb", false, false},
      {true, "1", "dumb", false, false},
      {false, nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    const ConsoleTraits t = console_traits(c.tty, c.no_color, c.term);
    const std::string what = std::string(c.tty ? "tty" : "file") +
                             " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)") +
                             " TERM=" + (c.term ? c.term : "(unset)");
    EXPECT_EQ(t.terminal, c.tty) << what;
    EXPECT_EQ(t.styles, c.styles) << what;
    EXPECT_EQ(t.line_controls, c.line_controls) << what;
  }

  // The real console reads the environment: a terminal with NO_COLOR set
  // gets the same text with no styling codes.
  testsupport::PseudoTerminal tty({.raw = true, .cols = 20});
  run_child_with_stdout(tty.slave(), [] {
    setenv("NO_COLOR", "", 1);
    report_real_console();
  });
  EXPECT_EQ(drain(tty.master()), "terminal=1 width=20\nError: [x]\n" + rule_of(20) + "\n");
}

// ---------------------------------------------------------------------------
// Message functions

TEST(UiMessages, ScanSummaryIsOneLine) {
  struct Case {
    long total, unreadable, zero_byte;
    std::string expected;
  };
  const std::string head = "\nScan complete. Found ";
  const std::string unreadable = "  2 unreadable moved to .vessik_dups_tbd/unreadable/";
  const std::string zero = "  3 zero-byte moved to .vessik_dups_tbd/zero_byte/";
  const std::vector<Case> cases = {
      {5, 0, 0, head + "5 scannable files.\n"},
      {1, 2, 3, head + "1 scannable files." + unreadable + zero + "\n"},
      {4, 2, 0, head + "4 scannable files." + unreadable + "\n"},
      {0, 0, 3, head + "0 scannable files." + zero + "\n"},
  };
  for (const auto& c : cases) {
    CapturedConsole cap;
    show_scan_summary(c.total, c.unreadable, c.zero_byte);
    EXPECT_EQ(cap.text(), c.expected) << c.total << "/" << c.unreadable << "/" << c.zero_byte;
  }
}

TEST(UiMessages, ScanSummaryStyles) {
  CapturedConsole cap(true);
  show_scan_summary(5, 2, 0);
  EXPECT_EQ(cap.text(), "\n" + ESC + "[1mScan complete." + ESC + "[0m Found " + ESC + "[32m5" + ESC +
                            "[0m scannable files.  " + ESC + "[33m2 unreadable" + ESC +
                            "[0m moved to .vessik_dups_tbd/unreadable/\n");
}

TEST(UiMessages, FinalSummaryAlignsItsColonsInColumn20) {
  CapturedConsole cap(false, 12);
  show_final_summary(/*processed=*/7, /*deferred=*/2, /*dismissed=*/1, /*moved=*/5);
  EXPECT_EQ(cap.text(), "\n" + rule_of(12) +
                            "\n"
                            "Session complete.\n"
                            "  Groups processed : 7\n"
                            "  Files moved      : 5\n"
                            "  Deferred         : 2\n"
                            "  Dismissed (N)    : 1\n" +
                            rule_of(12) + "\n\n");
}

TEST(UiMessages, AReviewEndedEarlyCountsTheGroupsNeverShown) {
  CapturedConsole cap(false, 12);
  show_final_summary(/*processed=*/1, /*deferred=*/0, /*dismissed=*/0, /*moved=*/1, /*not_reviewed=*/4);
  EXPECT_EQ(cap.text(), "\n" + rule_of(12) +
                            "\n"
                            "Session complete.\n"
                            "  Groups processed : 1\n"
                            "  Files moved      : 1\n"
                            "  Deferred         : 0\n"
                            "  Dismissed (N)    : 0\n"
                            "  Not reviewed     : 4\n" +
                            rule_of(12) + "\n\n");
}

TEST(UiMessages, PicturesTooLargeToCompareByLookGetOneDimLineInTheSummary) {
  {
    CapturedConsole cap(false, 12);
    show_final_summary(/*processed=*/1, /*deferred=*/0, /*dismissed=*/0, /*moved=*/1, /*not_reviewed=*/0,
                       /*pictures_over_bound=*/3);
    // Last in the summary, before its closing rule.
    EXPECT_TRUE(
        cap.text().ends_with("  Dismissed (N)    : 0\n"
                             "  3 pictures too large to compare by look (compared by content only)\n" +
                             rule_of(12) + "\n\n"))
        << cap.text();
  }
  CapturedConsole styled(true, 80);
  show_pictures_over_bound(1);
  EXPECT_EQ(styled.text(),
            "  " + ESC + "[2m1 picture too large to compare by look (compared by content only)" + ESC + "[0m\n");
  styled.clear();
  show_pictures_over_bound(0);
  EXPECT_EQ(styled.text(), "");
}

TEST(UiMessages, SkippedEarlierScanRootsAreNamedOnOneDimLine) {
  struct Case {
    std::vector<std::string> rel_paths;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"old"}, "  Skipped 1 folder scanned on its own before (an earlier scan root): old\n"},
      {{"a", "b/c", "d"}, "  Skipped 3 folders scanned on their own before (earlier scan roots): a, b/c, d\n"},
      {{"a", "b\nx", "c\\d", "e", "f"},
       "  Skipped 5 folders scanned on their own before (earlier scan roots): a, b\\nx, c\\\\d, ...\n"},
  };
  for (const auto& c : cases) {
    CapturedConsole cap;
    show_skipped_scan_roots(c.rel_paths);
    EXPECT_EQ(cap.text(), c.expected) << c.rel_paths.size();
  }
  CapturedConsole cap(true);
  show_skipped_scan_roots({"[old]"});
  EXPECT_EQ(cap.text(),
            "  " + ESC + "[2mSkipped 1 folder scanned on its own before (an earlier scan root): [old]" + ESC + "[0m\n");
}

TEST(UiMessages, FixedMessages) {
  struct Case {
    const char* name;
    std::function<void()> show;
    std::string plain, styled;
  };
  const std::vector<Case> cases = {
      {"banner", [] { show_banner("1.2 [beta]\x1b"); }, "tovrin 1.2 [beta]\\x1b\n", "tovrin 1.2 [beta]\\x1b\n"},
      {"no dups", show_no_dups, "No duplicate candidates found.\n",
       ESC + "[32mNo duplicate candidates found." + ESC + "[0m\n"},
      {"nothing to scan", show_nothing_to_scan, "No scannable files found.\n",
       ESC + "[33mNo scannable files found." + ESC + "[0m\n"},
      {"error", [] { show_error("open [/bold red] a\nb: No such file"); },
       "Error: open [/bold red] a\\nb: No such file\n",
       ESC + "[1m" + ESC + "[31mError:" + ESC + "[0m open [/bold red] a\\nb: No such file\n"},
  };
  for (const auto& c : cases) {
    for (bool styled : {false, true}) {
      CapturedConsole cap(styled);
      c.show();
      EXPECT_EQ(cap.text(), styled ? c.styled : c.plain) << c.name << (styled ? " styled" : " plain");
    }
  }
}

// ---------------------------------------------------------------------------
// Line input

std::string action_prompt(int n) {
  return "Keep which file? (1-" + std::to_string(n) + " to keep, N=not a dup, L=ask me later, Q=quit): ";
}
std::string refusal(const std::string& raw, int n) {
  return "  Invalid input \"" + raw + "\". Enter a number 1-" + std::to_string(n) + ", N, L, or Q.\n";
}

TEST(UiInput, FolderPromptReadsOneTrimmedLineAtATime) {
  CapturedConsole cap;
  PipedInput in("  /data/photos \t\n\nlast without line end");
  in.close_input();

  const LineAnswer first = prompt_folder_line();
  EXPECT_EQ(first.kind, LineAnswer::Kind::line);
  EXPECT_EQ(first.text, "/data/photos");
  const LineAnswer empty = prompt_folder_line();
  EXPECT_EQ(empty.kind, LineAnswer::Kind::line);
  EXPECT_EQ(empty.text, "");
  const LineAnswer last = prompt_folder_line();
  EXPECT_EQ(last.kind, LineAnswer::Kind::line);
  EXPECT_EQ(last.text, "last without line end");
  EXPECT_EQ(prompt_folder_line().kind, LineAnswer::Kind::end_of_input);
  EXPECT_EQ(cap.text(), "Folder to scan: Folder to scan: Folder to scan: Folder to scan: ");
}

TEST(UiInput, NothingIsReadPastTheLineEnd) {
  CapturedConsole cap;
  PipedInput in("first\nsecond\n");
  in.close_input();
  ASSERT_EQ(prompt_folder_line().text, "first");
  char buf[32];
  const ssize_t n = read(in.read_fd(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "second\n");
}

TEST(UiInput, AFolderAnswerLongerThan4KBIsRefusedAndAskedAgain) {
  CapturedConsole cap;
  PipedInput in(std::string(5000, 'x') + "\n/data\n");
  in.close_input();
  const LineAnswer answer = prompt_folder_line();
  EXPECT_EQ(answer.kind, LineAnswer::Kind::line);
  EXPECT_EQ(answer.text, "/data");
  EXPECT_EQ(cap.text(), "Folder to scan: Error: Answer longer than 4096 bytes, refused: \"" + std::string(60, 'x') +
                            "\"\nFolder to scan: ");
}

// A pseudo-terminal whose input side the prompts read; the test types
// into the other side.
class TerminalInput {
 public:
  TerminalInput() : previous_(set_input_fd(tty_.slave())) {}
  ~TerminalInput() { set_input_fd(previous_); }
  void type(const std::string& s) {
    if (write(tty_.master(), s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("type");
  }
  // True once a typed line is waiting to be read.
  bool line_waiting() const {
    pollfd p{tty_.slave(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  testsupport::PseudoTerminal tty_;
  int previous_ = -1;
};

// Whether the next answer is already there decides whether an answer's
// save may leave its flush to the next one: only with more lines in a pipe
// (or its end) is it so, never while the reader would wait, nor at a
// terminal, where typed-ahead answers are dropped.
TEST(UiInput, AnswersWaitOnlyInAPipeThatHoldsMore) {
  CapturedConsole cap;
  PipedInput in("1\n2\n");
  EXPECT_TRUE(answers_waiting());
  ASSERT_EQ(prompt_folder_line().text, "1");
  EXPECT_TRUE(answers_waiting());
  ASSERT_EQ(prompt_folder_line().text, "2");
  EXPECT_FALSE(answers_waiting()) << "an empty pipe whose writer is still there";
  in.close_input();
  EXPECT_TRUE(answers_waiting()) << "the end of the input is read at once";
  {
    TerminalInput tty;
    tty.type("3\n");
    ASSERT_TRUE(eventually([&] { return tty.line_waiting(); }));
    EXPECT_FALSE(answers_waiting()) << "a terminal's typed-ahead line";
  }
}

TEST(UiPrompt, AnAnswerTypedBeforeTheQuestionAtATerminalIsDropped) {
  CapturedConsole cap;
  TerminalInput tty;
  tty.type("1\n");
  ASSERT_TRUE(eventually([&] { return tty.line_waiting(); }));
  GroupAction result = GroupAction::quit();
  std::thread waiter([&] { result = prompt_action(2); });
  ASSERT_TRUE(eventually([&] { return console().captured() == action_prompt(2); }));
  tty.type("2\n");
  waiter.join();
  EXPECT_EQ(result, GroupAction::keep(1));
  EXPECT_EQ(cap.text(), action_prompt(2));
}

volatile std::sig_atomic_t g_test_handler_calls = 0;
void counting_handler(int) { g_test_handler_calls = g_test_handler_calls + 1; }

// counting_handler as the interrupt's handler while it lives, its count at
// zero; the handling before it back afterwards.
class CountingSigint {
 public:
  CountingSigint() {
    struct sigaction mine {};
    mine.sa_handler = counting_handler;
    sigemptyset(&mine.sa_mask);
    installed_ = sigaction(SIGINT, &mine, &old_) == 0;
    g_test_handler_calls = 0;
  }
  ~CountingSigint() {
    if (installed_) sigaction(SIGINT, &old_, nullptr);
  }
  CountingSigint(const CountingSigint&) = delete;
  CountingSigint& operator=(const CountingSigint&) = delete;
  bool installed() const { return installed_; }

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

// An interrupt while a thread waits at the prompt, sent either to that
// thread or to the whole process (then it lands on this thread).
TEST(UiInput, InterruptAtThePromptIsReportedAndTheOldHandlerRestored) {
  for (bool to_waiting_thread : {true, false}) {
    SCOPED_TRACE(to_waiting_thread ? "pthread_kill" : "kill");
    const CountingSigint counting;
    ASSERT_TRUE(counting.installed());

    CapturedConsole cap;
    PipedInput in;  // never fed: the reader waits
    LineAnswer answer{LineAnswer::Kind::line, "unset"};
    std::thread waiter([&] { answer = prompt_folder_line(); });
    ASSERT_TRUE(eventually([&] { return console().captured() == "Folder to scan: "; }));
    if (to_waiting_thread)
      pthread_kill(waiter.native_handle(), SIGINT);
    else
      kill(getpid(), SIGINT);
    waiter.join();

    EXPECT_EQ(answer.kind, LineAnswer::Kind::interrupted);
    EXPECT_EQ(answer.text, "");
    EXPECT_EQ(g_test_handler_calls, 0);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &counting_handler);
  }
}

// An interrupt that comes after the answer was read, before the prompt
// lets go of the key, reaches the old handler (outside the prompts it ends
// the run); one the prompt reported does not.
TEST(UiInput, AnInterruptNobodyAskedAboutIsPassedOnWhenThePromptEnds) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "reported" : "not asked about");
    const CountingSigint counting;
    ASSERT_TRUE(counting.installed());
    {
      const terminal::InterruptCatcher catcher;
      raise(SIGINT);  // blocked on this thread while caught: pending
      if (asked) {
        EXPECT_TRUE(catcher.interrupted());
      }
    }
    EXPECT_EQ(g_test_handler_calls, asked ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------
// Action prompt

TEST(UiPrompt, AcceptsExactlyTheValidAnswers) {
  struct Case {
    std::string typed;
    int num_files;
    std::optional<GroupAction> accepted;  // none: refused, quoting `shown`
    std::string shown = {};
  };
  const std::vector<Case> cases = {
      {"1", 2, GroupAction::keep(0)},
      {"2", 2, GroupAction::keep(1)},
      {" n ", 2, GroupAction::not_a_dup()},
      {"\t q  ", 2, GroupAction::quit()},
      {"L", 2, GroupAction::later()},
      {"l\r", 2, GroupAction::later()},
      {"12", 12, GroupAction::keep(11)},
      {" s ", 2, GroupAction::suggested()},
      {"A", 3, GroupAction::all_exact()},
      {"a", 2, GroupAction::all_exact()},
      {"0", 2, std::nullopt, "0"},
      {"3", 2, std::nullopt, "3"},
      {"13", 12, std::nullopt, "13"},
      {"01", 2, std::nullopt, "01"},
      {"+1", 2, std::nullopt, "+1"},
      {"-1", 2, std::nullopt, "-1"},
      {"1.0", 2, std::nullopt, "1.0"},
      {" yes ", 2, std::nullopt, "yes"},
      {"", 2, std::nullopt, ""},
      {"nl", 2, std::nullopt, "nl"},
      {"sa", 2, std::nullopt, "sa"},
      {"??", 2, std::nullopt, "??"},
      {"99999999999999999999", 2, std::nullopt, "99999999999999999999"},
      {"\uff11", 2, std::nullopt, "\uff11"},  // a fullwidth digit one is not "1"
      {"[/red]\x1b[2J", 2, std::nullopt, "[/red]\\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed: " + c.typed);
    CapturedConsole cap;
    PipedInput in(c.typed + "\nq\n");
    const GroupAction result = prompt_action(c.num_files);
    const std::string prompt = action_prompt(c.num_files);
    if (c.accepted) {
      EXPECT_EQ(result, *c.accepted);
      EXPECT_EQ(cap.text(), prompt);
    } else {
      EXPECT_EQ(result, GroupAction::quit());  // from the second answer
      EXPECT_EQ(cap.text(), prompt + refusal(c.shown, c.num_files) + prompt);
    }
  }
}

TEST(UiPrompt, AnAnswerLineLongerThan4KBIsRefusedShowingItsFirst60Characters) {
  const std::string wide = "\u00e9";  // two bytes, one character
  struct Case {
    std::string what, typed, shown;
  };
  const std::vector<Case> cases = {
      {"exactly 4096 bytes", std::string(4096, 'x'), std::string(4096, 'x')},
      {"4097 bytes", std::string(4097, 'x'), std::string(60, 'x')},
      {"a megabyte", std::string(1 << 20, '7'), std::string(60, '7')},
      {"cut by characters",
       [&] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += wide;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += wide;
         return s;
       }()},
      {"a digit leads a long line", "1" + std::string(5000, ' ') + "x", "1" + std::string(59, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedConsole cap;
    PipedInput in;
    // The writer may block on a full pipe until the prompt reads.
    std::thread writer([&] {
      in.feed(c.typed + "\nL\n");
      in.close_input();
    });
    const GroupAction result = prompt_action(2);
    writer.join();
    // The line after the long one still answers the next prompt.
    EXPECT_EQ(result, GroupAction::later());
    EXPECT_EQ(cap.text(), action_prompt(2) + refusal(text::trim(c.shown), 2) + action_prompt(2));
  }
}

TEST(UiPrompt, RefusalIsRedAndQuotesTheAnswerLiterally) {
  CapturedConsole cap(true);
  PipedInput in("[/red]x\n2\n");
  EXPECT_EQ(prompt_action(2), GroupAction::keep(1));
  EXPECT_EQ(cap.text(), action_prompt(2) + "  " + ESC +
                            "[31mInvalid input \"[/red]x\". Enter a number 1-2, N, L, or Q." + ESC + "[0m\n" +
                            action_prompt(2));
}

// "?" is no answer: the list of answers, one line each, then the question
// again, which the next line answers.
TEST(UiPrompt, AQuestionMarkListsEveryAnswerAndAsksAgain) {
  CapturedConsole cap;
  PipedInput in(" ? \nS\n");
  EXPECT_EQ(prompt_action(3), GroupAction::suggested());
  const std::string text = cap.text();
  ASSERT_EQ(text.rfind(action_prompt(3), 0), 0u) << text;
  ASSERT_TRUE(text.ends_with(action_prompt(3))) << text;
  const std::string listed = text.substr(action_prompt(3).size(), text.size() - 2 * action_prompt(3).size());
  EXPECT_EQ(listed.find("Invalid"), std::string::npos) << listed;
  std::vector<std::string> leads;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) leads.push_back(line.substr(0, line.find(' ', 2)));
  EXPECT_EQ(leads, (std::vector<std::string>{"  1-3", "  S", "  A", "  N", "  L", "  Q", "  ?"})) << listed;
}

TEST(UiPrompt, EndOfInputQuits) {
  CapturedConsole cap;
  PipedInput in("maybe\n");
  in.close_input();
  EXPECT_EQ(prompt_action(3), GroupAction::quit());
  EXPECT_EQ(cap.text(), action_prompt(3) + refusal("maybe", 3) + action_prompt(3) +
                            "\nInterrupted \u2014 saving state and exiting.\n");
}

TEST(UiPrompt, InterruptQuitsWithTheDimMessage) {
  CapturedConsole cap(true);
  PipedInput in;
  GroupAction result = GroupAction::keep(0);
  std::thread waiter([&] { result = prompt_action(2); });
  ASSERT_TRUE(eventually([&] { return console().captured() == action_prompt(2); }));
  pthread_kill(waiter.native_handle(), SIGINT);
  waiter.join();
  EXPECT_EQ(result, GroupAction::quit());
  EXPECT_EQ(cap.text(),
            action_prompt(2) + "\n" + ESC + "[2mInterrupted \u2014 saving state and exiting." + ESC + "[0m\n");
}

// ---------------------------------------------------------------------------
// Group display

TEST(UiGroupDisplay, ShowsHeaderAndNumberedFiles) {
  ZoneGuard utc("UTC");
  FileInfo a = record("photos/a [1].jpg", 1280, 86399.9);
  FileInfo b = record("b/[/dim]c.jpg", 3 * 1024 * 1024, 951782400.0);
  const DupGroup group{Tier::definite, GroupReason::sha256, {&a, &b}};

  CapturedConsole cap(false, 60);
  display_group(group, 3, 12);
  // 27 columns on the left (the em dash is one), 15 on the right.
  EXPECT_EQ(cap.text(), "\n" + rule_of(60) + "\nDEFINITE DUP \u2014 SHA256 match" + std::string(18, ' ') +
                            "  Group 3 of 12\n" + rule_of(60) +
                            "\n"
                            "  [1] photos/a [1].jpg   (1.2 KB, 1970-01-01)\n"
                            "  [2] b/[/dim]c.jpg   (3.0 MB, 2000-02-29)\n"
                            "\n");
}

TEST(UiGroupDisplay, StylesTheHeaderByTier) {
  struct Case {
    Tier tier;
    std::string label, codes;
  };
  const std::vector<Case> cases = {
      {Tier::definite, "DEFINITE DUP", ESC + "[1m" + ESC + "[31m"},
      {Tier::probable, "PROBABLE DUP", ESC + "[33m"},
      {Tier::possible, "POSSIBLE DUP", ESC + "[36m"},
      {Tier::suspicious, "SUSPICIOUS", ESC + "[35m"},
  };
  ZoneGuard utc("UTC");
  FileInfo a = record("a", 1, 0), b = record("b", 2, 0);
  for (const auto& c : cases) {
    const DupGroup group{c.tier, GroupReason::size_only, {&a, &b}};
    CapturedConsole cap(true, 60);
    display_group(group, 1, 2);
    const std::string reason = " \u2014 same file size";  // the dash is one column
    const std::string left = c.label + reason;
    const std::string right = "  Group 1 of 2";
    const std::string header = c.codes + left + ESC + "[0m" + std::string(60 - (left.size() - 2) - right.size(), ' ') +
                               ESC + "[2m" + right + ESC + "[0m\n";
    EXPECT_NE(cap.text().find("\n" + header), std::string::npos) << c.label << "\n" << cap.text();
    EXPECT_NE(cap.text().find("  " + ESC + "[1m[1]" + ESC + "[0m a   " + ESC + "[2m(1 B, 1970-01-01)" + ESC + "[0m\n"),
              std::string::npos)
        << cap.text();
  }
}

TEST(UiGroupDisplay, ControlCharactersInNamesCannotForgeOutput) {
  ZoneGuard utc("UTC");
  FileInfo a = record("evil\x1b[2J\rfake line\n  [9] x", 10, 0);
  FileInfo b = record("tab\there", 10, 0);
  const DupGroup group{Tier::suspicious, GroupReason::name_diff_hash, {&a, &b}};
  CapturedConsole cap(false, 70);
  display_group(group, 1, 1);
  EXPECT_EQ(cap.text().find('\x1b'), std::string::npos);
  EXPECT_EQ(cap.text().find('\r'), std::string::npos);
  EXPECT_NE(cap.text().find("\nSUSPICIOUS \u2014 same name, different content "), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("\n  [1] evil\\x1b[2J\\rfake line\\n  [9] x   (10 B, 1970-01-01)\n"), std::string::npos)
      << cap.text();
  EXPECT_NE(cap.text().find("\n  [2] tab\\there   (10 B, 1970-01-01)\n"), std::string::npos) << cap.text();
}

TEST(UiGroupDisplay, ResolutionLines) {
  FileInfo kept = record("keep/[a].jpg", 1, 0), m1 = record("x [/green].jpg", 1, 0), m2 = record("y\x1b.jpg", 1, 0);
  {
    CapturedConsole cap;
    show_group_resolved(kept, {&m1, &m2});
    EXPECT_EQ(cap.text(),
              "  Kept: keep/[a].jpg\n"
              "  Moved: x [/green].jpg\n"
              "  Moved: y\\x1b.jpg\n");
  }
  {
    CapturedConsole cap(true);
    show_group_resolved(kept, {&m1});
    EXPECT_EQ(cap.text(), "  " + ESC + "[32mKept:" + ESC + "[0m keep/[a].jpg\n  " + ESC + "[2mMoved:" + ESC +
                              "[0m x [/green].jpg\n");
  }
}

// Outside exact groups, a dim line says how many contents the members hold
// once every digest is known.
TEST(UiGroupDisplay, SaysWhetherTheContentsDiffer) {
  struct Case {
    Tier tier;
    std::vector<const char*> digests;  // "" for not known
    std::optional<std::string> line;
  } cases[] = {
      {Tier::possible, {"aa", "bb", "aa", "cc"}, "Contents differ: 3 versions among 4 files"},
      {Tier::probable, {"aa", "bb"}, "Contents differ: 2 versions among 2 files"},
      {Tier::suspicious, {"aa", "aa"}, "Contents are identical"},
      {Tier::possible, {"aa", ""}, std::nullopt},
      {Tier::definite, {"aa", "aa"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<FileInfo> records;
    for (std::size_t i = 0; i < c.digests.size(); ++i) {
      records.push_back(record(fmt::format("f{}.txt", i), 5, 0));
      if (*c.digests[i] != '\0') records.back().sha256 = std::string(64, *c.digests[i]);
    }
    DupGroup group{c.tier, GroupReason::norm_name, {}};
    for (FileInfo& r : records) group.files.push_back(&r);
    EXPECT_EQ(contents_line(group), c.line) << c.digests.size();
    CapturedConsole cap;
    display_group(group, 1, 1);
    EXPECT_EQ(cap.text().find("  Contents ") != std::string::npos, c.line.has_value()) << cap.text();
    if (c.line) {
      EXPECT_NE(cap.text().find("   (5 B, 1970-01-01)\n  " + *c.line + "\n\n"), std::string::npos) << cap.text();
    }
  }
}

TEST(UiGroupDisplay, AMovedFileWithoutAnotherCopyIsMarked) {
  FileInfo kept = record("k.txt", 1, 0), unique = record("u.txt", 1, 0), copied = record("c.txt", 1, 0);
  CapturedConsole cap;
  show_group_resolved(kept, {&unique, &copied}, {}, [&](const FileInfo& f) { return &f == &unique; });
  EXPECT_EQ(cap.text(),
            "  Kept: k.txt\n"
            "  Moved: u.txt   (only copy of its content)\n"
            "  Moved: c.txt\n");
}

TEST(UiGroupDisplay, RecordsNotMovedAreListedApartInYellow) {
  FileInfo kept = record("k.jpg", 1, 0), m1 = record("m1.jpg", 1, 0), m2 = record("m2.jpg", 1, 0),
           m3 = record("m3.jpg", 1, 0);
  {
    CapturedConsole cap;
    show_group_resolved(kept, {&m2}, {&m1, &m3});
    EXPECT_EQ(cap.text(),
              "  Kept: k.jpg\n"
              "  Moved: m2.jpg\n"
              "  Not moved: m1.jpg\n"
              "  Not moved: m3.jpg\n");
  }
  {
    CapturedConsole cap(true);
    show_group_resolved(kept, {}, {&m1});
    EXPECT_EQ(cap.text(),
              "  " + ESC + "[32mKept:" + ESC + "[0m k.jpg\n  " + ESC + "[33mNot moved:" + ESC + "[0m m1.jpg\n");
  }
}

TEST(UiGroupDisplay, AMemberThatIsALinkShowsWhereItLeads) {
  ZoneGuard utc("UTC");
  testsupport::TempDir dir;
  testsupport::write_file(dir / "real.txt", "content");
  fs::create_symlink("../elsewhere/real\nfile.txt", dir / "link.txt");
  fs::create_symlink("real.txt", dir / "plain-looking.txt");
  FileInfo file(dir / "real.txt", "real.txt", 7, 0, std::nullopt, std::nullopt, "real");
  FileInfo link(dir / "link.txt", "link.txt", 7, 0, std::nullopt, std::nullopt, "link");
  FileInfo near(dir / "plain-looking.txt", "plain-looking.txt", 7, 0, std::nullopt, std::nullopt, "plain");
  const DupGroup group{Tier::definite, GroupReason::sha256, {&file, &link, &near}};
  CapturedConsole cap(false, 60);
  display_group(group, 1, 1);
  EXPECT_THAT(cap.text(), testing::EndsWith("  [1] real.txt   (7 B, 1970-01-01)\n"
                                            "  [2] link.txt   (7 B, 1970-01-01)\n"
                                            "      link to ../elsewhere/real\\nfile.txt\n"
                                            "  [3] plain-looking.txt   (7 B, 1970-01-01)\n"
                                            "      link to real.txt\n"
                                            "\n"));
}

TEST(UiMessages, CountsAreWrittenWithThousandsSeparators) {
  const std::pair<std::int64_t, const char*> cases[] = {{0, "0"},         {999, "999"},        {1000, "1,000"},
                                                        {1204, "1,204"},  {999999, "999,999"}, {1234567, "1,234,567"},
                                                        {-1204, "-1,204"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(count_text(n), text) << n;
}

// The suggestion line names S always, and A only while exact groups are
// left.
TEST(UiMessages, TheSuggestionLineNamesTheAnswersThatApply) {
  struct Case {
    long exact_left;
    const char* line;
  } cases[] = {
      {578, "  Suggested: [2] (under Pictures/) \u00b7 S keeps it, A does so for all 578 exact groups\n"},
      {1204, "  Suggested: [2] (under Pictures/) \u00b7 S keeps it, A does so for all 1,204 exact groups\n"},
      {1, "  Suggested: [2] (under Pictures/) \u00b7 S keeps it, A does so for the 1 exact group\n"},
      {0, "  Suggested: [2] (under Pictures/) \u00b7 S keeps it\n"},
  };
  for (const Case& c : cases) {
    CapturedConsole cap;
    show_suggestion(1, "under Pictures/", c.exact_left);
    EXPECT_EQ(cap.text(), c.line);
  }
}

// A asks before anything moves, and only "yes" goes on.
TEST(UiPrompt, BulkKeepGoesOnOnlyAfterYes) {
  const BulkKeep plan{578, 1204, 220 * 1024 * 1024 + 700 * 1024};
  const std::string question =
      "Keep the suggested file in 578 groups of exact copies and move 1,204 files (220.7 MB) into "
      ".vessik_dups_tbd? Type yes to go on: ";
  struct Case {
    const char* typed;
    bool goes_on;
  } cases[] = {{"yes\n", true}, {" YES \n", true}, {"y\n", false}, {"no\n", false}, {"\n", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    CapturedConsole cap;
    PipedInput in(c.typed);
    in.close_input();
    EXPECT_EQ(confirm_bulk_keep(plan, ".vessik_dups_tbd"), c.goes_on);
    EXPECT_EQ(cap.text().rfind(question, 0), 0u) << cap.text();
    EXPECT_EQ(cap.text().find("Nothing moved.") != std::string::npos, !c.goes_on) << cap.text();
  }
  CapturedConsole cap;
  PipedInput in("yes\n");
  EXPECT_TRUE(confirm_bulk_keep(BulkKeep{1, 1, 5}, "z_Dups_TBD"));
  EXPECT_EQ(cap.text(),
            "Keep the suggested file in 1 group of exact copies and move 1 file (5 B) into z_Dups_TBD? "
            "Type yes to go on: ");
}

TEST(UiMessages, BulkKeepProgressAndSummary) {
  const BulkKeep plan{10, 20, 2048};
  EXPECT_EQ(bulk_progress_text(BulkKeep{5, 10, 1024}, plan, std::chrono::seconds(7)),
            "Moving [##########..........] 1.0 KB of 2.0 KB, 10/20 files, 7 s left");
  EXPECT_EQ(bulk_progress_text(BulkKeep{0, 0, 0}, plan, std::chrono::seconds(61)),
            "Moving [....................] 0 B of 2.0 KB, 0/20 files, 2 min left");
  EXPECT_EQ(bulk_progress_text(plan, plan, std::chrono::seconds(0)),
            "Moving [####################] 2.0 KB of 2.0 KB, 20/20 files, 0 s left");
  struct Case {
    BulkKeep done;
    long not_moved;
    bool stopped;
    const char* line;
  } cases[] = {
      {plan, 0, false, "  Kept the suggested file in 10 groups: 20 files moved (2.0 KB).\n"},
      {BulkKeep{9, 18, 1800}, 2, false,
       "  Kept the suggested file in 9 groups: 18 files moved (1.8 KB), 2 not moved (see the warnings above).\n"},
      {BulkKeep{1, 1, 100}, 0, true,
       "  Stopped after 1 of 10 groups: 1 file moved (100 B); the other groups stay for the review.\n"},
  };
  for (const Case& c : cases) {
    CapturedConsole cap;
    show_bulk_summary(c.done, plan, c.not_moved, c.stopped);
    EXPECT_EQ(cap.text(), c.line);
  }
}

TEST(UiGroupDisplay, HumanSize) {
  constexpr std::int64_t K = 1024;
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1075, "1.0 KB"},
      {1076, "1.1 KB"},
      {1280, "1.2 KB"},  // 1.25: halfway, the even digit
      {1536, "1.5 KB"},
      {2816, "2.8 KB"},  // 2.75: halfway, the even digit
      {K * K - 1, "1024.0 KB"},
      {K * K, "1.0 MB"},
      {K * K * 3 / 2, "1.5 MB"},
      {K * K * K, "1.0 GB"},
      {K * K * K * K - 1, "1024.0 GB"},
      {K * K * K * K, "1.0 TB"},
      {K * K * K * K * K, "1024.0 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8388608.0 TB"},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(human_size(n), expected) << n;
}

TEST(UiGroupDisplay, HumanMtime) {
  const std::string unknown = "?\?\?\?-?\?-?\?";  // "????-??-??", escaped against trigraphs
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* zone;
    double mtime;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"UTC", 0.0, "1970-01-01"},
      {"UTC", 86399.999, "1970-01-01"},
      {"UTC", 86400.0, "1970-01-02"},
      {"UTC", -0.5, "1969-12-31"},
      {"UTC", 951782400.0, "2000-02-29"},
      {"UTC", -62135596800.0, "0001-01-01"},
      {"UTC", 253402300799.0, "9999-12-31"},
      {"UTC", 253402300800.0, unknown},  // year 10000
      {"UTC", 1e300, unknown},
      {"UTC", -1e300, unknown},
      {"UTC", inf, unknown},
      {"UTC", -inf, unknown},
      {"UTC", std::nan(""), unknown},
      {"EST5", 0.0, "1969-12-31"},  // five hours west of UTC
      {"EST5", 18000.0, "1970-01-01"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(human_mtime(c.mtime), c.expected) << c.zone << " " << c.mtime;
  }
}

// ---------------------------------------------------------------------------
// Spinner

struct Frame {
  std::string glyph, message;
};

// Frames come fast in these tests: the interval is theirs, not the machine's.
constexpr std::chrono::milliseconds FAST{2};

// Splits terminal spinner output into its frames, each "\r  {glyph}  {message}   "
// and erase to the end of the line; `erased` tells whether it ends with the
// erasing text. Fails the test on anything else.
std::vector<Frame> frames_of(const std::string& out, bool* erased) {
  std::vector<Frame> frames;
  std::string rest = out;
  *erased = rest.size() >= ERASE.size() && rest.compare(rest.size() - ERASE.size(), ERASE.size(), ERASE) == 0;
  if (*erased) rest.resize(rest.size() - ERASE.size());
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t next = rest.find('\r', pos + 1);
    if (next == std::string::npos) next = rest.size();
    const std::string f = rest.substr(pos, next - pos);
    const std::string tail = "   " + EL;
    const bool well_formed = f.size() >= 6 + tail.size() && f.compare(0, 3, "\r  ") == 0 &&
                             f.compare(4, 2, "  ") == 0 && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_TRUE(well_formed) << "bad frame: [" << text::escape_controls(f) << "]";
    if (!well_formed) break;
    frames.push_back({f.substr(3, 1), f.substr(6, f.size() - 6 - tail.size())});
    pos = next;
  }
  return frames;
}

void expect_glyphs_cycle_from(const std::vector<Frame>& frames, size_t first) {
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].glyph, SPINNER_FRAMES[(first + i) % 4]) << "frame " << i;
}

size_t frame_count(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\r';
  return n;
}

TEST(UiSpinner, DrawsFramesInOrderThenErases) {
  CapturedConsole cap(true);
  Spinner spinner(FAST);
  spinner.start("Scanning ...");
  ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 5; }));
  spinner.done();

  ASSERT_EQ(cap.text().rfind("\r  |  Scanning ...   " + EL, 0), 0u) << cap.text();
  bool erased = false;
  const auto frames = frames_of(cap.text(), &erased);
  EXPECT_TRUE(erased);
  ASSERT_GE(frames.size(), 5u);
  expect_glyphs_cycle_from(frames, 0);
  for (const auto& f : frames) EXPECT_EQ(f.message, "Scanning ...");
}

TEST(UiSpinner, CounterCarriesOverToTheNextPhase) {
  CapturedConsole cap(true);
  Spinner spinner(FAST);
  spinner.start("scan");
  ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 6; }));
  spinner.done();
  bool erased = false;
  const size_t first_phase = frames_of(cap.text(), &erased).size();
  ASSERT_GE(first_phase, 6u);

  cap.clear();  // the drawing thread has been joined
  spinner.start("group");
  ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 2; }));
  spinner.done();
  const auto second = frames_of(cap.text(), &erased);
  EXPECT_TRUE(erased);
  ASSERT_GE(second.size(), 2u);
  // After exactly six frames this starts at "-".
  expect_glyphs_cycle_from(second, first_phase);
  EXPECT_EQ(second[0].message, "group");
}

TEST(UiSpinner, StoppingWithoutAFrameWritesOnlyTheEraseText) {
  {
    CapturedConsole cap(true);
    Spinner never_started;
    never_started.done();
    EXPECT_EQ(cap.text(), ERASE);
  }
  {
    CapturedConsole cap(true);
    Spinner quick;
    quick.start("x");
    quick.done();  // well within the first interval
    EXPECT_EQ(cap.text(), ERASE);
  }
  {
    CapturedConsole cap(true);
    {
      Spinner dropped;
      dropped.start("x");
    }
    EXPECT_EQ(cap.text(), ERASE);
  }
}

TEST(UiSpinner, MessageSetFromAnotherThreadShowsOnLaterFrames) {
  CapturedConsole cap(true);
  Spinner spinner(FAST);
  spinner.start("first");
  ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 1; }));
  std::thread([&] { spinner.set_message("second 12/40"); }).join();
  ASSERT_TRUE(eventually([&] { return console().captured().find("  second 12/40   ") != std::string::npos; }));
  spinner.done();

  bool erased = false;
  const auto frames = frames_of(cap.text(), &erased);
  EXPECT_TRUE(erased);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().message, "first");
  EXPECT_EQ(frames.back().message, "second 12/40");
  bool switched = false;
  for (const auto& f : frames) {
    if (f.message == "second 12/40") switched = true;
    EXPECT_EQ(f.message, switched ? "second 12/40" : "first");
  }
}

// A shorter message after a longer one, and a message longer than the
// erasing blanks: erase to the end of the line leaves no tail behind.
TEST(UiSpinner, EveryFrameAndTheEraseClearToTheEndOfTheLine) {
  const std::string longer = "Analyzing ... (12 groups found so far)";
  const std::string beyond_blanks(100, 'w');  // longer than the erasing blanks, narrower than the console
  CapturedConsole cap(true, 120);
  Spinner spinner(FAST);
  spinner.start(longer);
  ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 1; }));
  spinner.set_message("Saving ...");
  ASSERT_TRUE(eventually([&] { return console().captured().find("Saving ...") != std::string::npos; }));
  spinner.set_message(beyond_blanks);
  ASSERT_TRUE(eventually([&] { return console().captured().find(beyond_blanks) != std::string::npos; }));
  spinner.done();

  bool erased = false;
  const auto frames = frames_of(cap.text(), &erased);  // each frame checked to end with erase to end of line
  EXPECT_TRUE(erased);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().message, longer);
  EXPECT_EQ(frames.back().message, beyond_blanks);
  EXPECT_THAT(cap.text(), testing::HasSubstr("Saving ...   " + EL));
}

// Output to a file or a pipe: no frames, no erasing text, whatever the
// time the phase takes.
TEST(UiSpinner, ARedirectedRunWritesNothing) {
  CapturedConsole cap(false);
  Spinner spinner(std::chrono::milliseconds(1));
  spinner.start("Scanning ...");
  spinner.set_message("Scanning: 3 files found");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // fifty intervals
  spinner.done();
  spinner.start("Hashing files ...");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  spinner.done();
  EXPECT_EQ(cap.text(), "");
}

// A terminal that cannot take line controls still gets its frames and the
// erasing blanks, without the control sequence.
TEST(UiSpinner, ADumbTerminalGetsFramesWithoutLineControls) {
  std::string out;
  auto previous = set_console(std::make_unique<Console>(&out, ConsoleTraits{true, false, false}, 80));
  Spinner spinner(FAST);
  spinner.start("x");
  ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 2; }));
  spinner.done();
  set_console(std::move(previous));
  EXPECT_EQ(out.rfind("\r  |  x   \r  /  x   ", 0), 0u) << text::escape_controls(out);
  EXPECT_THAT(out, testing::EndsWith("\r" + std::string(72, ' ') + "\r"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(UiSpinner, MessageControlCharactersAreEscaped) {
  CapturedConsole cap(true);
  Spinner spinner(FAST);
  spinner.start("a\x1b[2J\rb\\c");
  ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 1; }));
  spinner.done();
  EXPECT_EQ(cap.text().rfind("\r  |  a\\x1b[2J\\rb\\\\c   " + EL, 0), 0u) << cap.text();
}

TEST(UiSpinner, AMessageWiderThanTheTerminalIsCutToFit) {
  struct Case {
    std::string message, shown;
  };
  // A 30-column console leaves 21 columns for the message.
  const Case cases[] = {
      {"Hashing 12/400 files", "Hashing 12/400 files"},                             // fits
      {"Hashing 12/400 files: a/b/c/d.jpg", "Hashing 12/400 files\u2026"},          // cut, ellipsis in the last column
      {"\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f",  // 24 columns of wide characters
       "\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f\u2026"},
  };
  for (const Case& c : cases) {
    CapturedConsole cap(true, 30);
    Spinner spinner(FAST);
    spinner.start(c.message);
    ASSERT_TRUE(eventually([&] { return frame_count(console().captured()) >= 1; }));
    spinner.done();
    EXPECT_EQ(cap.text().rfind("\r  |  " + c.shown + "   " + EL, 0), 0u) << cap.text();
  }
}
}  // namespace
