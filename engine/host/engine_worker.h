// The engine's worker thread: slow host work (device switches, scheduled
// switches, device reports, audio recovery) that must not run on the gateway
// thread, the audio thread or a network thread.
//
// Tasks run one at a time, in posting order, on one thread that starts with
// the first post. stop() lets every task already queued run, then joins the
// thread; tasks posted once stop() has begun are discarded. Destroying the
// worker stops it, so an owner that never called stop() still joins the
// thread. A task must not call stop() or destroy its own worker.
#pragma once

#include <functional>
#include <mutex>

#include "platform/serial_worker.h"
#include "platform/thread_start.h"

namespace orvane {

class EngineWorker {
 public:
  using Task = std::function<void()>;

  EngineWorker() = default;
  ~EngineWorker();
  EngineWorker(const EngineWorker&) = delete;
  EngineWorker& operator=(const EngineWorker&) = delete;

  // Queues a task and never waits for it. An empty task, or any task once
  // stop() has begun, is dropped. The refusal when the system makes no
  // thread for the worker (the task is then dropped too, and a later post
  // tries again).
  [[nodiscard]] platform::ThreadStart post(Task task);

  // Sets the stop flag, wakes the thread and joins it after the queue has
  // drained. Safe to call more than once and on a worker never started.
  void stop();

  // Whether the thread has been started (by a post).
  [[nodiscard]] bool started() const;
  // Whether stop() has begun: posts from now on are dropped.
  [[nodiscard]] bool stopping() const;

 private:
  // Guards the flags, and a post's start against stop(): a worker stopped
  // once never starts again.
  mutable std::mutex mMutex;
  bool mStop = false;
  bool mStarted = false;
  platform::SerialWorker mThread{{"ov-engine-work", platform::SerialWorker::AtStop::RunQueued}};
};

}  // namespace orvane
