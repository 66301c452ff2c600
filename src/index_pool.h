// A few helper threads that share out the jobs of one batch.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Runs one job per index on the calling thread and a few helper threads, and
// returns when every job is done. The scan uses it for the per-file checks
// of a folder (status, first-byte read, the record's normalized name): they
// are independent system calls and text work, while everything with an
// effect (moves, records, progress) stays on the calling thread, in order.
class IndexPool {
 public:
  IndexPool() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < cores; ++i) helpers_.emplace_back([this] { help(); });
  }
  ~IndexPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }
  IndexPool(const IndexPool&) = delete;
  IndexPool& operator=(const IndexPool&) = delete;

  // `job` must not throw.
  void run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (helpers_.empty() || count < PARALLEL_MIN) {
      for (std::size_t i = 0; i < count; ++i) job(i);
      return;
    }
    // Each batch has its own counter: a helper that wakes late for an old
    // batch finds it exhausted and never touches a newer one.
    auto batch = std::make_shared<Batch>(job, count);
    {
      std::lock_guard lock(mutex_);
      batch_ = batch;
    }
    wake_.notify_all();
    batch->work();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return batch->helpers_in == 0; });
    batch_.reset();
  }

 private:
  // Below this many files the helpers' wake-up costs more than it saves.
  static constexpr std::size_t PARALLEL_MIN = 4;

  struct Batch {
    Batch(const std::function<void(std::size_t)>& j, std::size_t n) : job(j), count(n) {}
    void work() {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
    }
    const std::function<void(std::size_t)>& job;
    const std::size_t count;
    std::atomic<std::size_t> next{0};
    unsigned helpers_in = 0;  // guarded by the pool's mutex
  };

  void help() {
    std::shared_ptr<Batch> seen;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (batch_ && batch_ != seen); });
      if (stopping_) return;
      seen = batch_;
      ++seen->helpers_in;
      lock.unlock();
      seen->work();
      lock.lock();
      if (--seen->helpers_in == 0) finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::shared_ptr<Batch> batch_;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

