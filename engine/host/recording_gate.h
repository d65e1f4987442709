// The way from the recording's thread into the engine (see
// recording_control.h): everything of the engine that thread reaches is
// behind it, and the shutdown closes it, so a call that still waits on the
// disk once the engine went touches nothing of it again.
#pragma once

#include <atomic>
#include <mutex>

namespace orvane {

// Open while the engine is there. What runs through it takes no file call,
// so closing it waits a moment at most.
class RecordingGate {
 public:
  // Runs what while the gate is open; false (what not run) once closed.
  template <typename What>
  bool run(What&& what) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen) return false;
    what();
    return true;
  }
  // From now on run() runs nothing; returns once nothing runs through it.
  // what runs under the same hold, as the last thing through.
  template <typename What>
  void close(What&& what) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOpen) what();
    mOpen = false;
  }

  // Whether the recording's thread, outside the gate, fills a start's
  // buffer (memory only: seconds at a very high rate) rather than making a
  // call the disk may hold: a shutdown that cannot wait for that thread
  // names the one that holds it. Set by that thread.
  void markFillingBuffer(bool filling) { mFillingBuffer.store(filling, std::memory_order_relaxed); }
  [[nodiscard]] bool fillingBuffer() const { return mFillingBuffer.load(std::memory_order_relaxed); }

 private:
  std::mutex mMutex;
  bool mOpen = true;
  std::atomic<bool> mFillingBuffer{false};
};

}  // namespace orvane
