// A wake-up call that any thread may send without blocking: the audio thread
// (which takes no lock) tells a worker that something is waiting for it.
//
// Signals are counted, so none is lost: a signal sent before the worker
// waits ends its next wait at once. A worker that consumes its work by
// looking at shared state may wake more often than there is work; it simply
// waits again.
#pragma once

#include <semaphore.h>

#include <chrono>

namespace orvane::platform {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Never blocks, takes no lock, allocates nothing (safe on the audio thread).
  void signal() noexcept;
  // Consumes one signal, waiting for it as long as it takes.
  void wait() noexcept;
  // Consumes one signal, waiting for it until the deadline; false when the
  // deadline passed first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  sem_t mSem;
};

}  // namespace orvane::platform
