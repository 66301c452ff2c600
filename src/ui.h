// Console output, the progress spinner, the group display and the prompts.
//
// Everything the user reads goes to standard output through one Console.
// Message templates are fixed text with inline style tags such as
// "[bold]...[/bold]"; every value put into a template is shown literally
// (never read as markup) and with its control characters escaped, so a
// file name cannot recolour the terminal, move the cursor or forge a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct FileInfo;
struct DupGroup;

// Where console text goes: standard output, or a string in tests.
// Writes from several threads (the spinner's and the main one) are
// serialised, and each write is flushed at once.
class Console {
 public:
  // Standard output; styled when it is a terminal.
  Console();
  // Captures into `sink` with the given styling and width (tests).
  Console(std::string* sink, bool styled, int width);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Renders `tmpl`, fixed text with [style]...[/style] tags, in which each
  // "{}" takes the next of `values`. Values are always literal: never read
  // as markup, control characters shown escaped. Writes `end` after it
  // ("" leaves the line open) and flushes.
  void print(std::string_view tmpl, std::initializer_list<std::string_view> values = {},
             std::string_view end = "\n");
  // An empty line.
  void newline();
  // A horizontal line across the whole width in `style`.
  void rule(std::string_view style = "dim");
  // One full-width row: `left` in `left_style` aligned left, `right` in
  // `right_style` aligned right so that it ends at the right edge. Neither
  // text is read as markup; control characters are escaped. When both do
  // not fit on one line, `left` gets a line of its own (the terminal wraps
  // it if it must) and `right` follows right-aligned on the next line, so
  // no part of either text is ever cut off.
  void grid_row(std::string_view left, std::string_view left_style, std::string_view right,
                std::string_view right_style);
  // Raw text, no markup, flushed (prompts and the spinner line).
  void write_raw(std::string_view s);

  bool is_terminal() const { return styled_; }
  // The terminal's width in columns; 80 when standard output is not one.
  int width() const;
  // A copy of what a capturing console holds so far (tests may poll it
  // while another thread writes).
  std::string captured() const;

 private:
  void emit(std::string_view s);
  std::string* sink_ = nullptr;
  bool styled_ = false;
  int fixed_width_ = 0;
  mutable std::mutex write_mutex_;
};

// The one console of the program.
Console& console();
// Replaces the console (tests); returns the previous one.
std::unique_ptr<Console> set_console(std::unique_ptr<Console> c);

// The file descriptor the prompts read from (standard input unless
// replaced, e.g. by a pipe in tests); returns the previous one.
int set_input_fd(int fd);

// A line read after a prompt: the answer, end of input, or an interrupt.
struct LineAnswer {
  enum class Kind { line, end_of_input, interrupted };
  Kind kind = Kind::line;
  std::string text;  // without its line end
};

// Writes `prompt` raw, then reads one line byte by byte (nothing past the
// line end is consumed). A last line without a line end still counts as a
// line. While it waits, SIGINT is caught and reported as `interrupted`;
// the previous SIGINT disposition is restored before it returns.
LineAnswer read_line_after(std::string_view prompt);

void show_banner(std::string_view version);
void show_scan_summary(long total_files, long unreadable, long zero_byte);
void show_final_summary(long processed, long deferred, long dismissed, long moved);
void show_no_dups();
void show_nothing_to_scan();
void show_error(std::string_view msg);
// Asks "Folder to scan: "; the answer comes back trimmed.
LineAnswer prompt_folder_line();

inline constexpr const char* _SPINNER_FRAMES[4] = {"|", "/", "-", "\\"};
inline constexpr int _SPINNER_INTERVAL_MS = 100;
inline constexpr std::chrono::milliseconds _SPINNER_INTERVAL{_SPINNER_INTERVAL_MS};
// Blanks written by Spinner::done to erase its line.
inline constexpr int _SPINNER_ERASE_WIDTH = 72;

// A one-line progress indicator drawn by a thread of its own while the
// main thread is busy. One object serves several phases (start ... done);
// the frame counter carries on from one phase to the next.
class Spinner {
 public:
  Spinner() = default;
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void start(std::string message = {});
  void set_message(std::string message);  // any thread
  // Stops the drawing thread, waits for it, then erases the line.
  void done();

 private:
  void _run();
  void _stop_thread();
  std::uint64_t _idx = 0;  // touched only by the drawing thread, or while none runs
  std::mutex _mutex;       // guards _message and _stop
  std::condition_variable _wake;
  std::string _message;
  bool _stop = false;
  std::thread _thread;
};

void display_group(const DupGroup& group, long index, long total);
// "1".."num_files", "N", "L" or "Q".
std::string prompt_action(int num_files);
void show_group_resolved(const FileInfo& kept, const std::vector<const FileInfo*>& moved);
std::string _human_size(std::int64_t n);
// The local calendar date "YYYY-MM-DD", or "????-??-??" for a time the
// conversion cannot represent.
std::string _human_mtime(double mtime);
