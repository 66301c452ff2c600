#include "console/spinner.h"

#include "console/console.h"
#include "console/markup.h"
#include "util/text.h"

#include <fmt/format.h>

#include <utility>

Spinner::~Spinner() {
  if (thread_.joinable()) done();
}

void Spinner::start(std::string message) {
  // Never lose track of a thread that is still drawing.
  stop_thread();
  {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
    stop_ = false;
  }
  if (console().is_terminal()) {
    thread_ = std::thread(&Spinner::run, this);
    drawing_ = true;
  }
}

// Progress reports can come for every file; only the frames, ten a second,
// pay for making the text safe to show.
void Spinner::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
}

void Spinner::stop_thread() {
  drawing_ = false;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {
// Clears what a longer earlier text left beyond the current one.
std::string_view line_end_eraser() { return console().has_line_controls() ? "\x1b[K" : ""; }
}  // namespace

void Spinner::done() {
  stop_thread();
  if (!console().is_terminal()) return;
  console().write_raw("\r" + std::string(SPINNER_ERASE_WIDTH, ' ') + "\r" + std::string(line_end_eraser()));
}

void Spinner::run() {
  std::unique_lock lock(mutex_);
  // A timed wait rather than a sleep, so that done() ends the thread at once.
  while (!wake_.wait_for(lock, interval_, [this] { return stop_; })) {
    const char* frame = SPINNER_FRAMES[idx_ % 4];
    ++idx_;
    const std::string message = message_;
    lock.unlock();
    // A line that wrapped could not be drawn over: the message is cut to
    // what fits beside the frame ("\r  |  " and three blanks) and one
    // spare column.
    const std::string shown = markup::fit_to_columns(text::escape_for_display(message), console().width() - 9);
    console().write_raw(fmt::format("\r  {}  {}   {}", frame, shown, line_end_eraser()));
    lock.lock();
  }
}
