/*
 * Turns templates, rows and rules into finished text and writes it to standard output or to a
 * capturing string. Each output method builds its whole text first, styled as the traits allow,
 * and hands it to emit, the one place that writes and the one that takes the lock for it. The
 * program shares one Console through console(), which set_console can swap for another.
 */
#include "console/console.h"

#include "console/markup.h"
#include "console/terminal.h"
#include "util/text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

constexpr int FALLBACK_WIDTH = 80;
constexpr std::string_view RULE_CHAR = "\u2500";

}  // namespace

ConsoleTraits console_traits(bool is_terminal, const char* no_color, const char* term) {
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return {is_terminal, is_terminal && no_color == nullptr && !dumb, is_terminal && !dumb};
}

Console::Console()
    : traits_(console_traits(terminal::is_terminal(terminal::STANDARD_OUTPUT), std::getenv("NO_COLOR"),
                             std::getenv("TERM"))) {
  terminal::prepare_output();
}
Console::Console(std::string* sink, bool terminal, int width)
    : Console(sink, ConsoleTraits{terminal, terminal, terminal}, width) {}
// `sink` is borrowed and must outlive the console; a null one sends the text to standard output.
Console::Console(std::string* sink, ConsoleTraits traits, int width)
    : sink_(sink), traits_(traits), fixed_width_(width) {}

// The lock covers write and flush together, so one call's text is never split by another thread's.
void Console::emit(std::string_view s) {
  std::lock_guard lock(write_mutex_);
  if (sink_) {
    sink_->append(s);
    return;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string Console::captured() const {
  std::lock_guard lock(write_mutex_);
  return sink_ ? *sink_ : std::string();
}

void Console::print(std::string_view tmpl, std::initializer_list<std::string_view> values, std::string_view end) {
  std::string out = markup::render(tmpl, values, traits_.styles);
  out += end;
  emit(out);
}

void Console::newline() { emit("\n"); }

void Console::rule(std::string_view style) {
  std::string line;
  const int columns = width();  // asks the terminal: once, not per column
  for (int i = 0; i < columns; ++i) line += RULE_CHAR;
  emit(markup::paint(line, style, traits_.styles) + "\n");
}

void Console::grid_row(std::string_view left, std::string_view left_style, std::string_view right,
                       std::string_view right_style) {
  // Escaping comes before measuring, because the padding must match the text as shown.
  const std::string l = text::escape_for_display(left);
  const std::string r = text::escape_for_display(right);
  const int lw = markup::display_width(l);
  const int rw = markup::display_width(r);
  const int w = width();
  std::string out = markup::paint(l, left_style, traits_.styles);
  if (lw + rw <= w) {
    // At width 80, texts of 30 and 20 columns get 30 spaces between them; 70 and 20 do not fit, so
    // the right one goes on the next line after 60 spaces.
    out.append(static_cast<size_t>(w - lw - rw), ' ');
  } else {
    out += '\n';
    // A right text wider than the line would make the count negative, which the cast would turn
    // into a huge size.
    out.append(static_cast<size_t>(std::max(0, w - rw)), ' ');
  }
  out += markup::paint(r, right_style, traits_.styles);
  out += '\n';
  emit(out);
}

void Console::write_raw(std::string_view s) { emit(s); }

int Console::width() const {
  if (fixed_width_ > 0) return fixed_width_;
  if (const int columns = terminal::output_columns(); columns > 0) return columns;
  return FALLBACK_WIDTH;
}

namespace {
// Never destroyed: a spinner thread may still write while the process exits.
std::unique_ptr<Console>& console_slot() {
  static auto* slot = new std::unique_ptr<Console>(std::make_unique<Console>());
  return *slot;
}
}  // namespace

Console& console() { return *console_slot(); }

// References obtained earlier from console() still point to the returned object and dangle once it
// is destroyed.
std::unique_ptr<Console> set_console(std::unique_ptr<Console> c) {
  std::swap(c, console_slot());
  return c;
}
