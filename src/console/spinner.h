// The progress spinner: one line redrawn by a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

inline constexpr const char* SPINNER_FRAMES[4] = {"|", "/", "-", "\\"};
inline constexpr int SPINNER_INTERVAL_MS = 100;
inline constexpr std::chrono::milliseconds SPINNER_INTERVAL{SPINNER_INTERVAL_MS};
// Blanks written by Spinner::done to erase its line (a terminal also gets
// "erase to end of line", which clears what lies beyond them).
inline constexpr int SPINNER_ERASE_WIDTH = 72;

// A one-line progress indicator drawn by a thread of its own while the
// main thread is busy. One object serves several phases (start ... done);
// the frame counter carries on from one phase to the next. Only a terminal
// gets frames and the erasing text: output to a file or a pipe stays free
// of carriage returns and blank runs.
class Spinner {
 public:
  explicit Spinner(std::chrono::milliseconds interval = SPINNER_INTERVAL) : interval_(interval) {}
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void start(std::string message = {});
  void set_message(std::string message);  // any thread
  // Whether anything is drawn (a terminal); any thread. Progress texts need
  // not be made when nothing shows them.
  bool drawing() const { return drawing_.load(std::memory_order_relaxed); }
  // Stops the drawing thread, waits for it, then erases the line.
  void done();

 private:
  void run();
  void stop_thread();
  const std::chrono::milliseconds interval_;
  std::uint64_t idx_ = 0;  // touched only by the drawing thread, or while none runs
  std::mutex mutex_;       // guards message_ and stop_
  std::condition_variable wake_;
  std::string message_;
  bool stop_ = false;
  std::atomic<bool> drawing_{false};
  std::thread thread_;
};
