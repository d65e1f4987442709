#include "engine/services/in_record_came.h"

#include <atomic>

#include "platform/system_time.h"

namespace orvane {
namespace {

struct CameSlot {
  std::atomic<uint32_t> sequence{0};
  std::atomic<int64_t> came{0};
  std::atomic<bool> goingPart{false};
};
CameSlot gCameSlots[kInCameSlots];

CameSlot& cameSlotOf(uint32_t sequence) { return gCameSlots[sequence % kInCameSlots]; }

}  // namespace

PacketCame PacketCame::now() { return PacketCame{orvane::systemTime100ns()}; }

void in_record_came_note(uint32_t sequence, PacketCame came, bool goingPart) {
  CameSlot& s = cameSlotOf(sequence);
  s.goingPart.store(goingPart, std::memory_order_relaxed);
  // The time first, the number last: a reader that finds the number finds
  // the time written for it (the ring's publication orders both before the
  // reader's look anyway).
  s.came.store(came.systemTime100ns, std::memory_order_relaxed);
  s.sequence.store(sequence, std::memory_order_release);
}

PacketCame in_record_came(uint32_t sequence) {
  const CameSlot& s = cameSlotOf(sequence);
  if (s.sequence.load(std::memory_order_acquire) != sequence) return {};
  return PacketCame{s.came.load(std::memory_order_relaxed)};
}

bool in_record_going_part(uint32_t sequence) {
  const CameSlot& s = cameSlotOf(sequence);
  if (s.sequence.load(std::memory_order_acquire) != sequence) return false;
  return s.goingPart.load(std::memory_order_relaxed);
}

void in_record_came_clear() {
  for (CameSlot& s : gCameSlots) {
    s.came.store(0, std::memory_order_relaxed);
    s.goingPart.store(false, std::memory_order_relaxed);
    s.sequence.store(0, std::memory_order_relaxed);
  }
}

}  // namespace orvane
