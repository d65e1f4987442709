// The single-producer single-consumer queue between Link's thread (which
// receives Link Audio buffers) and the audio thread (which renders them).
//
// The slots are allocated once, at construction; neither end allocates or
// locks afterwards. The writer fills the slot prepare() gives it and
// publishes it; the reader sees published slots only after refresh(), so a
// render works on one fixed set of buffers however fast new ones arrive, and
// releases them from the front in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane {

template <class T>
class LinkAudioQueue {
 public:
  // capacity slots, each value-initialised.
  explicit LinkAudioQueue(size_t capacity) : mSlots(std::make_unique<T[]>(capacity)), mCapacity(capacity) {}

  LinkAudioQueue(const LinkAudioQueue&) = delete;
  LinkAudioQueue& operator=(const LinkAudioQueue&) = delete;

  size_t capacity() const { return mCapacity; }

  // ---- Writer end (one thread) ----
  // The next free slot, or null when every slot is queued.
  T* prepare() noexcept {
    const uint64_t w = mWrite.load(std::memory_order_relaxed);
    if (w - mRead.load(std::memory_order_acquire) >= mCapacity) return nullptr;
    return &mSlots[w % mCapacity];
  }
  // Hands the slot prepare() gave to the reader.
  void publish() noexcept { mWrite.store(mWrite.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // ---- Reader end (one thread) ----
  // Makes every slot published so far visible to the reader.
  void refresh() noexcept { mVisible = mWrite.load(std::memory_order_acquire); }
  size_t size() const noexcept { return static_cast<size_t>(mVisible - mReadLocal); }
  bool empty() const noexcept { return mVisible == mReadLocal; }
  // The i-th visible slot from the front (i < size()).
  T& at(size_t i) noexcept { return mSlots[(mReadLocal + i) % mCapacity]; }
  T& front() noexcept { return at(0); }
  // Gives the front slot back to the writer.
  void pop() noexcept {
    ++mReadLocal;
    mRead.store(mReadLocal, std::memory_order_release);
  }

 private:
  std::unique_ptr<T[]> mSlots;
  const size_t mCapacity;
  // Counts of slots ever published and released; they never wrap in practice.
  std::atomic<uint64_t> mWrite{0};
  std::atomic<uint64_t> mRead{0};
  // Reader-only copies.
  uint64_t mVisible = 0;
  uint64_t mReadLocal = 0;
};

}  // namespace orvane
