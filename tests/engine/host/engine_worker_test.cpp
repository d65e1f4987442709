// The engine worker (order, drain on stop, posts after stop, destruction
// without stop) and calls onto the message thread (in place, pumped,
// blocked past the time-out, claimed late).
#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/host/engine_worker.h"
#include "engine/host/message_thread.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/thread_starts_refused.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Records which task ran, in what order, on which thread.
struct Runs {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  void add(int i) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(i);
    threads.push_back(std::this_thread::get_id());
  }
};

TEST(EngineWorker, RunsQueuedTasksInOrderOnOneThreadBeforeStopping) {
  Runs runs;
  EngineWorker worker;
  EXPECT_FALSE(worker.started());
  // The first task holds the worker so the rest are certainly queued when
  // stop() begins: they must still run, in order.
  std::atomic<bool> release{false};
  (void)worker.post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    runs.add(0);
  });
  for (int i = 1; i <= 3; ++i) (void)worker.post([&runs, i] { runs.add(i); });
  (void)worker.post(nullptr);  // ignored
  EXPECT_TRUE(worker.started());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  worker.stop();
  releaser.join();
  EXPECT_EQ(runs.order, (std::vector<int>{0, 1, 2, 3}));
  for (const auto& id : runs.threads) {
    EXPECT_EQ(id, runs.threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
  worker.stop();  // a second stop finds nothing to do
}

TEST(EngineWorker, PostsAfterStopAreDropped) {
  EngineWorker never;
  never.stop();
  bool ran = false;
  EXPECT_TRUE(never.post([&] { ran = true; }));  // dropped, not refused
  EXPECT_FALSE(never.started());                 // no thread for a discarded task
  EXPECT_FALSE(ran);

  // A task that posts while the worker drains for stop: the new task is
  // dropped, the one queued before stop() still runs.
  Runs runs;
  EngineWorker worker;
  (void)worker.post([&] {
    while (!worker.stopping()) std::this_thread::sleep_for(1ms);
    (void)worker.post([&] { runs.add(99); });
    runs.add(1);
  });
  (void)worker.post([&] { runs.add(2); });
  std::thread stopper([&] { worker.stop(); });
  stopper.join();
  EXPECT_EQ(runs.order, (std::vector<int>{1, 2}));
}

// The system makes no thread for the worker: the post says why and its task
// never runs, not even once a later post has started the thread.
TEST(EngineWorker, APostTheSystemGivesNoThreadIsRefusedWithTheReasonAndItsTaskDropped) {
  Runs runs;
  EngineWorker worker;
  platform::ThreadStart posted;
  test::runWithThreadStartsRefused([&] { posted = worker.post([&] { runs.add(1); }); });
  EXPECT_FALSE(posted);
  EXPECT_EQ(posted.reason(), "Resource temporarily unavailable");
  EXPECT_FALSE(worker.started());
  EXPECT_TRUE(worker.post([&] { runs.add(2); }));
  worker.stop();
  EXPECT_EQ(runs.order, (std::vector<int>{2}));
}

TEST(EngineWorker, DestructionWithoutStopJoinsAfterTheQueue) {
  Runs runs;
  {
    EngineWorker worker;
    (void)worker.post([&] {
      std::this_thread::sleep_for(30ms);
      runs.add(1);
    });
    (void)worker.post([&] { runs.add(2); });
  }  // no stop(): the destructor must drain and join, not hang or leak the thread
  EXPECT_EQ(runs.order, (std::vector<int>{1, 2}));
}

TEST(EngineWorker, AThrowingTaskDoesNotEndTheWorker) {
  Runs runs;
  EngineWorker worker;
  test::captureStderr();
  (void)worker.post([] { throw std::runtime_error("device vanished"); });
  (void)worker.post([&] { runs.add(1); });
  worker.stop();
  test::capturedStderr();
  EXPECT_EQ(runs.order, (std::vector<int>{1}));
}

// The test's main thread is the message thread.
class MessageThreadTest : public ::testing::Test {
 protected:
  juce::ScopedJuceInitialiser_GUI juce;
  // Pumps the message loop until done is set (bounded).
  void pumpUntil(const std::atomic<bool>& done) {
    auto* mm = juce::MessageManager::getInstance();
    for (int i = 0; i < 500 && !done; ++i) mm->runDispatchLoopUntil(10);
    ASSERT_TRUE(done);
  }
};

TEST_F(MessageThreadTest, OnTheMessageThreadRunsInPlace) {
  std::thread::id ranOn;
  EXPECT_TRUE(MessageThread().call([&] { ranOn = std::this_thread::get_id(); }, 1000));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MessageThreadTest, FromAnotherThreadRunsOnTheMessageThread) {
  const auto main = std::this_thread::get_id();
  std::atomic<bool> finished{false};
  std::atomic<int> count{0};
  bool result = false;
  std::thread::id ranOn;
  std::thread caller([&] {
    result = MessageThread().call(
        [&] {
          ranOn = std::this_thread::get_id();
          count++;
        },
        5000);
    finished = true;
  });
  pumpUntil(finished);
  caller.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ranOn, main);
  EXPECT_EQ(count, 1);
}

TEST_F(MessageThreadTest, BlockedMessageThreadTimesOutAndTheLateCallDoesNothing) {
  std::atomic<int> count{0};
  std::thread::id ranOn;
  bool result = true;
  // The message thread is busy joining the caller: it cannot answer.
  std::thread caller([&] {
    result = MessageThread().call(
        [&] {
          ranOn = std::this_thread::get_id();
          count++;
        },
        50);
  });
  const auto callerId = caller.get_id();
  caller.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(ranOn, callerId);
  EXPECT_EQ(count, 1);
  // The posted closure arrives late and must not run the task again.
  juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
  EXPECT_EQ(count, 1);
}

TEST_F(MessageThreadTest, StartedLateOnTheMessageThreadIsWaitedFor) {
  // The message thread picks the task up well within the time-out but keeps
  // running it past the time-out: the caller must wait for it, not run it a
  // second time.
  std::atomic<bool> finished{false};
  std::atomic<int> count{0};
  bool result = false;
  std::thread caller([&] {
    result = MessageThread().call(
        [&] {
          count++;
          std::this_thread::sleep_for(700ms);
        },
        500);
    finished = true;
  });
  pumpUntil(finished);
  caller.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(count, 1);
}

TEST_F(MessageThreadTest, AThrowingTaskDoesNotLeaveTheCallerWaiting) {
  std::atomic<bool> finished{false};
  bool result = false;
  test::captureStderr();
  std::thread caller([&] {
    result = MessageThread().call([] { throw std::runtime_error("rebuild failed"); }, 60000);
    finished = true;
  });
  pumpUntil(finished);
  caller.join();
  test::capturedStderr();
  EXPECT_TRUE(result);
}

TEST_F(MessageThreadTest, ShutdownOnTheMessageThreadWhileAWorkerTaskWaitsForIt) {
  // The engine's shutdown runs on the message thread and joins the worker;
  // a recovery task on the worker meanwhile wants the message thread. The
  // time-out must let the task finish on the worker so the join returns.
  std::atomic<bool> taskStarted{false};
  std::atomic<int> count{0};
  std::atomic<int> result{-1};
  std::thread::id ranOn;
  std::thread::id workerThread;
  {
    EngineWorker worker;
    (void)worker.post([&] {
      workerThread = std::this_thread::get_id();
      taskStarted = true;
      result = MessageThread().call(
          [&] {
            ranOn = std::this_thread::get_id();
            count++;
          },
          100);
    });
    while (!taskStarted) std::this_thread::sleep_for(1ms);
  }  // destroyed on the message thread without pumping it
  EXPECT_EQ(result, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ranOn, workerThread);
  juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
  EXPECT_EQ(count, 1);
}

TEST(MessageThreadCall, WithoutAMessageManagerRunsInPlace) {
  ASSERT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
  int count = 0;
  std::thread other([&] { EXPECT_TRUE(MessageThread().call([&] { ++count; }, 10)); });
  other.join();
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace orvane
