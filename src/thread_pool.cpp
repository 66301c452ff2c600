#include "thread_pool.h"

#include <algorithm>
#include <atomic>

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

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();  // a packaged task: its failure goes to its future
  }
  if (on_thread_exit_) on_thread_exit_();
}

void ThreadPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  // The calling thread takes a share too, so one worker fewer than the
  // entries is enough; a worker that starts late finds nothing left.
  const std::size_t helpers = std::min(threads_.size(), count > 0 ? count - 1 : 0);
  std::vector<std::future<void>> helping;
  helping.reserve(helpers);
  for (std::size_t h = 0; h < helpers; ++h) helping.push_back(submit(work));
  work();
  for (std::future<void>& f : helping) f.wait();
}
