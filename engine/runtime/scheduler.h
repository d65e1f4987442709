// The store of timed messages: a fixed number of event slots, a binary
// min-heap ordered by time and then by arrival, and a payload arena.
//
// The audio thread inserts timed bundles, "/schedule" messages and MIDI clock
// ticks, and in every block takes out, in order, the events that fall due
// within the block. Nothing allocates: slots, heap, arena and the scratch
// table of compaction are members of fixed size, so the store can live in
// static storage. Not thread-safe: one thread (the audio thread) owns it.
//
// Times are NTP 32.32 values ordered as unsigned numbers, so present-day
// times (top bit set) sort after small tags such as 2 and every event falls
// due once the block clock passes it; events of equal time leave in the order
// they were inserted.
//
// An event taken out with pop() keeps its slot and payload, marked as being
// performed, until release(): cancelling by tag and rebuilding the heap
// meanwhile (a "/sched/flush" that is itself a scheduled message) can neither
// put it back into the heap nor hand its slot to another event.
//
// An event may carry its place among the IN records (in_record_place.h): a
// cold switch that discards it answers it there among the client's packets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/runtime/in_record_place.h"
#include "engine/runtime/ntp_time.h"

namespace orvane {

template <uint32_t Capacity, uint32_t ArenaBytes>
class BasicScheduler {
  static_assert(Capacity >= 1 && Capacity < 0x7FFFFFFF);
  static_assert(ArenaBytes % 4 == 0);

 public:
  static constexpr uint32_t kCapacity = Capacity;
  static constexpr uint32_t kArenaBytes = ArenaBytes;

  // One event taken out of the heap; payload stays valid until release(slot).
  struct Event {
    NtpTime time;
    uint32_t tag;
    uint32_t sourceId;
    const uint8_t* payload;
    uint32_t length;
    int32_t slot;
    InPlace place;  // bring-up 0: it came from no IN record
  };

  // Every byte of the store is touched here, once, so that the audio thread
  // never meets a page the system has yet to give it.
  BasicScheduler() {
    mHeap.fill(HeapEntry{});
    mScratch.fill(Scratch{});
    std::memset(mArena, 0, ArenaBytes);
    reset();
  }

  // Arena position 0, heap empty, every slot free, free list 0 -> 1 -> ... in
  // slot order. The sequence counter is never reset.
  void reset() {
    mArenaPos = 0;
    mHeldBytes = 0;
    mHeapCount = 0;
    mActive = 0;
    for (uint32_t i = 0; i < Capacity; ++i) {
      mSlots[i].state = SlotState::Free;
      mSlots[i].length = 0;
      mSlots[i].nextFree = (i + 1 < Capacity) ? static_cast<int32_t>(i + 1) : -1;
    }
    mFreeHead = 0;
  }

  // Stores a copy of the payload. False when the heap is full, no slot is
  // free, or the arena has no room for it even after compaction (which is
  // tried only when it would make the room). place: where it came among the
  // IN records, if it came from one.
  [[nodiscard]] bool insert(NtpTime time, uint32_t tag, uint32_t sourceId, const void* payload, uint32_t length,
                            InPlace place = {}) {
    if (mHeapCount >= Capacity || mFreeHead < 0 || length > ArenaBytes) return false;
    const uint32_t padded = padded4(length);
    if (uint64_t{mHeldBytes} + padded > ArenaBytes) return false;
    if (uint64_t{mArenaPos} + padded > ArenaBytes) compact();
    const int32_t slot = mFreeHead;
    Slot& s = mSlots[slot];
    mFreeHead = s.nextFree;
    ++mActive;
    if (length > 0) std::memcpy(mArena + mArenaPos, payload, length);
    s.offset = mArenaPos;
    mArenaPos += padded;
    mHeldBytes += padded;
    s.time = time;
    s.tag = tag;
    s.sourceId = sourceId;
    s.length = length;
    s.sequence = mNextSequence++;
    s.place = place;
    s.state = SlotState::Pending;
    s.nextFree = -1;
    mHeap[mHeapCount] = HeapEntry{time, s.sequence, slot};
    siftUp(mHeapCount);
    ++mHeapCount;
    return true;
  }

  bool empty() const { return mHeapCount == 0; }
  // Events waiting in the heap.
  uint32_t pending() const { return mHeapCount; }
  // Slots held: waiting events and the one being performed.
  uint32_t active() const { return mActive; }
  // Time of the earliest waiting event; only when !empty().
  NtpTime earliest() const { return mHeap[0].time; }

  // The earliest waiting event, left where it is (only when !empty()); its
  // payload stays valid until the store changes.
  Event peek() const { return eventOf(mHeap[0].slot); }

  // Takes the earliest event out of the heap (only when !empty()). Its slot
  // is held until release().
  Event pop() {
    const HeapEntry top = mHeap[0];
    --mHeapCount;
    if (mHeapCount > 0) {
      mHeap[0] = mHeap[mHeapCount];
      siftDown(0);
    }
    Slot& s = mSlots[top.slot];
    s.state = SlotState::Performing;
    return eventOf(top.slot);
  }

  // Frees the slot of an event taken with pop(). A slot already free is left.
  void release(int32_t slot) {
    if (slot < 0 || static_cast<uint32_t>(slot) >= Capacity) return;
    if (mSlots[slot].state == SlotState::Free) return;
    freeSlot(slot);
  }

  // Calls f(const Event&) for the waiting events due by `until` (time at or
  // before it), in no particular order, until f answers false. Visits only
  // those and the heap entries right below them: what is due is the top of
  // the heap.
  template <class F>
  void forEachDue(NtpTime until, F&& f) const {
    (void)visitDue(0, until, f);
  }

  // Calls f(const Event&) for every event waiting in the heap, in slot order
  // (not by time); the store is left as it is.
  template <class F>
  void forEachWaiting(F&& f) const {
    for (uint32_t i = 0; i < Capacity; ++i) {
      const Slot& s = mSlots[i];
      if (s.state == SlotState::Pending) f(eventOf(static_cast<int32_t>(i)));
    }
  }

  // Cancels every waiting event with the tag; rebuilds the heap when any was
  // cancelled. Returns the number cancelled.
  uint32_t cancelTag(uint32_t tag) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < Capacity; ++i) {
      if (mSlots[i].state != SlotState::Pending || mSlots[i].tag != tag) continue;
      freeSlot(static_cast<int32_t>(i));
      ++count;
    }
    if (count > 0) rebuildHeap();
    return count;
  }

  // Cancels every waiting event that pick(const Event&) chooses, handing
  // each to cancelled(const Event&) in the order they were inserted (its
  // payload is valid for that call only; cancelled inserts nothing): a
  // client told of what was cancelled hears it in the order it sent it,
  // whichever slots the events took. The others keep their time and their
  // order. Rebuilds the heap when any was cancelled. Returns the number
  // cancelled.
  template <class Pick, class Cancelled>
  uint32_t cancelIf(Pick&& pick, Cancelled&& cancelled) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < Capacity; ++i)
      if (mSlots[i].state == SlotState::Pending && pick(eventOf(static_cast<int32_t>(i))))
        mScratch[count++] = Scratch{static_cast<int32_t>(i), 0, 0};
    std::sort(mScratch.begin(), mScratch.begin() + count,
              [this](const Scratch& a, const Scratch& b) { return mSlots[a.slot].sequence < mSlots[b.slot].sequence; });
    for (uint32_t k = 0; k < count; ++k) {
      cancelled(eventOf(mScratch[k].slot));
      freeSlot(mScratch[k].slot);
    }
    if (count > 0) rebuildHeap();
    return count;
  }

  // The heap again from the waiting slots, in slot order, then heap order.
  void rebuildHeap() {
    mHeapCount = 0;
    for (uint32_t i = 0; i < Capacity; ++i)
      if (mSlots[i].state == SlotState::Pending)
        mHeap[mHeapCount++] = HeapEntry{mSlots[i].time, mSlots[i].sequence, static_cast<int32_t>(i)};
    for (uint32_t i = mHeapCount / 2; i-- > 0;) siftDown(i);
  }

 private:
  enum class SlotState : uint8_t { Free, Pending, Performing };

  struct Slot {
    NtpTime time;
    uint64_t sequence;
    uint32_t tag;
    uint32_t offset;
    uint32_t length;
    uint32_t sourceId;
    InPlace place;
    SlotState state;
    int32_t nextFree;
  };

  struct HeapEntry {
    NtpTime time;
    uint64_t sequence;
    int32_t slot;
  };

  struct Scratch {
    int32_t slot;
    uint32_t offset;
    uint32_t length;
  };

  Event eventOf(int32_t slot) const {
    const Slot& s = mSlots[slot];
    return Event{s.time, s.tag, s.sourceId, mArena + s.offset, s.length, slot, s.place};
  }

  static constexpr uint32_t padded4(uint32_t n) { return static_cast<uint32_t>((uint64_t{n} + 3) & ~uint64_t{3}); }

  static bool before(const HeapEntry& a, const HeapEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.sequence < b.sequence;
  }

  void siftUp(uint32_t i) {
    const HeapEntry e = mHeap[i];
    while (i > 0) {
      const uint32_t parent = (i - 1) / 2;
      if (!before(e, mHeap[parent])) break;
      mHeap[i] = mHeap[parent];
      i = parent;
    }
    mHeap[i] = e;
  }

  void siftDown(uint32_t i) {
    const HeapEntry e = mHeap[i];
    for (;;) {
      const uint64_t left = uint64_t{i} * 2 + 1;
      if (left >= mHeapCount) break;
      uint32_t child = static_cast<uint32_t>(left);
      if (child + 1 < mHeapCount && before(mHeap[child + 1], mHeap[child])) ++child;
      if (!before(mHeap[child], e)) break;
      mHeap[i] = mHeap[child];
      i = child;
    }
    mHeap[i] = e;
  }

  // The due entries of the subheap at i, parents before children; false once
  // f has answered false. Recurses no deeper than the heap is high.
  template <class F>
  bool visitDue(uint32_t i, NtpTime until, F& f) const {
    if (i >= mHeapCount || until < mHeap[i].time) return true;
    if (!f(eventOf(mHeap[i].slot))) return false;
    const uint64_t left = uint64_t{i} * 2 + 1;
    return left >= mHeapCount ||
           (visitDue(static_cast<uint32_t>(left), until, f) && visitDue(static_cast<uint32_t>(left + 1), until, f));
  }

  void freeSlot(int32_t slot) {
    Slot& s = mSlots[slot];
    mHeldBytes -= padded4(s.length);
    s.state = SlotState::Free;
    s.length = 0;
    s.nextFree = mFreeHead;
    mFreeHead = slot;
    if (mActive > 0 && --mActive == 0) mArenaPos = 0;
  }

  // Moves the payloads of held slots back to back from offset 0, in offset
  // order, so the free bytes gather at the end of the arena.
  void compact() {
    if (mActive == 0) {
      mArenaPos = 0;
      return;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < Capacity; ++i)
      if (mSlots[i].state != SlotState::Free && mSlots[i].length > 0)
        mScratch[n++] = Scratch{static_cast<int32_t>(i), mSlots[i].offset, mSlots[i].length};
    std::sort(mScratch.begin(), mScratch.begin() + n,
              [](const Scratch& a, const Scratch& b) { return a.offset < b.offset; });
    uint32_t pos = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const Scratch& e = mScratch[k];
      if (e.offset != pos) std::memmove(mArena + pos, mArena + e.offset, e.length);
      mSlots[e.slot].offset = pos;
      pos += padded4(e.length);
    }
    mArenaPos = pos;
  }

  std::array<Slot, Capacity> mSlots;
  std::array<HeapEntry, Capacity> mHeap;
  std::array<Scratch, Capacity> mScratch;
  alignas(8) uint8_t mArena[ArenaBytes];
  uint32_t mArenaPos = 0;
  // The padded bytes of the held payloads: what compaction would leave.
  uint32_t mHeldBytes = 0;
  uint32_t mHeapCount = 0;
  uint32_t mActive = 0;
  int32_t mFreeHead = -1;
  uint64_t mNextSequence = 0;
};

// The engine's store: 8,192 events, timed bundles and "/schedule"s of the
// clients and the MIDI clock's ticks together, so that a sequencer's
// look-ahead of seconds never meets the bound; 512 bytes of payload for each
// (an ordinary timed "/s_new" or "/n_free" takes about a hundred), 4 MiB in
// all, held from the start.
inline constexpr uint32_t kSchedulerCapacity = 8192;
inline constexpr uint32_t kSchedulerEventBytes = 512;
inline constexpr uint32_t kSchedulerArenaBytes = kSchedulerCapacity * kSchedulerEventBytes;
using Scheduler = BasicScheduler<kSchedulerCapacity, kSchedulerArenaBytes>;

}  // namespace orvane
