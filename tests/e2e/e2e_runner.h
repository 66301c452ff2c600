// Runs the built program as a child process for end-to-end tests: with
// pipes (standard output and standard error kept apart) or under a
// pseudo-terminal (one merged stream, with a window size, scripted input
// and signals). A run that outlives its time limit is killed and the
// current test fails; nothing here can hang the test binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The names of what the program keeps in a root.
inline constexpr const char* DUPS = ".vessik_dups_tbd";
inline constexpr const char* STATE = ".harvel_state.json";
inline constexpr const char* CACHE = ".harvel_hash_cache.json";
inline constexpr const char* MOVE_LOG = "move_log.txt";

// The program under test.
std::filesystem::path tovrin_bin();

// What the child's standard input is.
enum class StdinMode {
  bytes,     // a pipe carrying `RunOptions::input`, closed after it
  dev_null,  // /dev/null
  closed,    // no descriptor 0 at all
};

// One scripted action: wait until `wait_for` appears in the output after
// the previous step's match (at once when empty), then write `send` to the
// child's input and/or deliver `signal` to the child. A step whose text
// never appears fails the test.
struct Step {
  std::string wait_for;
  std::string send;
  int signal = 0;
  // Run in the test, before `send`, once `wait_for` has appeared, with the
  // output so far: changes to the tree while the program waits at a prompt.
  std::function<void(const std::string& out)> action = {};
  // When set, computes the text to write instead of `send`, after `action`,
  // from the output so far: an answer that depends on what is shown.
  std::function<std::string(const std::string& out)> reply = {};
  // Other texts that play the step as `wait_for` does, whichever of them
  // appears first (a prompt that may be one question or another).
  std::vector<std::string> or_wait_for = {};
  // A step whose text never appears before the program ends is no error
  // (a run cut short, or with fewer prompts than the script foresaw).
  bool optional = false;
};

// Keys as a terminal sends them.
inline constexpr const char* CTRL_C = "\x03";
inline constexpr const char* CTRL_D = "\x04";

struct RunOptions {
  std::vector<std::string> args;  // without the program name
  StdinMode stdin_mode = StdinMode::dev_null;
  // Written to the child's input at once when it starts (StdinMode::bytes,
  // or typed at the terminal).
  std::string input;
  // Played after `input`. With pipes, standard input is closed once the
  // script has run; a terminal sees end of input only when sent CTRL_D.
  std::vector<Step> script;
  // Answers typed one at a time, each once `answer_prompt` shows anew, as a
  // user answers what is on screen (a terminal drops what was typed before
  // the question). Answers left when the run ends are no error.
  std::vector<std::string> answers;
  std::string answer_prompt = "Keep which file?";
  // Working folder of the child; the test's own when empty.
  std::filesystem::path cwd;
  // HOME of the child. When empty, a fresh folder made for the run and
  // removed after it, so that no test touches the user's real home.
  std::filesystem::path home;
  // Changes to the inherited environment; no value removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // When set, standard output goes to this file instead of a pipe, and
  // RunResult::out is its content after the end (scripts see no output).
  std::filesystem::path stdout_file;
  // The executable; tovrin_bin() when empty.
  std::filesystem::path program;
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  std::string out;      // standard output (under a terminal: everything shown)
  std::string err;      // standard error (always empty under a terminal)
  int exit_code = -1;   // the exit status, or -1 when ended by a signal
  int term_signal = 0;  // the signal that ended the child, else 0
  bool timed_out = false;
};

// Runs with pipes and waits for the end.
RunResult run(const RunOptions& options);

// A review of `root` with `answers` on standard input, which ends after
// them (the action prompt takes that as Q); `args` follow the root. The
// caller may set more (home, environment, a script) before running it.
RunOptions answering(const std::filesystem::path& root, std::string answers, std::vector<std::string> args = {});
// Runs that with pipes and waits for the end.
RunResult run_with_answers(const std::filesystem::path& root, std::string answers, std::vector<std::string> args = {});

struct PtyOptions {
  RunOptions run;  // stdin_mode is not used
  unsigned short cols = 100;
  unsigned short rows = 30;
  bool echo = true;  // the terminal echoes typed text, as a real one does
};

// Runs under a new pseudo-terminal (TERM=xterm-256color) that is the
// child's controlling terminal, and waits for the end.
RunResult run_pty(const PtyOptions& options);

// The terminal's "\r\n" line ends as "\n".
std::string without_cr(std::string s);

// Terminal output as a reader sees it: "\r\n" as "\n", and no escape
// sequences (ESC [ ... final byte).
std::string plain_text(const std::string& s);

// How often `needle` occurs in `s` (non-overlapping).
size_t count_of(const std::string& s, const std::string& needle);

// True when `s` holds an ANSI escape sequence (ESC followed by '[').
bool has_escape_codes(const std::string& s);

// The text style in force at byte `pos` of terminal output, found by
// playing the SGR sequences (ESC [ ... m) before it.
struct TextStyle {
  bool bold = false;
  bool dim = false;
  int foreground = -1;  // 0..7 for the standard colours (31 -> 1), -1 default
  bool is_default() const { return !bold && !dim && foreground < 0; }
};
TextStyle style_at(const std::string& out, size_t pos);
inline constexpr int RED = 1;

// Starts the program on `root` (its cache and home at `home`), standard
// input from `input` and standard output into `output`, and kills it with
// SIGKILL after `delay` unless it ended before; returns once it is gone.
void run_killed_after(const std::filesystem::path& root, const std::filesystem::path& home,
                      std::chrono::microseconds delay, const std::filesystem::path& input = "/dev/null",
                      const std::filesystem::path& output = "/dev/null");

}  // namespace e2e
