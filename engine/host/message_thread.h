// MessageThread: the one road from any thread to JUCE's message thread (the
// program's main thread), which owns the audio device layer's objects.
//
// `main` owns it, declared after the JUCE initialiser, and closes it before
// the message manager goes: a device call abandoned past its bound may return
// at any later moment, the program's end included, and hands what it leaves
// (a device manager to close, one built too late) to the message thread; once
// the road is closed that hand-over is refused instead of reading a message
// manager being deleted. A copy is the same road (the copies share one
// gate), so a late hand-over holds the road, never a reference to `main`'s
// frame. An owner that was given none (a test's engine) makes its own.
//
// The engine's device changes pass through a gate of the engine's own
// (DeviceThread, open from boot to shutdown) that posts on this road.
//
//   MessageThread messageThread;                 // main
//   OrvaneEngine engine(messageThread);
//   messageThread.post([late] { delete late; });  // any thread
//   messageThread.call(task, 200);                // any thread, bounded
//   messageThread.close();                        // before JUCE shuts down
#pragma once

#include <functional>
#include <memory>

namespace orvane {

class MessageThread {
 public:
  // Open until close().
  MessageThread();

  // Whether the caller is the message thread, or there is none (a test that
  // made no message manager): what would run there may run in place.
  [[nodiscard]] static bool isCurrent();

  // Queues fn on the message thread; false (fn is dropped, never run) when
  // the road is closed or the message manager refuses it. Never runs fn in
  // place and never waits on the message thread.
  bool post(std::function<void()> fn) const;

  // Runs the task on the message thread and waits for it at most timeoutMs
  // (a negative time-out counts as 0).
  //
  // Runs it in place, returning true, when isCurrent(). When the message
  // thread has not started the task by the time-out (or the road refused it),
  // the task runs here on the calling thread instead and the result is false;
  // the late message-thread call then does nothing. When the message thread
  // has started it, the caller waits for it to finish and the result is true.
  // The task runs exactly once either way. A task that throws on the message
  // thread is reported through the host logger and still counts as finished,
  // so the caller is never left waiting.
  bool call(std::function<void()> task, int timeoutMs) const;

  // Closes the road for every copy: posts after it return false. Waits for a
  // post under way.
  void close() const;

 private:
  struct Road;
  std::shared_ptr<Road> mRoad;
};

}  // namespace orvane
