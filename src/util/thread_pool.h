// A pool of worker threads for jobs that each return a future: the previews
// read their pictures on one, the scan runs its helper's loop (the checks of
// listed files) on a pool of one. The hashing stages, which hand over a job
// per file, use OrderedWork (util/ordered_work.h) instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads running submitted jobs first come, first served.
// Destroying it drops jobs not yet started (their futures report a broken
// promise) and waits for running ones.
class ThreadPool {
 public:
  // `threads` may be 0: submitted jobs then never run. `on_thread_exit`
  // runs on each worker as it ends (to release per-thread resources).
  explicit ThreadPool(unsigned threads, std::function<void()> on_thread_exit = {});
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  template <class Fn>
  auto submit(Fn fn) -> std::future<decltype(fn())> {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return result;
  }

  // Waits at most `limit` for every job submitted so far to end; false
  // when one is still waiting or running then.
  bool wait_until_idle(std::chrono::milliseconds limit);

 private:
  void run();
  void stop();

  std::function<void()> on_thread_exit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
