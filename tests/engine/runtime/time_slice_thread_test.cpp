// The time-slice thread that the recording writers share: clients come and
// go while it waits for the next one that is due.
#include "engine/runtime/time_slice_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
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

// Tasks run on the thread in posting order, before the clients, and may
// remove a client; none is taken while the thread does not run.
TEST(TimeSliceThread, TasksRunInOrderAndMayRemoveAClient) {
  TimeSliceThread thread("TimeSliceTest");
  EXPECT_FALSE(thread.post([] {})) << "no thread yet";
  ASSERT_EQ(thread.start(), "");
  CountingClient client(1);
  thread.addClient(&client);
  std::mutex mutex;
  std::condition_variable changed;
  std::string order;
  for (char c : std::string("abcde"))
    ASSERT_TRUE(thread.post([&, c] {
      std::lock_guard<std::mutex> lock(mutex);
      order += c;
      changed.notify_all();
    }));
  ASSERT_TRUE(thread.post([&] {
    thread.removeClient(&client);
    std::lock_guard<std::mutex> lock(mutex);
    order += '.';
    changed.notify_all();
  }));
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return order.size() == 6; }));
  EXPECT_EQ(order, "abcde.");
  const int calls = client.calls();
  lock.unlock();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(client.calls(), calls) << "a removed client is not called again";
}

// A task that waits on what cannot be cut short (a disk that holds its
// writes) does not hold the stop past its bound: the thread is left to end
// by itself, and when the task returns, after its TimeSliceThread is gone,
// it touches nothing of it (AddressSanitizer would see it) and runs nothing
// more.
TEST(TimeSliceThread, AStopWithinABoundLeavesATaskThatHangsToEndByItself) {
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<int> after{0};
  };
  auto held = std::make_shared<Held>();
  {
    TimeSliceThread thread("TimeSliceTest");
    ASSERT_EQ(thread.start(), "");
    CountingClient client(1);
    thread.addClient(&client);
    ASSERT_TRUE(thread.post([held] {
      std::unique_lock<std::mutex> lock(held->mutex);
      held->entered = true;
      held->changed.notify_all();
      held->changed.wait(lock, [&] { return held->released; });
    }));
    ASSERT_TRUE(thread.post([held] { held->after.fetch_add(1); }));
    {
      std::unique_lock<std::mutex> lock(held->mutex);
      ASSERT_TRUE(held->changed.wait_for(lock, 10s, [&] { return held->entered; }));
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread.stopWithin(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(thread.isRunning());
    // A new start serves what is added afresh.
    ASSERT_EQ(thread.start(), "");
    CountingClient fresh(1);
    thread.addClient(&fresh);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fresh.calls() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GT(fresh.calls(), 0);
    thread.stop();
  }
  {
    std::lock_guard<std::mutex> lock(held->mutex);
    held->released = true;
    held->changed.notify_all();
  }
  // The left thread ends and drops its part: only this test holds it then.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (held.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->after.load(), 0) << "nothing posted behind the hanging task ran";
}

}  // namespace
}  // namespace orvane
