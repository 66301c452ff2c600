// Console output, the progress spinner, the group display and the prompts.
#pragma once

#include <atomic>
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
class Console {
 public:
  // Standard output; styled when it is a terminal.
  Console();
  // Captures into `sink` with the given styling and width (tests).
  Console(std::string* sink, bool styled, int width);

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
  // `right_style` aligned right. Neither text is read as markup.
  void grid_row(std::string_view left, std::string_view left_style, std::string_view right,
                std::string_view right_style);
  // Raw text, no markup, flushed (prompts and the spinner line).
  void write_raw(std::string_view s);

  bool is_terminal() const { return styled_; }
  int width() const;

 private:
  void emit(std::string_view s);
  std::string* sink_ = nullptr;
  bool styled_ = false;
  int fixed_width_ = 0;
};

// The one console of the program.
Console& console();
// Replaces the console (tests); returns the previous one.
std::unique_ptr<Console> set_console(std::unique_ptr<Console> c);

// A line read after a prompt: the answer, end of input, or an interrupt.
struct LineAnswer {
  enum class Kind { line, end_of_input, interrupted };
  Kind kind = Kind::line;
  std::string text;  // without its line end
};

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

class Spinner {
 public:
  Spinner() = default;
  ~Spinner();
  void start(std::string message = {});
  void set_message(std::string message);  // any thread
  void done();

 private:
  void _run();
  std::uint64_t _idx = 0;
  std::shared_ptr<const std::string> _message = std::make_shared<const std::string>();
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stop = false;
  std::thread _thread;
};

void display_group(const DupGroup& group, long index, long total);
// "1".."num_files", "N", "L" or "Q".
std::string prompt_action(int num_files);
void show_group_resolved(const FileInfo& kept, const std::vector<const FileInfo*>& moved);
std::string _human_size(std::int64_t n);
std::string _human_mtime(double mtime);
