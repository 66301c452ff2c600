#include "util/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Work = OrderedWork<int, std::string>;

// A bound that only turns a hang into a failure; no machine is too slow for it.
constexpr auto HANG = std::chrono::seconds(60);

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Results come back in the order handed in, each input worked on once,
// however many threads share them, however many a thread takes at once,
// and whether the caller hands in everything first or takes results
// between hand-overs. Reads of different lengths finish out of order.
TEST(OrderedWorkTest, ResultsComeInTheOrderHandedInEachInputWorkedOnOnce) {
  struct Case {
    unsigned threads;
    std::size_t max_batch;
    int chunk;  // inputs per hand-over; results are taken after each
  };
  const Case cases[] = {{1, 1, 1}, {1, 16, 100}, {3, 4, 7}, {8, 16, 50}, {8, 1, 3}, {4, 16, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, batches of " << c.max_batch << ", chunks of "
                                    << c.chunk);
    std::mutex m;
    std::map<int, int> calls;
    std::set<std::thread::id> threads;
    Work work(c.threads, c.max_batch, [&](const int& in) {
      std::this_thread::sleep_for(std::chrono::microseconds((in * 7919) % 300));
      std::lock_guard lock(m);
      ++calls[in];
      threads.insert(std::this_thread::get_id());
      return "r" + std::to_string(in);
    });
    const int total = 1000;
    std::vector<std::string> got;
    for (int next = 0; next < total;) {
      std::vector<int> chunk;
      for (int i = 0; i < c.chunk && next < total; ++i) chunk.push_back(next++);
      work.push(chunk);
      EXPECT_TRUE(chunk.empty());
      // Keep about two chunks in hand, as the hashing stages keep a window.
      while (work.outstanding() > static_cast<std::size_t>(c.chunk)) got.push_back(work.take());
    }
    while (work.outstanding() > 0) got.push_back(work.take());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "r" + std::to_string(i));
    std::lock_guard lock(m);
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(total));
    for (const auto& [in, n] : calls) EXPECT_EQ(n, 1) << in;
    EXPECT_LE(threads.size(), c.threads);
  }
}

// A failure in the middle of what one thread took fails that input only:
// it is thrown, as thrown, where its result would be taken, and the inputs
// after it in the same batch still get their results. One thread is handed
// all eight at once, so it takes them as one batch.
TEST(OrderedWorkTest, AFailureMidBatchIsThrownInItsPlaceAndTheRestStillRun) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Work work(threads, 8, [](const int& in) {
      if (in == 3 || in == 6) throw Failure("cannot read " + std::to_string(in));
      return "r" + std::to_string(in);
    });
    std::vector<int> inputs{0, 1, 2, 3, 4, 5, 6, 7};
    work.push(inputs);
    std::vector<std::string> got;
    while (work.outstanding() > 0) {
      try {
        got.push_back(work.take());
      } catch (const Failure& e) {
        got.push_back(std::string("failed: ") + e.what());
      }
    }
    const std::vector<std::string> expected{
        "r0", "r1", "r2", "failed: cannot read 3", "r4", "r5", "failed: cannot read 6", "r7"};
    EXPECT_EQ(got, expected);
  }
}

// Each result is published as it is made, not when the thread's batch is
// over: the sixth input waits until the fifth result has been taken, all
// sixteen taken by the one thread at once.
TEST(OrderedWorkTest, EachResultCanBeTakenBeforeTheRestOfItsBatchIsDone) {
  std::mutex m;
  std::condition_variable changed;
  int taken = 0;
  bool released = false;
  Work work(1, 16, [&](const int& in) {
    if (in == 5) {
      std::unique_lock lock(m);
      released = changed.wait_for(lock, HANG, [&] { return taken >= 5; });
    }
    return std::to_string(in);
  });
  std::vector<int> inputs;
  for (int i = 0; i < 16; ++i) inputs.push_back(i);
  work.push(inputs);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(work.take(), std::to_string(i));
    std::lock_guard lock(m);
    ++taken;
    changed.notify_all();
  }
  EXPECT_TRUE(released);
}

// Cancelling while every thread is in the middle of a batch: each finishes
// the input in hand and starts nothing more, neither the rest of its batch
// nor anything later; the threads end (each running its exit hook) and the
// object goes away without waiting for the dropped inputs.
TEST(OrderedWorkTest, CancellingStartsNothingMoreAndEveryThreadEnds) {
  const unsigned threads = 3;
  std::mutex m;
  std::condition_variable changed;
  int started = 0;
  bool gate_open = false;
  std::atomic<int> finished{0}, exited{0};
  auto work = std::make_unique<Work>(
      threads, 4,
      [&](const int& in) {
        std::unique_lock lock(m);
        ++started;
        changed.notify_all();
        changed.wait_for(lock, HANG, [&] { return gate_open; });
        ++finished;
        return std::to_string(in);
      },
      [&] { ++exited; });
  std::vector<int> inputs;
  for (int i = 0; i < 200; ++i) inputs.push_back(i);
  work->push(inputs);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, HANG, [&] { return started == static_cast<int>(threads); }));
  }
  work->cancel();
  {
    std::lock_guard lock(m);
    gate_open = true;
    changed.notify_all();
  }
  work.reset();
  EXPECT_EQ(started, static_cast<int>(threads));
  EXPECT_EQ(finished.load(), static_cast<int>(threads));
  EXPECT_EQ(exited.load(), static_cast<int>(threads));
}

}  // namespace
