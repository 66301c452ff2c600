// The pool's wait for its jobs, which the end of a review bounds.
#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace std::chrono_literals;

// A job that cannot end (it waits for the test) keeps the pool busy however
// long one waits, and so does a job queued behind it; once let go, both end
// and the pool is idle. An unused pool is idle at once.
TEST(ThreadPoolTest, IdleOnlyOnceEveryJobSubmittedHasEnded) {
  ThreadPool unused(2);
  EXPECT_TRUE(unused.wait_until_idle(0ms));

  ThreadPool pool(1);
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::future<int> first = pool.submit([released] {
    released.wait();
    return 1;
  });
  std::future<int> queued = pool.submit([] { return 2; });
  EXPECT_FALSE(pool.wait_until_idle(20ms)) << "a job that is still running";
  let_go.set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(queued.get(), 2);
  EXPECT_TRUE(pool.wait_until_idle(60s));
}
