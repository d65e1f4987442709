// The serial worker: what a stop does with the queue under each rule, the
// bound on what waits, and a start the system refuses.
#include "platform/serial_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/thread_starts_refused.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// The first task holds the thread until the stop has begun, so that what is
// posted behind it certainly waits when the stop's rule is applied.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::vector<int> ran;

  void hold() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    ran.push_back(0);
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  void add(int i) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(i);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(SerialWorker, AStopRunsOrDropsWhatWaitsAndABoundRefusesPastIt) {
  struct Row {
    const char* what;
    SerialWorker::AtStop atStop;
    size_t bound;
    std::vector<int> ran;
    int full;
  };
  const Row rows[] = {
      {"run queued", SerialWorker::AtStop::RunQueued, 0, {0, 1, 2, 3}, 0},
      {"drop queued", SerialWorker::AtStop::DropQueued, 0, {0}, 0},
      {"run queued, two may wait", SerialWorker::AtStop::RunQueued, 2, {0, 1, 2}, 1},
      {"drop queued, two may wait", SerialWorker::AtStop::DropQueued, 2, {0}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Held held;
    SerialWorker worker({"ov-test-serial", row.atStop, row.bound});
    EXPECT_EQ(worker.post([] {}), SerialWorker::Posted::NotRunning) << "no thread yet";
    ASSERT_TRUE(worker.start());
    ASSERT_EQ(worker.post([&held] { held.hold(); }), SerialWorker::Posted::Queued);
    {
      // Under way, so no longer waiting.
      std::unique_lock<std::mutex> lock(held.mutex);
      ASSERT_TRUE(held.changed.wait_for(lock, 10s, [&] { return held.entered; }));
    }
    int full = 0;
    for (int i = 1; i <= 3; ++i) {
      const SerialWorker::Posted posted = worker.post([&held, i] { held.add(i); });
      if (posted == SerialWorker::Posted::Full) ++full;
    }
    EXPECT_EQ(full, row.full);
    std::thread releaser([&] {
      while (worker.running()) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(worker.post([&held] { held.add(99); }), SerialWorker::Posted::NotRunning) << "stop begun";
      held.release();
    });
    worker.stop();
    releaser.join();
    EXPECT_EQ(held.ran, row.ran);
    EXPECT_EQ(worker.post([] {}), SerialWorker::Posted::NotRunning) << "stopped";
  }
}

// The system makes no thread: the start says why, nothing is taken, and a
// later start runs the thread.
TEST(SerialWorker, AStartTheSystemRefusesIsAResultAndALaterStartTriesAgain) {
  SerialWorker worker({"ov-test-serial", SerialWorker::AtStop::RunQueued, 0});
  ThreadStart started;
  test::runWithThreadStartsRefused([&] { started = worker.start(); });
  EXPECT_FALSE(started);
  EXPECT_EQ(started.reason(), "Resource temporarily unavailable");
  EXPECT_FALSE(worker.running());
  EXPECT_EQ(worker.post([] {}), SerialWorker::Posted::NotRunning);
  ASSERT_TRUE(worker.start());
  bool ran = false;
  ASSERT_EQ(worker.post([&] { ran = true; }), SerialWorker::Posted::Queued);
  EXPECT_TRUE(worker.waitDrained(10s));
  worker.stop();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvane::platform
