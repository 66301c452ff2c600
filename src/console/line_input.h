// The answers typed at the prompts: one line at a time, bounded, with an
// interrupt reported rather than ending the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The file descriptor the prompts read from (standard input unless
// replaced, e.g. by a pipe in tests); returns the previous one.
int set_input_fd(int fd);

// Longest answer line taken, in bytes without its line end.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4096;
// How much of a refused over-long answer is shown, in characters.
inline constexpr std::size_t SHOWN_LONG_ANSWER_CHARS = 60;

// A line read after a prompt: the answer, end of input, an interrupt, or a
// line longer than MAX_ANSWER_BYTES (`text` then holds its first
// SHOWN_LONG_ANSWER_CHARS characters).
struct LineAnswer {
  enum class Kind { line, end_of_input, interrupted, too_long };
  Kind kind = Kind::line;
  std::string text;  // without its line end
};

// Writes `prompt` raw, then reads one line. Up to MAX_ANSWER_BYTES it reads
// a byte at a time, so nothing past the line end is consumed; the rest of a
// longer line is read in blocks and dropped, and what follows its end is
// kept for the next prompt. A last line without a line end still counts as
// a line. While it waits, SIGINT is caught and reported as `interrupted`;
// the previous SIGINT disposition is restored before it returns.
LineAnswer read_line_after(std::string_view prompt);

// At a terminal, drops whatever was typed ahead and not read yet, so that
// an answer typed before a question was shown never answers it. Input that
// is not a terminal (a script, a pipe) is left alone.
void discard_typed_ahead();

// True when the next answer is already there to be read (a script or a
// pipe that holds more lines), so reading it will not wait for anyone.
// Never at a terminal, where typed-ahead answers are dropped.
bool answers_waiting();
