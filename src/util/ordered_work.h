// Work handed to a set of threads in order and taken back in the same
// order, the way the hashing stages need it: one caller hands inputs in,
// the threads take them from a shared list several at a time, and the
// caller takes the results one by one as a one-at-a-time run would give
// them. On a tree of small files a hand-over per file (a job, a future, a
// wake-up each way) costs as much as the hashing itself; here a thread
// takes its next inputs under one lock, publishes each result with one
// atomic store, and wakes the caller only when the caller sleeps on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

template <class In, class Out>
class OrderedWork {
 public:
  using Work = std::function<Out(const In&)>;

  // Runs `work` (which must be safe to call concurrently) on `threads`
  // threads, at least one. A thread takes up to `max_batch` inputs at once,
  // fewer when there are few to share out. `on_thread_exit` runs on each
  // thread as it ends.
  OrderedWork(unsigned threads, std::size_t max_batch, Work work, std::function<void()> on_thread_exit = {})
      : work_(std::move(work)),
        on_thread_exit_(std::move(on_thread_exit)),
        thread_count_(std::max(1u, threads)),
        max_batch_(std::max<std::size_t>(1, max_batch)) {
    try {
      for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      stop();  // the threads already started must not outlive a failed start
      throw;
    }
  }

  // Cancels, then waits for every thread.
  ~OrderedWork() { stop(); }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Appends `inputs` (emptied) behind those handed in before.
  void push(std::vector<In>& inputs) {
    if (inputs.empty()) return;
    std::size_t idle = 0;
    {
      std::lock_guard lock(mutex_);
      for (In& input : inputs) entries_.emplace_back(std::move(input));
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
  // hand, not the rest it took) and lets the threads end; returns at once.
  // Nothing may be taken afterwards.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
  }

  // Handed in and not yet taken. Like push and take, for the caller's
  // thread only.
  std::size_t outstanding() const { return entries_.size(); }

  // The result of the oldest input not yet taken, waiting for it; what
  // its work threw is thrown here instead. Only while outstanding() > 0.
  Out take() {
    Entry& front = entries_.front();  // only this thread changes the list
    if (!front.done.load(std::memory_order_acquire)) wait_lazily();
    std::optional<Out> out = std::move(front.out);
    std::exception_ptr error = std::move(front.error);
    {
      std::lock_guard lock(mutex_);
      entries_.pop_front();
      ++base_;
    }
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }

 private:
  struct Entry {
    explicit Entry(In in) : input(std::move(in)) {}
    In input;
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

  // Sleeps until a result some way on is in (or a while has passed), then
  // until the next one is.
  void wait_lazily() {
    std::unique_lock lock(mutex_);
    const std::size_t last = base_ + std::min(entries_.size(), WAKE_SPAN) - 1;
    if (last > base_) sleep_until_done(lock, last, WAKE_WAIT);
    sleep_until_done(lock, base_, std::nullopt);
  }

  void sleep_until_done(std::unique_lock<std::mutex>& lock, std::size_t index,
                        std::optional<std::chrono::milliseconds> at_most) {
    Entry& entry = entries_[index - base_];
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
    std::vector<std::pair<std::size_t, Entry*>> batch;
    while (claim(batch)) {
      for (const auto& [index, entry] : batch) {
        if (stopping_.load(std::memory_order_relaxed)) break;
        try {
          entry->out.emplace(work_(entry->input));
        } catch (...) {
          entry->error = std::current_exception();
        }
        entry->done.store(true);
        if (waiting_for_.load() == index) {
          { std::lock_guard lock(mutex_); }  // the caller is in its wait, or sees `done` before it
          result_ready_.notify_one();
        }
      }
    }
    if (on_thread_exit_) on_thread_exit_();
  }

  // The next inputs of this thread, in order; false when stopping.
  bool claim(std::vector<std::pair<std::size_t, Entry*>>& batch) {
    batch.clear();
    std::unique_lock lock(mutex_);
    ++idle_;
    work_ready_.wait(lock, [&] { return stopping_.load() || next_ < base_ + entries_.size(); });
    --idle_;
    if (stopping_.load()) return false;
    const std::size_t unclaimed = base_ + entries_.size() - next_;
    const std::size_t count = std::clamp<std::size_t>(unclaimed / thread_count_, 1, max_batch_);
    for (std::size_t i = 0; i < count; ++i, ++next_) batch.emplace_back(next_, &entries_[next_ - base_]);
    return true;
  }

  void stop() {
    cancel();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  const Work work_;
  const std::function<void()> on_thread_exit_;
  const unsigned thread_count_;
  const std::size_t max_batch_;
  std::mutex mutex_;
  std::condition_variable work_ready_;    // threads wait here for inputs
  std::condition_variable result_ready_;  // the caller waits here for a result
  // Handed in and not yet taken; entry k holds input number base_ + k.
  // Elements stay where they are while others are added or removed, so a
  // thread works on its entries outside the lock.
  std::deque<Entry> entries_;
  std::size_t base_ = 0;  // number of the oldest input not taken
  std::size_t next_ = 0;  // number of the first input no thread has taken
  std::size_t idle_ = 0;  // threads waiting for inputs
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> waiting_for_{NOBODY};  // the input the caller sleeps on
  std::vector<std::thread> threads_;              // last: started once everything they use exists
};
