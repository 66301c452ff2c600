// The console as the operating system offers it: whether an end is a
// terminal, its width, the interrupt key (Ctrl-C) and waiting for typed
// input; and what the program asks of the terminal itself beyond writing
// text: its cell size in pixels, a question answered by an escape
// sequence, and a clean terminal when an interrupt comes in the middle of
// a drawing. terminal-unix.cpp and terminal-win32.cpp implement it; the
// rendering, prompts and answers above it (ui.cpp) are the same everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

inline constexpr int STANDARD_INPUT = 0;
inline constexpr int STANDARD_OUTPUT = 1;

// True when the descriptor is a terminal (a console on Windows).
bool is_terminal(int fd);

// The columns of the terminal on standard output; 0 when unknown.
int output_columns();

// Makes standard output take UTF-8 and the escape sequences of styles
// where the system needs to be told (a Windows console); nothing elsewhere.
void prepare_output();

// Writes `bytes` to standard output as they are: no line end is turned
// into another (a document such as the JSON report has its own).
void write_output_bytes(std::string_view bytes);

// Drops what was typed at the terminal `fd` and not read yet.
void discard_pending_input(int fd);
// True when a read of `fd` would return at once (data, or the end of the
// input) rather than wait; false when that cannot be told.
bool input_ready(int fd);

// Catches the interrupt key for its lifetime (one prompt, or a long task
// that asks interrupted() between its steps) instead of letting it end the
// process; the previous handling comes back after.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  bool interrupted() const;

  struct State;
  const State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

enum class ReadStatus { data, end, interrupted };

// Waits until `fd` has input and reads up to `max` bytes of it into `buf`
// (`got` receives how many); `interrupted` when the interrupt key comes
// first, `end` at the end of the input or on an error.
ReadStatus read_input(const InterruptCatcher& catcher, int fd, char* buf, std::size_t max, std::size_t& got);

// From now on an interrupt outside the prompts writes `text` (a clean line
// and the terminal's default style) and ends the process the way the
// system ends an interrupted program. `text` must stay valid.
void end_on_interrupt(std::string_view text);

struct CellPixels {
  int width = 0;
  int height = 0;
};

// The pixel size of one character cell of the terminal on standard output,
// when it tells.
std::optional<CellPixels> cell_pixels();

// Writes `query` to the terminal on standard output and returns its answer
// up to and including `final_byte`, waiting at most `limit`. No value when
// standard output is not the terminal of this process (in the foreground),
// or no answer came in time. Meanwhile typed text is neither echoed nor
// held back for a line end; the terminal's modes come back afterwards, and
// also when an interrupt ends the wait.
std::optional<std::string> ask(std::string_view query, char final_byte, std::chrono::milliseconds limit);

// While one lives, an interrupt first writes `cleanup` to standard output
// (to end an escape sequence cut short, say) and then takes the course it
// had before: the earlier handler, or the system's default. One at a time,
// on the thread that draws; an interrupt landing on another thread is
// passed on to that one.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::string_view cleanup);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  std::string cleanup_;
};

}  // namespace terminal
