// A thread of the program's own that runs the tasks posted to it one at a
// time, in posting order: the one body behind the engine's worker, the
// recording thread and the MIDI port changes.
//
//   SerialWorker worker({"ov-midi-ports", SerialWorker::AtStop::DropQueued, 1024});
//   if (const platform::ThreadStart started = worker.start(); !started) ...;
//   if (worker.post([devices] { devices->rescan_ports(); }) == SerialWorker::Posted::Full) ...;
//
// Its rules are its user's: what a stop does with the tasks still queued
// (runs them, then ends; or drops them, the task under way ending first) and
// the most tasks that may wait (a post past it is refused, never waited on).
// A task posted while the thread does not run, or once a stop has begun, is
// refused. A start the system refuses is a result (platform/thread_start.h):
// nothing is queued then, and a later start tries again.
//
// While no task waits the thread may do a piece of other work (`Idle`,
// given to start): it returns when it wants to be called again, and a task
// posted meanwhile, a stop or wake() cuts that wait short. Tasks come first.
//
// A task that waits on what cannot be cut short (a disk that holds its
// writes) is given a bound by stopWithin: the thread is then left to end by
// itself once the task returns (running only what its stop rule runs), and
// the worker starts afresh on its next start. A task must not stop or
// destroy its own worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/thread_start.h"

namespace orvane::platform {

class SerialWorker {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  // Does a piece of work while no task waits and returns when it wants to be
  // called again (Clock::time_point::max(): only once woken). `stopping` is
  // set once a stop has begun: work not yet begun then is left undone.
  using Idle = std::function<Clock::time_point(const std::atomic<bool>& stopping)>;

  // What a stop does with the tasks queued and not yet begun.
  enum class AtStop { RunQueued, DropQueued };

  struct Rules {
    // The thread's system name (at most 15 characters are kept).
    std::string name;
    AtStop atStop = AtStop::DropQueued;
    // The most tasks that may wait (the one under way not counted); 0: no bound.
    size_t bound = 0;
  };

  enum class Posted {
    Queued,
    // The thread does not run, or a stop has begun.
    NotRunning,
    // `bound` tasks already wait.
    Full,
  };

  explicit SerialWorker(Rules rules);
  // stop().
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Starts the thread unless it runs; empty `idle`: the thread only runs
  // tasks. The refusal when the system makes no thread.
  [[nodiscard]] ThreadStart start(Idle idle = {});
  // Queues the task and never waits for it. An empty task is refused as if
  // the thread did not run.
  [[nodiscard]] Posted post(Task task);
  // Begins the stop (posts are refused from now on), applies the stop rule
  // to what is queued and joins the thread. Safe more than once, and on a
  // worker never started; a later start() runs the thread again.
  void stop();
  // stop(), but the thread is given at most `bound` to end. False when it has
  // not: it is left to end by itself, everything its task uses must outlive
  // it, and what it was given (the queue, the idle work) it keeps.
  [[nodiscard]] bool stopWithin(std::chrono::milliseconds bound);
  // Cuts short the wait after an idle call, so that it is called again.
  void wake();
  // Waits at most `limit` until no task waits nor is under way; true at once
  // once a stop has begun.
  [[nodiscard]] bool waitDrained(std::chrono::milliseconds limit);
  // The thread runs and no stop has begun.
  [[nodiscard]] bool running() const;

 private:
  // What the thread reads: owned with the thread, so that a thread left to
  // end by itself never reads a worker that is gone.
  struct Shared;
  static void run(Shared& s, const Idle& idle);
  // Marks the stop begun under the lock and moves out what the stop rule
  // drops, to be destroyed by the caller after the lock: a task's captures may
  // name what its owner is about to destroy.
  std::deque<Task> beginStop();

  const Rules mRules;
  std::shared_ptr<Shared> mShared;
  std::thread mThread;
};

}  // namespace orvane::platform
