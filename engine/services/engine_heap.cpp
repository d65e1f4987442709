#include "engine/services/engine_heap.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "engine/services/engine_log.h"
#include "engine/services/memory_region.h"
#include "engine/services/rt_pool.h"
#include "platform/spin_lock.h"

namespace orvane {

namespace {

struct FurtherArea {
  void* memory;
  size_t bytes;
};

struct HeapState {
  RtPool* pool = nullptr;
  void* firstArea = nullptr;
  bool firstAreaPending = false;
  size_t firstAreaBytes = 0;
  size_t totalAreaBytes = 0;
  std::vector<FurtherArea> furtherAreas;
  uint32_t refusedFrees = 0;
};

HeapState gHeap;
std::atomic<uint32_t> gHeapLock{0};
// Most bytes all areas may take together; 0 = no limit. Outlives the heap.
size_t gAreaLimit = 0;

// Held only around one pool operation; every holder is short, so waiting
// threads spin rather than sleep (the audio thread is among them).
class HeapLock : public platform::ScopedSpinLock {
 public:
  HeapLock() : ScopedSpinLock(gHeapLock) {}
};

// Called when the heap is reset or destroyed: every block goes with it, so
// whoever keeps records of blocks (the buffer-block registry) forgets them.
std::atomic<HeapResetHook> gResetHook{nullptr};

void RunResetHook() {
  if (HeapResetHook hook = gResetHook.load(std::memory_order_acquire)) hook();
}

void* poolAreaFunc(void*, size_t bytes) { return orvane_heap_new_area(bytes); }
void poolReleaseFunc(void*, void* raw) { orvane_heap_free_area(raw); }

}  // namespace

void orvane_heap_set_reset_hook(HeapResetHook hook) { gResetHook.store(hook, std::memory_order_release); }

void orvane_heap_init(size_t bytes) {
  // Blocks issued for "b_allocPtr" go with the heap they came from.
  RunResetHook();
  {
    HeapLock lock;
    if (gHeap.pool) {
      gHeap.pool->reinit();
      return;
    }
  }
  const size_t avail = Memory_RegionAvailable(MemoryKind::Fast);
  const size_t usable = avail <= RtPool::kAreaOverheadBytes
                            ? 0
                            : (bytes < avail - RtPool::kAreaOverheadBytes ? bytes : avail - RtPool::kAreaOverheadBytes);
  const size_t size = usable + RtPool::kAreaOverheadBytes;
  // An area the pool cannot describe is refused before memory is taken.
  if (usable > RtPool::kMaxChunkBytes) {
    engine_log("orvane_heap_init: failed to allocate %zu bytes", size);
    return;
  }
  void* first = Memory_AllocRegion(MemoryKind::Fast, size, false);
  if (!first) {
    engine_log("orvane_heap_init: %zu bytes did not fit Fast, falling back to Bulk", size);
    first = Memory_AllocRegion(MemoryKind::Bulk, size, true);
    if (!first) {
      engine_log("orvane_heap_init: failed to allocate %zu bytes", size);
      return;
    }
  }
  HeapLock lock;
  gHeap.firstArea = first;
  gHeap.firstAreaPending = true;
  gHeap.firstAreaBytes = size;
  gHeap.totalAreaBytes = size;
  gHeap.refusedFrees = 0;
  try {
    gHeap.furtherAreas.reserve(64);
    gHeap.pool = new RtPool(poolAreaFunc, poolReleaseFunc, usable, kEngineHeapGrowthBytes);
  } catch (const std::exception&) {
    // The first area was too small to hold a chunk, or memory ran out.
    delete gHeap.pool;
    gHeap.pool = nullptr;
    Memory_FreeRegion(gHeap.firstArea);
    gHeap = HeapState();
    engine_log("orvane_heap_init: failed to allocate %zu bytes", size);
  }
}

void* orvane_heap_new_area(size_t size) {
  // The first area serves only a request it can hold.
  if (gHeap.firstAreaPending && size <= gHeap.firstAreaBytes) {
    gHeap.firstAreaPending = false;
    return gHeap.firstArea;
  }
  if (gAreaLimit && (size > gAreaLimit || gHeap.totalAreaBytes > gAreaLimit - size)) return nullptr;
  void* memory = Memory_AllocRegion(MemoryKind::Bulk, size, true);
  if (!memory) return nullptr;
  try {
    gHeap.furtherAreas.push_back({memory, size});
  } catch (const std::bad_alloc&) {
    Memory_FreeRegion(memory);
    return nullptr;
  }
  gHeap.totalAreaBytes += size;
  return memory;
}

void orvane_heap_free_area(void* area) {
  if (!area || area == gHeap.firstArea) return;
  auto& list = gHeap.furtherAreas;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].memory == area) {
      gHeap.totalAreaBytes -= list[i].bytes;
      Memory_FreeRegion(area);
      list[i] = list.back();
      list.pop_back();
      return;
    }
  }
}

void orvane_heap_set_area_limit(size_t totalBytes) {
  HeapLock lock;
  gAreaLimit = totalBytes;
}

void* orvane_heap_alloc(size_t bytes) {
  HeapLock lock;
  if (!gHeap.pool) return nullptr;
  try {
    return gHeap.pool->alloc(bytes);
  } catch (const std::exception&) {
    return nullptr;  // no further area could be had
  }
}

void orvane_heap_free(void* block) {
  if (!block) return;
  bool refused = false;
  {
    HeapLock lock;
    if (!gHeap.pool) return;
    if (gHeap.pool->owns(block)) {
      gHeap.pool->free(block);
    } else {
      ++gHeap.refusedFrees;
      refused = true;
    }
  }
  if (refused) {
    engine_log("orvane_heap_free: ignored %p, not a block of the engine heap", block);
  }
}

void orvane_heap_destroy() {
  RunResetHook();
  HeapLock lock;
  if (gHeap.pool) {
    gHeap.pool->freeAll();
    delete gHeap.pool;
  }
  for (const FurtherArea& a : gHeap.furtherAreas) Memory_FreeRegion(a.memory);
  Memory_FreeRegion(gHeap.firstArea);
  gHeap = HeapState();
}

void* orvane_heap_calloc(size_t count, size_t size) {
  if (count == 0 || size == 0 || count > SIZE_MAX / size) return nullptr;
  const size_t bytes = count * size;
  void* block = orvane_heap_alloc(bytes);
  if (block) std::memset(block, 0, bytes);
  return block;
}

void orvane_heap_release(void* block) { orvane_heap_free(block); }

EngineHeapInfo orvane_heap_info() {
  HeapLock lock;
  EngineHeapInfo info{};
  info.exists = gHeap.pool != nullptr;
  info.firstAreaBytes = gHeap.firstAreaBytes;
  info.totalAreaBytes = gHeap.totalAreaBytes;
  info.furtherAreas = static_cast<int32_t>(gHeap.furtherAreas.size());
  info.refusedFrees = gHeap.refusedFrees;
  if (gHeap.pool) {
    info.poolAreas = gHeap.pool->areaCount();
    info.totalFree = gHeap.pool->totalFree();
    info.largestFree = gHeap.pool->largestFree();
  }
  return info;
}

}  // namespace orvane
