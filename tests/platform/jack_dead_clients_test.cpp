// When a client of the process may open after a JACK end: not until the
// work the audio device's thread had queued before the end has run (a
// release queued behind it) or the ended device is deleted; a thread that
// thread waits on is told at once and never waits; every other wait ends
// at its bound or at a quit. A queue of the test's own stands in for
// JUCE's message thread, so that what runs when is the test's.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/device_server_call.h"
#include "platform/jack_dead_clients.h"
#include "platform/process_signals.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// A long wait: one that is not told to end never ends within a test's time.
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));

// The device's thread as the test runs it: tasks queued in order, run when
// the test says; isItsThread on the thread that says it is.
class TestQueue {
 public:
  TestQueue() {
    setJackQueuedWork({[this](std::function<void()> task) {
                         const std::lock_guard<std::mutex> lock(mMutex);
                         mTasks.push_back(std::move(task));
                         return true;
                       },
                       [] { return tIsIts; }});
  }
  ~TestQueue() {
    // What the test left held back goes, for the other tests of the binary.
    endedAudioDeviceGone();
    setJackQueuedWork({});
  }
  TestQueue(const TestQueue&) = delete;
  TestQueue& operator=(const TestQueue&) = delete;

  // Runs the next queued task; false when none is queued.
  bool runNext() {
    std::function<void()> task;
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      if (mTasks.empty()) return false;
      task = std::move(mTasks.front());
      mTasks.erase(mTasks.begin());
    }
    task();
    return true;
  }
  // The thread ends: what it had queued goes unrun.
  void dropAll() {
    std::vector<std::function<void()>> dropped;
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      dropped.swap(mTasks);
    }
  }
  // Queues a task of the device's own (its port update).
  void queue(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(mMutex);
    mTasks.push_back(std::move(task));
  }

  static thread_local bool tIsIts;

 private:
  std::mutex mMutex;
  std::vector<std::function<void()>> mTasks;
};
thread_local bool TestQueue::tIsIts = false;

TEST(JackOpensAfterAnEnd, WithoutAThreadThatQueuesWorkAnEndHoldsNoOpenBack) {
  struct Case {
    const char* name;
    JackQueuedWork work;
  };
  const Case cases[] = {
      {"no thread named", {}},
      {"a thread that takes no task (no message manager)",
       {[](std::function<void()>) { return false; }, [] { return false; }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setJackQueuedWork(c.work);
    noteJackServerEnded();
    EXPECT_TRUE(jackOpensAllowed());
    EXPECT_TRUE(awaitJackOpens(kForever));
  }
  setJackQueuedWork({});
}

TEST(JackOpensAfterAnEnd, AnOpenWaitsUntilTheWorkQueuedBeforeTheEndHasRun) {
  TestQueue queue;
  bool updateRan = false;
  queue.queue([&updateRan] { updateRan = true; });  // the device's port update, queued first
  noteJackServerEnded();
  EXPECT_FALSE(jackOpensAllowed());

  // An open on a thread of its own waits; it is let go when the release
  // queued behind the update has run, and the update ran before it.
  auto opened = std::async(std::launch::async, [&updateRan] {
    const std::unique_lock<std::shared_mutex> opening = holdJackOpens();
    return std::make_pair(jackOpensAllowed(), updateRan);
  });
  ASSERT_TRUE(queue.runNext());  // the update
  ASSERT_TRUE(queue.runNext());  // the release
  const auto [allowed, afterUpdate] = opened.get();
  EXPECT_TRUE(allowed);
  EXPECT_TRUE(afterUpdate);
  EXPECT_TRUE(jackOpensAllowed());
}

TEST(JackOpensAfterAnEnd, AReleaseOfAnEarlierEndLetsNoOpenGoBeforeTheLaterEndsWork) {
  TestQueue queue;
  noteJackServerEnded();
  queue.queue([] {});  // work queued between the two ends
  noteJackServerEnded();
  ASSERT_TRUE(queue.runNext());  // the first end's release
  EXPECT_FALSE(jackOpensAllowed());
  ASSERT_TRUE(queue.runNext());  // the work
  EXPECT_FALSE(jackOpensAllowed());
  ASSERT_TRUE(queue.runNext());  // the second end's release
  EXPECT_TRUE(jackOpensAllowed());
}

TEST(JackOpensAfterAnEnd, TheEndedDevicesDeletionLetsOpensGoAtOnce) {
  TestQueue queue;
  noteJackServerEnded();
  auto waited = std::async(std::launch::async, [] { return awaitJackOpens(kForever); });
  endedAudioDeviceGone();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(jackOpensAllowed());
  // Its release, run later, changes nothing.
  ASSERT_TRUE(queue.runNext());
  EXPECT_TRUE(jackOpensAllowed());
}

// A queue that drops what it holds (JUCE's, as its message manager goes)
// drops the device's work with the release: opens go on.
TEST(JackOpensAfterAnEnd, AQueueThatDropsTheReleaseUnrunLetsOpensGo) {
  TestQueue queue;
  queue.queue([] {});
  noteJackServerEnded();
  EXPECT_FALSE(jackOpensAllowed());
  queue.dropAll();
  EXPECT_TRUE(jackOpensAllowed());
}

// The device's thread, and a device call (which that thread may be waiting
// on), are told at once: they take the lock and make no open.
TEST(JackOpensAfterAnEnd, ThreadsTheDevicesThreadWaitsOnNeverWait) {
  TestQueue queue;
  noteJackServerEnded();
  struct Seen {
    bool waited = true;
    bool locked = false;
    bool allowed = true;
  };
  const auto look = [] {
    Seen seen;
    seen.waited = awaitJackOpens(kForever);
    const std::unique_lock<std::shared_mutex> opening = holdJackOpens();
    seen.locked = opening.owns_lock();
    seen.allowed = jackOpensAllowed();
    return seen;
  };
  Seen onItsThread;
  std::thread its([&] {
    TestQueue::tIsIts = true;
    onItsThread = look();
  });
  its.join();
  Seen onACall;
  ASSERT_EQ(callDeviceServer(
                "open", [&] { onACall = look(); }, kDeviceCallLimit),
            DeviceCall::Returned);
  for (const Seen& seen : {onItsThread, onACall}) {
    EXPECT_FALSE(seen.waited);
    EXPECT_TRUE(seen.locked);
    EXPECT_FALSE(seen.allowed);
  }
}

TEST(JackOpensAfterAnEnd, AWaitEndsAtItsBound) {
  TestQueue queue;
  noteJackServerEnded();
  EXPECT_FALSE(awaitJackOpens(20ms));
  EXPECT_FALSE(jackOpensAllowed());
}

// In a child of its own: a quit request cannot be taken back.
TEST(JackOpensAfterAnEnd, AQuitEndsAWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installQuitSignalHandlers();
        static std::vector<std::function<void()>> queued;  // never run
        setJackQueuedWork({[](std::function<void()> task) {
                             queued.push_back(std::move(task));
                             return true;
                           },
                           [] { return false; }});
        noteJackServerEnded();
        auto waited = std::async(std::launch::async, [] { return awaitJackOpens(kForever); });
        (void)raise(SIGTERM);
        _exit(waited.get() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::platform
