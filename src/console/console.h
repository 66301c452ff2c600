// Where everything the user reads goes: one Console, writing to standard
// output. Message templates are fixed text with inline style tags such as
// "[bold]...[/bold]"; every value put into a template is shown literally
// (never read as markup) and escaped for display (text::escape_for_display),
// so a file name cannot recolour the terminal, move the cursor, reorder or
// forge a line, or pass for another name.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// What a console may write besides plain text. Styles and line controls
// only ever reach a terminal.
struct ConsoleTraits {
  bool terminal = false;       // progress frames are drawn only here
  bool styles = false;         // bold, dim and colours
  bool line_controls = false;  // "erase to end of line"
};

// A terminal gets styles unless NO_COLOR is set (to any value, even empty)
// or TERM is "dumb"; a dumb terminal gets no line controls either.
ConsoleTraits console_traits(bool is_terminal, const char* no_color, const char* term);

// Where console text goes: standard output, or a string in tests.
// Writes from several threads (the spinner's and the main one) are
// serialised, and each write is flushed at once.
class Console {
 public:
  // Standard output; its traits from the stream and the environment.
  Console();
  // Captures into `sink` with the given traits and width (tests); `terminal`
  // stands for a terminal that takes styles and line controls.
  Console(std::string* sink, bool terminal, int width);
  Console(std::string* sink, ConsoleTraits traits, int width);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Renders `tmpl`, fixed text with [style]...[/style] tags, in which each
  // "{}" takes the next of `values`. Values are always literal: never read
  // as markup, control characters shown escaped. Writes `end` after it
  // ("" leaves the line open) and flushes.
  void print(std::string_view tmpl, std::initializer_list<std::string_view> values = {}, std::string_view end = "\n");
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

  bool is_terminal() const { return traits_.terminal; }
  bool is_styled() const { return traits_.styles; }
  bool has_line_controls() const { return traits_.line_controls; }
  // The terminal's width in columns; 80 when standard output is not one.
  int width() const;
  // A copy of what a capturing console holds so far (tests may poll it
  // while another thread writes).
  std::string captured() const;

 private:
  void emit(std::string_view s);
  std::string* sink_ = nullptr;
  ConsoleTraits traits_;
  int fixed_width_ = 0;
  mutable std::mutex write_mutex_;
};

// The one console of the program.
Console& console();
// Replaces the console (tests); returns the previous one.
std::unique_ptr<Console> set_console(std::unique_ptr<Console> c);
