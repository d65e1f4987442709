// Waiting for a performance-counter deadline: never returns before it, and a
// cancel flag ends a long wait early.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/performance_counter.h"
#include "platform/waitable_timer.h"

namespace orvane {
namespace {

TEST(WaitableTimer, ReturnsNotBeforeTheDeadlineAndAtOnceForOneThatPassed) {
  const int64_t second = performanceFrequency();
  EXPECT_TRUE(waitUntilCounter(performanceCounter() - second));
  // These are 1 ms and 50 ms in counter ticks: at 10,000,000 ticks a second, 10,000 and 500,000.
  for (int64_t ahead : {second / 1000, second / 20}) {
    const int64_t deadline = performanceCounter() + ahead;
    ASSERT_TRUE(waitUntilCounter(deadline));
    // Only an early return fails here; a late one passes, since a loaded machine may delay the
    // thread.
    EXPECT_GE(performanceCounter(), deadline);
  }
}

TEST(WaitableTimer, ACancelEndsALongWait) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  // EXPECT, not ASSERT, so a failure still reaches the join; destroying a joinable thread would
  // terminate the program.
  EXPECT_FALSE(waitUntilCounter(performanceCounter() + 60 * performanceFrequency(), &cancel));
  canceller.join();
  // Far above the 50 ms cancel yet half the 60 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvane
