// A fixed ring of N slots between one producer thread and one consumer
// thread, used in place: the producer fills the slot reserve() offers and
// publishes it with commit(); the consumer reads front() and frees it with
// pop(). One slot always stays free, so N - 1 entries fit.
//
// Lock-free and allocation-free on both sides, so either side may be the
// audio thread. Each index is written by one side only; the other side reads
// it with acquire ordering, so a published slot is seen complete.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

template <class T, uint32_t N>
class SpscRing {
  static_assert(N >= 2, "a ring needs one slot kept free and one in use");

 public:
  static constexpr uint32_t kCapacity = N - 1;

  // Producer: the slot to fill next, or none when the ring is full. Calling
  // it again before commit() offers the same slot.
  T* reserve() {
    const uint32_t w = mWrite.load(std::memory_order_relaxed);
    if (Next(w) == mRead.load(std::memory_order_acquire)) return nullptr;
    return &mSlots[w];
  }
  // Producer: publishes the slot reserve() offered (which must have been
  // offered).
  void commit() { mWrite.store(Next(mWrite.load(std::memory_order_relaxed)), std::memory_order_release); }

  // Consumer: the oldest published entry, or none.
  T* front() {
    const uint32_t r = mRead.load(std::memory_order_relaxed);
    if (r == mWrite.load(std::memory_order_acquire)) return nullptr;
    return &mSlots[r];
  }
  // Consumer: frees the entry front() offered (which must exist).
  void pop() { mRead.store(Next(mRead.load(std::memory_order_relaxed)), std::memory_order_release); }

  // Entries held now; exact only on a side that holds its own index still.
  uint32_t size() const {
    const uint32_t w = mWrite.load(std::memory_order_acquire);
    const uint32_t r = mRead.load(std::memory_order_acquire);
    return (w + N - r) % N;
  }

 private:
  static uint32_t Next(uint32_t i) { return i + 1 == N ? 0 : i + 1; }

  T mSlots[N]{};
  alignas(64) std::atomic<uint32_t> mWrite{0};
  alignas(64) std::atomic<uint32_t> mRead{0};
};

}  // namespace orvane
