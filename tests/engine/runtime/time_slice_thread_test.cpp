// The time-slice thread that the recording writers share: clients come and
// go while it waits for the next one that is due.
#include "engine/runtime/time_slice_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

class CountingClient : public TimeSliceClient {
 public:
  explicit CountingClient(int waitMs) : mWaitMs(waitMs) {}
  int useTimeSlice() override {
    mCalls.fetch_add(1, std::memory_order_relaxed);
    return mWaitMs;
  }
  int calls() const { return mCalls.load(std::memory_order_relaxed); }

 private:
  const int mWaitMs;
  std::atomic<int> mCalls{0};
};

// The thread waits for a client due later while others are added, so the
// list it took the deadline from grows and moves under the wait (under
// AddressSanitizer a deadline read from the old list is a use after free).
TEST(TimeSliceThread, ClientsAddedWhileItWaitsForALaterOneAreAllServed) {
  TimeSliceThread thread("TimeSliceTest");
  ASSERT_EQ(thread.start(), "");
  CountingClient later(400);
  thread.addClient(&later);
  const auto firstDeadline = std::chrono::steady_clock::now() + 5s;
  while (later.calls() == 0 && std::chrono::steady_clock::now() < firstDeadline) std::this_thread::sleep_for(1ms);
  ASSERT_GE(later.calls(), 1);

  std::vector<std::unique_ptr<CountingClient>> added;
  for (int i = 0; i < 64; ++i) {
    added.push_back(std::make_unique<CountingClient>(1000));
    thread.addClient(added.back().get());
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto allServed = [&] {
    for (const auto& c : added)
      if (c->calls() == 0) return false;
    return true;
  };
  while (!allServed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(allServed());
  for (const auto& c : added) thread.removeClient(c.get());
  thread.removeClient(&later);
  thread.stop();
}

}  // namespace
}  // namespace orvane
