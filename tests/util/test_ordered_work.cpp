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
// however many threads share them, however small the ring (inputs go
// round it many times), and whether the caller hands in everything first
// or takes results between hand-overs. Reads of different lengths finish
// out of order.
TEST(OrderedWorkTest, ResultsComeInTheOrderHandedInEachInputWorkedOnOnce) {
  struct Case {
    unsigned threads;
    std::size_t capacity;
    int chunk;  // inputs per hand-over, at most the capacity
  };
  const Case cases[] = {{1, 1, 1}, {1, 100, 100}, {3, 7, 7}, {3, 10, 4}, {8, 100, 50}, {8, 3, 1}, {4, 1000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, room for " << c.capacity << ", chunks of " << c.chunk);
    std::mutex m;
    std::map<int, int> calls;
    std::set<std::thread::id> threads;
    Work work(c.threads, c.capacity, [&](const int& in) {
      std::this_thread::sleep_for(std::chrono::microseconds((in * 7919) % 300));
      std::lock_guard lock(m);
      ++calls[in];
      threads.insert(std::this_thread::get_id());
      return "r" + std::to_string(in);
    });
    const int total = 1000;
    std::vector<std::string> got;
    for (int next = 0; next < total;) {
      // Take results until a chunk fits, as the hashing stages keep a window.
      while (work.outstanding() + static_cast<std::size_t>(c.chunk) > c.capacity) got.push_back(work.take());
      std::vector<int> chunk;
      for (int i = 0; i < c.chunk && next < total; ++i) chunk.push_back(next++);
      work.push(chunk);
      EXPECT_TRUE(chunk.empty());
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

// Inputs beyond the room left are refused whole: nothing of them is
// handed in, and what was handed in before still comes back.
TEST(OrderedWorkTest, MoreThanThereIsRoomForIsRefusedWhole) {
  Work work(2, 4, [](const int& in) { return std::to_string(in); });
  std::vector<int> first{0, 1, 2};
  work.push(first);
  std::vector<int> too_many{3, 4};
  EXPECT_THROW(work.push(too_many), std::length_error);
  EXPECT_EQ(too_many, (std::vector<int>{3, 4}));
  EXPECT_EQ(work.outstanding(), 3u);
  EXPECT_EQ(work.take(), "0");
  work.push(too_many);  // fits now
  std::vector<std::string> got;
  while (work.outstanding() > 0) got.push_back(work.take());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
}

// A failure fails that input only: it is thrown, as thrown, where its
// result would be taken, and the inputs after it still get their results,
// also those that later use the place in the ring the failure had.
TEST(OrderedWorkTest, AFailureIsThrownInItsPlaceAndTheRestStillRun) {
  for (unsigned threads : {1u, 3u}) {
    for (std::size_t capacity : {8u, 4u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, room for " << capacity);
      Work work(threads, capacity, [](const int& in) {
        if (in == 3 || in == 6) throw Failure("cannot read " + std::to_string(in));
        return "r" + std::to_string(in);
      });
      std::vector<std::string> got;
      for (int next = 0; next < 8 || work.outstanding() > 0;) {
        std::vector<int> inputs;
        while (next < 8 && work.outstanding() + inputs.size() < capacity) inputs.push_back(next++);
        work.push(inputs);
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
}

// A thread holds only the input it works on: while one thread is stuck on
// the first input, the other works through every input after it (with
// inputs handed out in runs, those in the stuck thread's run would wait).
TEST(OrderedWorkTest, AThreadStuckOnOneInputHoldsBackNoOther) {
  const int total = 64;
  std::mutex m;
  std::condition_variable changed;
  int others_done = 0;
  bool released = false;
  Work work(2, total, [&](const int& in) {
    std::unique_lock lock(m);
    if (in == 0) {
      released = changed.wait_for(lock, HANG, [&] { return others_done == total - 1; });
    } else {
      ++others_done;
      changed.notify_all();
    }
    return std::to_string(in);
  });
  std::vector<int> inputs;
  for (int i = 0; i < total; ++i) inputs.push_back(i);
  work.push(inputs);
  for (int i = 0; i < total; ++i) EXPECT_EQ(work.take(), std::to_string(i));
  EXPECT_TRUE(released);
}

// Each result is published as it is made: the sixth input waits until
// the fifth result has been taken, all sixteen handed to the one thread
// at once.
TEST(OrderedWorkTest, EachResultCanBeTakenBeforeTheLaterOnesAreDone) {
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

// Cancelling while every thread is in the middle of an input: each
// finishes the input in hand and starts nothing more; the threads end
// (each running its exit hook) and the object goes away without waiting
// for the dropped inputs.
TEST(OrderedWorkTest, CancellingStartsNothingMoreAndEveryThreadEnds) {
  const unsigned threads = 3;
  std::mutex m;
  std::condition_variable changed;
  int started = 0;
  bool gate_open = false;
  std::atomic<int> finished{0}, exited{0};
  auto work = std::make_unique<Work>(
      threads, 200,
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
