// DeviceThread: where the engine changes its audio devices.
//
// The audio device layer changes its own device objects on JUCE's message
// thread (a JACK device recounts its channels there whenever its ports
// connect), so every change the engine makes runs there as well: switches,
// reopen and recovery, input enabling. Other threads hand theirs over by the
// program's road (message_thread.h). The gateway, which must keep answering
// clients, posts and goes on; the worker, which has nothing else to do
// meanwhile, calls and waits.
//
// It is the engine's gate on that road: open from boot to shutdown, so that
// no device change starts once the engine goes down, while the road itself
// stays open until the program ends.
//
// Without a message manager (a test that made none) the caller is the only
// thread that changes devices, and every task runs in place.
//
//   DeviceThread devices(messageThread);
//   devices.post([&] { session.enableInputs(2); reply(); });  // gateway
//   devices.call([&] { result = session.switchDevice(...); }); // worker
//   devices.close();                                         // shutdown
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/host/message_thread.h"

namespace orvane {

class DeviceThread {
 public:
  explicit DeviceThread(MessageThread road) : mRoad(std::move(road)) {}

  // Runs the task on the message thread, in place when
  // MessageThread::isCurrent(). False when closed or refused by the road:
  // the task never runs.
  bool post(std::function<void()> task);
  // The same, queued behind what the message thread has to do even when
  // called there (never in place): for what the caller must not wait on.
  bool queue(std::function<void()> task);
  // Runs the task there and waits until it has run. False when the thread
  // was closed before the task started: it never runs then.
  bool call(std::function<void()> task);
  // From now on no task starts, and callers waiting for one that had not
  // started are let go; a task running on the message thread is waited for.
  void close();
  // Accepts tasks again (a new boot).
  void open();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int running = 0;
  };
  MessageThread mRoad;
  // Shared with the posted tasks, which may come up after the engine went.
  std::shared_ptr<State> mState = std::make_shared<State>();
};

}  // namespace orvane
