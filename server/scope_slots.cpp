#include "server/scope_slots.h"

#include <atomic>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/shared_segment_layout.h"

namespace orvane {

namespace {

// Which handle holds each slot.
ScopeBufferHandle* gScopeHandles[kScopeSlotCount] = {};

ScopeAreaHeader* ScopeArea(uint8_t* base) { return reinterpret_cast<ScopeAreaHeader*>(base + kScopeAreaOffset); }

ScopeSlot* ScopeSlotAt(uint8_t* base, uint32_t index) {
  return reinterpret_cast<ScopeSlot*>(base + kScopeSlotsOffset + size_t{index} * kScopeSlotStride);
}

// Number of the slot at this address in the engine area, or -1.
int32_t ScopeSlotNumber(uint8_t* base, const void* slot) {
  const auto* p = static_cast<const uint8_t*>(slot);
  const uint8_t* first = base + kScopeSlotsOffset;
  if (p < first) return -1;
  const size_t offset = static_cast<size_t>(p - first);
  if (offset % kScopeSlotStride != 0) return -1;
  const size_t n = offset / kScopeSlotStride;
  return n < kScopeSlotCount ? static_cast<int32_t>(n) : -1;
}

void DecrementIfPositive(std::atomic<uint32_t>& count) {
  uint32_t v = count.load(std::memory_order_relaxed);
  while (v > 0 && !count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {}
}

}  // namespace

bool ScopeBuffer_Acquire(World* /*world*/, int32_t index, int32_t channels, int32_t /*maxFrames*/,
                         ScopeBufferHandle* handle) {
  if (!handle) return false;
  uint8_t* base = engine_shared_base();
  if (!base || index < 0 || index >= static_cast<int32_t>(kScopeSlotCount)) {
    handle->mSlot = nullptr;
    return false;
  }
  ScopeSlot* slot = ScopeSlotAt(base, static_cast<uint32_t>(index));
  slot->channels = (channels == 1 || channels == 2) ? static_cast<uint32_t>(channels) : 2u;
  slot->frames = kScopeSlotFrames;
  slot->writePosition.store(0, std::memory_order_relaxed);
  slot->basePosition = 0;
  slot->active.store(1, std::memory_order_release);
  ScopeAreaHeader* area = ScopeArea(base);
  area->slotsInUse.fetch_add(1, std::memory_order_acq_rel);
  area->changeCounter.fetch_add(1, std::memory_order_acq_rel);
  handle->mWord1 = 0;
  handle->mWord2 = 0;
  gScopeHandles[index] = handle;
  handle->mSlot = slot;
  return true;
}

void ScopeBuffer_Push(World* /*world*/, ScopeBufferHandle* /*handle*/) {}

void ScopeBuffer_Release(World* /*world*/, ScopeBufferHandle* handle) {
  if (!handle || !handle->mSlot) return;
  uint8_t* base = engine_shared_base();
  // Without the engine area, or with a slot pointer that is not one of its
  // slots, the slot's memory is not touched: it may be gone.
  const int32_t n = base ? ScopeSlotNumber(base, handle->mSlot) : -1;
  if (n >= 0) {
    ScopeAreaHeader* area = ScopeArea(base);
    if (gScopeHandles[n] && gScopeHandles[n] != handle) {
      // Another unit has claimed the slot since: leave it to that unit.
      DecrementIfPositive(area->slotsInUse);
    } else {
      ScopeSlotAt(base, static_cast<uint32_t>(n))->active.store(0, std::memory_order_release);
      gScopeHandles[n] = nullptr;
      area->changeCounter.fetch_add(1, std::memory_order_acq_rel);
      DecrementIfPositive(area->slotsInUse);
    }
  }
  handle->mSlot = nullptr;
  handle->mWord1 = 0;
}

}  // namespace orvane
