#include "util/thread_pool.h"

ThreadPool::ThreadPool(unsigned threads, std::function<void()> on_thread_exit)
    : on_thread_exit_(std::move(on_thread_exit)) {
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    stop();  // the threads already started must not outlive a failed start
    throw;
  }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();  // their futures report a broken promise; nobody waits on them
  }
  ready_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool ThreadPool::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0 && jobs_.empty(); });
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    job();  // a packaged task: its failure goes to its future
    std::lock_guard lock(mutex_);
    if (--running_ == 0 && jobs_.empty()) idle_.notify_all();
  }
  if (on_thread_exit_) on_thread_exit_();
}
