// Work handed to a set of threads in order and taken back in the same
// order, the way the hashing stages need it: one caller hands inputs in,
// the threads pull them one at a time, and the caller takes the results
// one by one as a one-at-a-time run would give them.
//
// The inputs in hand live in a ring of fixed size. A thread takes the next
// input by moving a shared counter on (no lock), publishes its result with
// one atomic store, and wakes the caller only when the caller sleeps on
// that very result; it takes a lock only to sleep when nothing is left. A
// thread therefore never holds more than the one input it works on: a
// thread that is descheduled, or that works on a large file, holds back
// no other input behind it, and the others go on with the rest of the
// ring.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

template <class In, class Out>
class OrderedWork {
 public:
  using Work = std::function<Out(const In&)>;

  // Runs `work` (which must be safe to call concurrently) on `threads`
  // threads, at least one, with room for `capacity` inputs handed in and
  // not yet taken (at least one). `on_thread_exit` runs on each thread as
  // it ends.
  OrderedWork(unsigned threads, std::size_t capacity, Work work, std::function<void()> on_thread_exit = {})
      : work_(std::move(work)),
        on_thread_exit_(std::move(on_thread_exit)),
        capacity_(std::max<std::size_t>(1, capacity)),
        ring_(std::make_unique<Slot[]>(capacity_)) {
    try {
      for (unsigned i = 0, n = std::max(1u, threads); i < n; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      stop();  // the threads already started must not outlive a failed start
      throw;
    }
  }

  // Cancels, then waits for every thread.
  ~OrderedWork() { stop(); }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Appends `inputs` (emptied) behind those handed in before. They must fit
  // beside those not yet taken (std::length_error, nothing handed in).
  void push(std::vector<In>& inputs) {
    if (inputs.empty()) return;
    if (inputs.size() > capacity_ - outstanding())
      throw std::length_error("more work handed in than there is room for");
    // No thread looks at a slot before `handed_` covers it.
    const std::size_t first = handed_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < inputs.size(); ++i) slot(first + i).input.emplace(std::move(inputs[i]));
    std::size_t idle = 0;
    {
      std::lock_guard lock(mutex_);
      handed_.store(first + inputs.size(), std::memory_order_release);
      idle = idle_;
    }
    const std::size_t wake = std::min(idle, inputs.size());
    inputs.clear();
    if (wake == idle)
      work_ready_.notify_all();
    else
      for (std::size_t i = 0; i < wake; ++i) work_ready_.notify_one();
  }

  // Drops the inputs no thread has started (a thread finishes the one in
  // hand) and lets the threads end; returns at once. Nothing may be taken
  // afterwards.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true);
    }
    work_ready_.notify_all();
  }

  // Handed in and not yet taken. Like push and take, for the caller's
  // thread only.
  std::size_t outstanding() const { return handed_.load(std::memory_order_relaxed) - base_; }

  // The result of the oldest input not yet taken, waiting for it; what
  // its work threw is thrown here instead. Only while outstanding() > 0.
  Out take() {
    Slot& front = slot(base_);
    if (!front.done.load(std::memory_order_acquire)) wait_lazily();
    std::optional<Out> out = std::move(front.out);
    std::exception_ptr error = std::move(front.error);
    // The slot is the caller's again until it is handed in anew.
    front.input.reset();
    front.out.reset();
    front.error = nullptr;
    front.done.store(false, std::memory_order_relaxed);
    ++base_;
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }

 private:
  struct Slot {
    std::optional<In> input;
    std::optional<Out> out;
    std::exception_ptr error;
    std::atomic<bool> done{false};
  };

  static constexpr std::size_t NOBODY = std::numeric_limits<std::size_t>::max();
  // Waiting for each result in turn would wake the caller once per input.
  // When the next result is not in yet, the caller sleeps until one up to
  // WAKE_SPAN further on is: inputs are taken in order, so by then most of
  // those before it are in as well. Not longer than WAKE_WAIT, though: when
  // that later input is a slow one, the results before it are taken
  // meanwhile (and the caller can hand in more).
  static constexpr std::size_t WAKE_SPAN = 16;
  static constexpr std::chrono::milliseconds WAKE_WAIT{5};

  Slot& slot(std::size_t index) { return ring_[index % capacity_]; }

  // Sleeps until a result some way on is in (or a while has passed), then
  // until the next one is.
  void wait_lazily() {
    std::unique_lock lock(mutex_);
    const std::size_t last = base_ + std::min(outstanding(), WAKE_SPAN) - 1;
    if (last > base_) sleep_until_done(lock, last, WAKE_WAIT);
    sleep_until_done(lock, base_, std::nullopt);
  }

  void sleep_until_done(std::unique_lock<std::mutex>& lock, std::size_t index,
                        std::optional<std::chrono::milliseconds> at_most) {
    Slot& entry = slot(index);
    // Announced before the check, and the thread stores `done` before it
    // reads the announcement: one of the two sees the other.
    waiting_for_.store(index);
    const auto done = [&] { return entry.done.load(); };
    if (at_most)
      result_ready_.wait_for(lock, *at_most, done);
    else
      result_ready_.wait(lock, done);
    waiting_for_.store(NOBODY);
  }

  void run() {
    for (std::size_t index = 0; claim(index);) {
      Slot& entry = slot(index);
      try {
        entry.out.emplace(work_(*entry.input));
      } catch (...) {
        entry.error = std::current_exception();
      }
      entry.done.store(true);
      if (waiting_for_.load() == index) {
        { std::lock_guard lock(mutex_); }  // the caller is in its wait, or sees `done` before it
        result_ready_.notify_one();
      }
    }
    if (on_thread_exit_) on_thread_exit_();
  }

  // The number of this thread's next input; false when stopping.
  bool claim(std::size_t& index) {
    index = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (stopping_.load(std::memory_order_relaxed)) return false;
      if (index < handed_.load(std::memory_order_acquire)) {
        if (next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed)) return true;
        continue;  // another thread took it; `index` is the next one now
      }
      std::unique_lock lock(mutex_);
      ++idle_;
      work_ready_.wait(lock, [&] { return stopping_.load() || next_.load() < handed_.load(); });
      --idle_;
      index = next_.load(std::memory_order_relaxed);
    }
  }

  void stop() {
    cancel();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  const Work work_;
  const std::function<void()> on_thread_exit_;
  const std::size_t capacity_;
  // Input number k lives in slot k % capacity_ from when it is handed in
  // until it is taken.
  const std::unique_ptr<Slot[]> ring_;
  std::mutex mutex_;
  std::condition_variable work_ready_;    // threads wait here for inputs
  std::condition_variable result_ready_;  // the caller waits here for a result
  std::size_t base_ = 0;                  // number of the oldest input not taken (the caller's)
  std::atomic<std::size_t> handed_{0};    // number of inputs handed in; changed under the lock
  std::atomic<std::size_t> next_{0};      // number of the first input no thread has taken
  std::size_t idle_ = 0;                  // threads waiting for inputs, under the lock
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> waiting_for_{NOBODY};  // the input the caller sleeps on
  std::vector<std::thread> threads_;              // last: started once everything they use exists
};
