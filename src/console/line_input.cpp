#include "console/line_input.h"

#include "console/console.h"
#include "console/terminal.h"
#include "util/text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

int g_input_fd = terminal::STANDARD_INPUT;

LineAnswer finished(std::string line) {
  if (line.empty()) return {LineAnswer::Kind::end_of_input, {}};
  return {LineAnswer::Kind::line, std::move(line)};
}

// Input read past the end of an over-long line, for the next prompt.
std::string g_held_over;

using terminal::ReadStatus;

// Reads up to `max` bytes: what was held over first, else from the input
// once it has any, waiting with SIGINT let through.
ReadStatus read_some(const terminal::InterruptCatcher& catcher, char* buf, std::size_t max, std::size_t& got) {
  if (!g_held_over.empty()) {
    got = std::min(max, g_held_over.size());
    std::memcpy(buf, g_held_over.data(), got);
    g_held_over.erase(0, got);
    return ReadStatus::data;
  }
  return terminal::read_input(catcher, g_input_fd, buf, max, got);
}

// Drops the rest of an over-long line in blocks; what follows its end is
// held over.
ReadStatus skip_rest_of_line(const terminal::InterruptCatcher& catcher) {
  std::string block(std::size_t{1} << 16, '\0');
  for (;;) {
    std::size_t got = 0;
    const ReadStatus status = read_some(catcher, block.data(), block.size(), got);
    if (status != ReadStatus::data) return status;
    const auto line_end = std::string_view(block.data(), got).find('\n');
    if (line_end != std::string_view::npos) {
      g_held_over.insert(0, block.data() + line_end + 1, got - line_end - 1);
      return ReadStatus::data;
    }
  }
}

// The first `n` characters of `s` (an invalid byte counts as one).
std::string first_chars(std::string_view s, std::size_t n) {
  const std::u32string cps = text::decode(s);
  return text::encode(std::u32string_view(cps).substr(0, n));
}

}  // namespace

bool answers_waiting() {
  if (!g_held_over.empty()) return true;
  return !terminal::is_terminal(g_input_fd) && terminal::input_ready(g_input_fd);
}

int set_input_fd(int fd) {
  g_held_over.clear();  // it came from the other input
  return std::exchange(g_input_fd, fd);
}

void discard_typed_ahead() {
  if (!terminal::is_terminal(g_input_fd)) return;
  terminal::discard_pending_input(g_input_fd);
  g_held_over.clear();
}

LineAnswer read_line_after(std::string_view prompt) {
  terminal::InterruptCatcher catcher;  // before the prompt: once it shows, an interrupt is caught
  console().write_raw(prompt);
  std::string line;
  // A byte at a time, so that a line's end is never read past.
  while (line.size() <= MAX_ANSWER_BYTES) {
    char c = 0;
    std::size_t got = 0;
    switch (read_some(catcher, &c, 1, got)) {
      case ReadStatus::interrupted:
        return {LineAnswer::Kind::interrupted, {}};
      case ReadStatus::end:
        return finished(std::move(line));
      case ReadStatus::data:
        break;
    }
    if (c == '\n') return {LineAnswer::Kind::line, std::move(line)};
    line += c;
  }
  if (skip_rest_of_line(catcher) == ReadStatus::interrupted) return {LineAnswer::Kind::interrupted, {}};
  return {LineAnswer::Kind::too_long, first_chars(line, SHOWN_LONG_ANSWER_CHARS)};
}
