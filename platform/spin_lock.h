// The spin lock of words only this process takes: a 32-bit word, 0 free and
// 1 held (the notify ring's writer lock, the engine heap's). A word that
// writers in other processes share, the IN ring's writer lock in the
// segment, is a platform/shared_spin_lock.h word: one of those may die
// holding it.
//
// Only for critical sections of a few dozen instructions that the audio
// thread may also enter: a waiter spins with the processor's pause hint
// instead of sleeping, so it never blocks on the scheduler. Not re-entrant.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/cpu.h"

namespace orvane::platform {

inline void spin_lock(std::atomic<uint32_t>& word) {
  while (word.exchange(1, std::memory_order_acquire) != 0) {
    while (word.load(std::memory_order_relaxed) != 0) cpu_relax();
  }
}

inline void spin_unlock(std::atomic<uint32_t>& word) { word.store(0, std::memory_order_release); }

// Holds the lock word for one scope.
class ScopedSpinLock {
 public:
  explicit ScopedSpinLock(std::atomic<uint32_t>& word) : mWord(word) { spin_lock(mWord); }
  ~ScopedSpinLock() { spin_unlock(mWord); }
  ScopedSpinLock(const ScopedSpinLock&) = delete;
  ScopedSpinLock& operator=(const ScopedSpinLock&) = delete;

 private:
  std::atomic<uint32_t>& mWord;
};

}  // namespace orvane::platform
