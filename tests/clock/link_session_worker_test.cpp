// The session worker's request path: the audio thread's enable request
// takes no lock, so it returns even while the worker sits inside its own
// critical section, and the request is carried out afterwards, not lost.
// Link itself stays off (the visibility callback only records).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clock/clock_core.h"
#include "clock/link_audio.h"
#include "clock/link_session.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false, inside = false, open = false;
  std::vector<LinkVisibility> calls;
};

// A visibility callback whose copy (which the worker makes under its lock)
// can be held up by the test.
struct HeldCallback {
  std::shared_ptr<Gate> gate;
  explicit HeldCallback(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  HeldCallback(const HeldCallback& other) : gate(other.gate) {
    std::unique_lock<std::mutex> lock(gate->m);
    if (!gate->armed) return;
    gate->armed = false;
    gate->inside = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
  }
  void operator()(LinkVisibility visibility) const {
    std::lock_guard<std::mutex> lock(gate->m);
    gate->calls.push_back(visibility);
    gate->cv.notify_all();
  }
};

TEST(LinkSessionWorker, AnEnableRequestNeverWaitsForTheWorkerAndIsCarriedOut) {
  UnavailableLinkAudio audio;
  ClockCore core{ClockTimeSources{}};
  LinkSession session(core, nullptr, "Orvane", audio);
  auto gate = std::make_shared<Gate>();
  session.setVisibilityCallback(HeldCallback(gate));
  ASSERT_TRUE(session.startWorker());

  // The worker copies the callback at its next wake (at most 250 ms away)
  // and stays inside the copy.
  std::unique_lock<std::mutex> lock(gate->m);
  gate->armed = true;
  ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->inside; }));
  lock.unlock();

  std::atomic<bool> returned{false};
  std::thread audioThread([&] {
    session.requestEnable(false);
    std::lock_guard<std::mutex> returnedLock(gate->m);
    returned.store(true);
    gate->cv.notify_all();
  });
  lock.lock();
  const bool inTime = gate->cv.wait_for(lock, 10s, [&] { return returned.load(); });
  const bool workerStillHeld = !gate->open;
  gate->open = true;
  gate->cv.notify_all();
  lock.unlock();
  audioThread.join();
  EXPECT_TRUE(inTime) << "the request waited for the worker";
  EXPECT_TRUE(workerStillHeld);

  // Once free, the worker carries the request out; a later one too.
  lock.lock();
  ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->calls.size() == 1; }));
  EXPECT_EQ(gate->calls[0], LinkVisibility::Off);
  lock.unlock();
  session.requestEnable(true);
  lock.lock();
  ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->calls.size() == 2; }));
  EXPECT_EQ(gate->calls[1], LinkVisibility::LocalOnly) << "the requested visibility";
  lock.unlock();
  session.stopWorker();
}

}  // namespace
}  // namespace orvane
