#include "ui.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

Console::Console() : styled_(isatty(STDOUT_FILENO) != 0) {}
Console::Console(std::string* sink, bool styled, int width) : sink_(sink), styled_(styled), fixed_width_(width) {}

void Console::emit(std::string_view s) {
  if (sink_) {
    sink_->append(s);
    return;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Placeholder renderer: strips nothing yet.
void Console::print(std::string_view tmpl, std::initializer_list<std::string_view> values, std::string_view end) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.substr(i, 2) == "{}" && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  emit(out + std::string(end));
}
void Console::newline() { emit("\n"); }
void Console::rule(std::string_view) { emit(std::string(static_cast<size_t>(width()), '-') + "\n"); }
void Console::grid_row(std::string_view left, std::string_view, std::string_view right, std::string_view) {
  emit(std::string(left) + std::string(right) + "\n");
}
void Console::write_raw(std::string_view s) { emit(s); }
int Console::width() const { return fixed_width_ ? fixed_width_ : 80; }

static std::unique_ptr<Console>& console_slot() {
  static std::unique_ptr<Console> c = std::make_unique<Console>();
  return c;
}
Console& console() { return *console_slot(); }
std::unique_ptr<Console> set_console(std::unique_ptr<Console> c) {
  std::swap(c, console_slot());
  return c;
}

void show_banner(std::string_view version) { console().print("tovrin {}", {version}); }
void show_scan_summary(long, long, long) {}
void show_final_summary(long, long, long, long) {}
void show_no_dups() {}
void show_nothing_to_scan() {}
void show_error(std::string_view msg) { console().print("[bold red]Error:[/bold red] {}", {msg}); }
LineAnswer prompt_folder_line() { return {LineAnswer::Kind::end_of_input, {}}; }

Spinner::~Spinner() {
  if (_thread.joinable()) done();
}
void Spinner::start(std::string message) { set_message(std::move(message)); }
void Spinner::set_message(std::string message) {
  std::atomic_store(&_message, std::make_shared<const std::string>(std::move(message)));
}
void Spinner::done() {}
void Spinner::_run() {}

void display_group(const DupGroup&, long, long) {}
std::string prompt_action(int) { return "Q"; }
void show_group_resolved(const FileInfo&, const std::vector<const FileInfo*>&) {}
std::string _human_size(std::int64_t n) { return std::to_string(n) + " B"; }
std::string _human_mtime(double) { return "????-??-??"; }
