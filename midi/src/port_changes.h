// The MIDI service's port changes (opening and closing ports, the rescans a
// client asks for) on a thread of their own, "ov-midi-ports", one at a
// time in the order asked. Such a change calls the port layer, which waits
// on a JACK server that does not answer (stopped, hung) for as long as it
// does not: that holds this thread alone, never the gateway that serves
// every client, and a shutdown abandons it within its bound.
//
//   PortChanges changes;
//   if (!changes.start()) ...;
//   changes.post([devices] { devices->open_output_port("synth"); });
//
// At most kMaxWaiting changes wait; one past that is dropped, with a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/thread_start.h"

namespace orvane::midi {

class PortChanges {
 public:
  static constexpr size_t kMaxWaiting = 1024;

  PortChanges() = default;
  // Stops the thread: what still waits is dropped, the change under way
  // ends first.
  ~PortChanges();
  PortChanges(const PortChanges&) = delete;
  PortChanges& operator=(const PortChanges&) = delete;

  [[nodiscard]] platform::ThreadStart start();
  // Queues the change; false when it was dropped.
  bool post(std::function<void()> change);
  // Waits at most the limit until every change posted before has been
  // made; false when one has not.
  bool waitDone(std::chrono::milliseconds limit);

 private:
  void run();

  std::mutex mMutex;
  std::condition_variable mWake;
  std::condition_variable mDone;
  bool mBusy = false;  // a change is being made
  std::deque<std::function<void()>> mWaiting;
  bool mStop = false;
  std::thread mThread;
};

}  // namespace orvane::midi
