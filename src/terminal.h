// What the program asks of the terminal itself, beyond writing text: its
// cell size in pixels, a question answered by an escape sequence, and a
// clean terminal when an interrupt comes in the middle of a drawing. The
// Unix implementation is terminal-unix.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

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
