// The positions of a first-in first-out buffer of `capacity` items between
// one writer thread and one reader thread; the items live in the caller's
// storage. Each side asks for up to n items and is given one or two regions
// (the second starting at 0 when the first reaches the end), fills or reads
// them, then commits what it used.
//
// Lock-free and allocation-free; all `capacity` items are usable. Counts are
// 64-bit and only grow, so they never wrap in practice and full and empty
// cannot be confused.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace orvane {

class FifoIndex {
 public:
  struct Regions {
    int32_t start1, size1, start2, size2;
    int32_t total() const { return size1 + size2; }
  };

  explicit FifoIndex(int32_t capacity) : mCapacity(capacity > 0 ? capacity : 0) {}
  int32_t capacity() const { return mCapacity; }

  // Writer: room for up to n items.
  Regions prepareToWrite(int32_t n) const {
    const uint64_t w = mWritten.load(std::memory_order_relaxed);
    const uint64_t r = mRead.load(std::memory_order_acquire);
    return RegionsAt(w, std::min<int64_t>(n, mCapacity - static_cast<int64_t>(w - r)));
  }
  // Writer: n items written into what prepareToWrite offered become readable.
  void finishedWrite(int32_t n) {
    mWritten.store(mWritten.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  // Reader: up to n items ready.
  Regions prepareToRead(int32_t n) const {
    const uint64_t r = mRead.load(std::memory_order_relaxed);
    const uint64_t w = mWritten.load(std::memory_order_acquire);
    return RegionsAt(r, std::min<int64_t>(n, static_cast<int64_t>(w - r)));
  }
  // Reader: n items read from what prepareToRead offered are free again.
  void finishedRead(int32_t n) { mRead.store(mRead.load(std::memory_order_relaxed) + n, std::memory_order_release); }

  // Items ready to read now (exact on the reader's side).
  int32_t ready() const {
    return static_cast<int32_t>(mWritten.load(std::memory_order_acquire) - mRead.load(std::memory_order_acquire));
  }

 private:
  Regions RegionsAt(uint64_t position, int64_t n) const {
    if (n <= 0 || mCapacity == 0) return Regions{0, 0, 0, 0};
    const auto start = static_cast<int32_t>(position % static_cast<uint64_t>(mCapacity));
    const int32_t first = static_cast<int32_t>(std::min<int64_t>(n, mCapacity - start));
    return Regions{start, first, 0, static_cast<int32_t>(n - first)};
  }

  const int32_t mCapacity;
  alignas(64) std::atomic<uint64_t> mWritten{0};
  alignas(64) std::atomic<uint64_t> mRead{0};
};

}  // namespace orvane
