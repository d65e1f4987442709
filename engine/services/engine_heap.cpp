#include "engine/services/engine_heap.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/memory_region.h"
#include "engine/services/ring_log.h"
#include "engine/services/rt_pool.h"
#include "platform/spin_lock.h"

namespace orvane {

namespace {

struct FurtherArea {
  void* memory;
  size_t bytes;
};

// A large block: a region of its own, the block at its start.
struct LargeBlock {
  void* memory;
  size_t bytes;  // mapped bytes, a multiple of the page size
};

// A region asked of the keeper, from the ask to the taking.
enum class SlotState : uint8_t { Free, Wanted, Mapping, Ready, Failed };
struct ReadySlot {
  SlotState state;
  size_t bytes;
  void* memory;
  uint64_t readySinceNs;
};

// Memory for the keeper to give back: a region (bytes > 0) or a pool area
// (bytes 0).
struct Retired {
  void* memory;
  size_t bytes;
};

constexpr int32_t kLargeBlockCapacity = 4096;
constexpr int32_t kReadySlotCount = 16;
constexpr int32_t kRetiredCapacity = 256;

struct HeapState {
  RtPool* pool = nullptr;
  void* firstArea = nullptr;
  bool firstAreaPending = false;
  size_t firstAreaBytes = 0;
  size_t totalAreaBytes = 0;
  std::vector<FurtherArea> furtherAreas;
  uint32_t refusedFrees = 0;
  LargeBlock large[kLargeBlockCapacity] = {};
  int32_t largeCount = 0;
  uint32_t audioThreadMaps = 0;
  uint32_t audioThreadUnmaps = 0;
  uint32_t keeperMaps = 0;
  uint32_t keeperUnmaps = 0;
};

HeapState gHeap;
// Outlive the heap: the keeper is attached across init and destroy, and a
// region it maps while the heap is reset or destroyed is given back when the
// generation no longer matches.
ReadySlot gSlots[kReadySlotCount] = {};
Retired gRetired[kRetiredCapacity] = {};
int32_t gRetiredCount = 0;
uint32_t gGeneration = 0;
HeapKeeperWake gKeeperWake = nullptr;
// Set under the lock when the keeper has work; the wake is called after the
// lock is released.
bool gWakeDue = false;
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

size_t RegionBytes(size_t bytes) {
  const size_t page = Memory_PageBytes();
  return (bytes + page - 1) / page * page;
}

// Under the lock: whether `bytes` more may be taken from the system.
bool WithinAreaLimit(size_t bytes) {
  return !gAreaLimit || (bytes <= gAreaLimit && gHeap.totalAreaBytes <= gAreaLimit - bytes);
}

void GiveBack(const Retired& r) {
  if (r.bytes)
    Memory_UnmapRegion(r.memory, r.bytes);
  else
    Memory_FreeRegion(r.memory);
}

// Under the lock: hands memory to the keeper. False when there is no keeper
// or its list is full; the caller then gives it back itself, after the lock.
bool Retire(void* memory, size_t bytes) {
  if (!gKeeperWake || gRetiredCount >= kRetiredCapacity) return false;
  gRetired[gRetiredCount++] = {memory, bytes};
  gWakeDue = true;
  return true;
}

// Outside the lock: gives back what could not be retired, counting it.
void GiveBackHere(const Retired& r) {
  GiveBack(r);
  if (engine_on_audio_thread()) {
    HeapLock lock;
    ++gHeap.audioThreadUnmaps;
  }
}

// After the lock: wakes the keeper when a holder of the lock asked for it.
void WakeKeeperIfDue() {
  HeapKeeperWake wake = nullptr;
  {
    HeapLock lock;
    if (gWakeDue) wake = gKeeperWake;
    gWakeDue = false;
  }
  if (wake) wake();
}

// Under the lock: the large block that starts at `block`, or -1.
int32_t FindLarge(const void* block) {
  for (int32_t i = 0; i < gHeap.largeCount; ++i)
    if (gHeap.large[i].memory == block) return i;
  return -1;
}

// Under the lock: forgets large block i (its bytes no longer count).
LargeBlock TakeLarge(int32_t i) {
  const LargeBlock b = gHeap.large[i];
  gHeap.large[i] = gHeap.large[--gHeap.largeCount];
  gHeap.totalAreaBytes -= b.bytes;
  return b;
}

// Under the lock: every large block and prepared region is forgotten; the
// ones the keeper cannot take are collected in `here` for the caller.
void DropAllRegions(std::vector<Retired>& here) {
  while (gHeap.largeCount > 0) {
    const LargeBlock b = TakeLarge(gHeap.largeCount - 1);
    here.push_back({b.memory, b.bytes});
  }
  for (ReadySlot& s : gSlots) {
    if (s.state == SlotState::Ready) here.push_back({s.memory, s.bytes});
    s = ReadySlot{};
  }
  ++gGeneration;
}

enum class LargeResult { NotLarge, Block, Failed };

// A block of its own for a large request, zeroed by the system. NotLarge when
// the request goes to the pool (no keeper, small, or no room in the table).
LargeResult AllocLarge(size_t bytes, void** out) {
  const size_t need = bytes <= RtPool::kMaxRequestBytes ? RegionBytes(bytes) : 0;
  const bool audio = engine_on_audio_thread();
  uint32_t generation;
  {
    HeapLock lock;
    // Beyond what the pool takes, the pool refuses it as ever.
    if (!gKeeperWake || bytes < kEngineHeapLargeBytes || bytes > RtPool::kMaxRequestBytes || !gHeap.pool ||
        gHeap.largeCount >= kLargeBlockCapacity)
      return LargeResult::NotLarge;
    if (!WithinAreaLimit(need)) return LargeResult::Failed;
    for (ReadySlot& s : gSlots) {
      if (s.state == SlotState::Ready && s.bytes == need) {
        gHeap.large[gHeap.largeCount++] = {s.memory, need};
        gHeap.totalAreaBytes += need;
        *out = s.memory;
        s = ReadySlot{};
        return LargeResult::Block;
      }
    }
    generation = gGeneration;
  }
  // Nothing prepared: map here. The audio thread leaves the pages to be
  // touched when they are used (the command that needed them was not looked
  // ahead at); other threads touch them now.
  void* memory = Memory_MapZeroedRegion(need, !audio);
  if (!memory) return LargeResult::Failed;
  {
    HeapLock lock;
    if (audio) ++gHeap.audioThreadMaps;
    if (generation == gGeneration && gHeap.pool && gHeap.largeCount < kLargeBlockCapacity && WithinAreaLimit(need)) {
      gHeap.large[gHeap.largeCount++] = {memory, need};
      gHeap.totalAreaBytes += need;
      *out = memory;
      return LargeResult::Block;
    }
  }
  Memory_UnmapRegion(memory, need);
  return LargeResult::Failed;
}

void* AllocBlock(size_t bytes, bool* zeroed) {
  *zeroed = false;
  void* block = nullptr;
  switch (AllocLarge(bytes, &block)) {
    case LargeResult::Block: *zeroed = true; return block;
    case LargeResult::Failed: return nullptr;
    case LargeResult::NotLarge: break;
  }
  HeapLock lock;
  if (!gHeap.pool) return nullptr;
  try {
    return gHeap.pool->alloc(bytes);
  } catch (const std::exception&) {
    return nullptr;  // no further area could be had
  }
}

// Under the lock: asks for (ask) or looks for regions of these sizes; true
// when every one can be had without mapping here.
bool LookAhead(const size_t* sizes, int32_t count) {
  if (!gKeeperWake || !gHeap.pool) return true;
  bool ready = true;
  bool counted[kReadySlotCount] = {};
  size_t pendingBytes = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (sizes[i] < kEngineHeapLargeBytes || sizes[i] > RtPool::kMaxRequestBytes) continue;
    const size_t need = RegionBytes(sizes[i]);
    // What the heap will refuse anyway is not waited for.
    if (pendingBytes > SIZE_MAX - need || !WithinAreaLimit(need + pendingBytes)) continue;
    int32_t match = -1;
    int32_t coming = -1;
    int32_t free = -1;
    for (int32_t j = 0; j < kReadySlotCount; ++j) {
      const ReadySlot& s = gSlots[j];
      if (counted[j]) continue;
      if (s.state == SlotState::Free) {
        if (free < 0) free = j;
        continue;
      }
      if (s.bytes != need) continue;
      if (s.state == SlotState::Ready || s.state == SlotState::Failed) {
        match = j;
        break;
      }
      if (coming < 0) coming = j;
    }
    if (match >= 0) {
      counted[match] = true;
      // A region the system refused is not asked for again by this look: the
      // allocation itself then fails and is answered as such.
      if (gSlots[match].state == SlotState::Failed) gSlots[match] = ReadySlot{};
    } else if (coming >= 0) {
      counted[coming] = true;
      ready = false;
    } else if (free >= 0) {
      gSlots[free] = ReadySlot{SlotState::Wanted, need, nullptr, 0};
      counted[free] = true;
      gWakeDue = true;
      ready = false;
    } else {
      continue;  // every slot busy: this one is mapped where it is needed
    }
    pendingBytes += need;
  }
  return ready;
}

}  // namespace

void orvane_heap_set_reset_hook(HeapResetHook hook) { gResetHook.store(hook, std::memory_order_release); }

void orvane_heap_init(size_t bytes) {
  // Blocks issued for "b_allocPtr" go with the heap they came from.
  RunResetHook();
  {
    std::vector<Retired> here;
    here.reserve(kLargeBlockCapacity + kReadySlotCount);
    bool reset = false;
    {
      HeapLock lock;
      if (gHeap.pool) {
        gHeap.pool->reinit();
        DropAllRegions(here);
        reset = true;
      }
    }
    for (const Retired& r : here) GiveBack(r);
    if (reset) return;
  }
  const size_t avail = Memory_RegionAvailable(MemoryKind::Fast);
  const size_t usable = avail <= RtPool::kAreaOverheadBytes
                            ? 0
                            : (bytes < avail - RtPool::kAreaOverheadBytes ? bytes : avail - RtPool::kAreaOverheadBytes);
  const size_t size = usable + RtPool::kAreaOverheadBytes;
  // An area the pool cannot describe is refused before memory is taken.
  if (usable > RtPool::kMaxChunkBytes) {
    ringLog("orvane_heap_init: failed to allocate %zu bytes", size);
    return;
  }
  void* first = Memory_AllocRegion(MemoryKind::Fast, size, false);
  if (!first) {
    ringLog("orvane_heap_init: %zu bytes did not fit Fast, falling back to Bulk", size);
    first = Memory_AllocRegion(MemoryKind::Bulk, size, true);
    if (!first) {
      ringLog("orvane_heap_init: failed to allocate %zu bytes", size);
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
    ringLog("orvane_heap_init: failed to allocate %zu bytes", size);
  }
}

void* orvane_heap_new_area(size_t size) {
  // The first area serves only a request it can hold.
  if (gHeap.firstAreaPending && size <= gHeap.firstAreaBytes) {
    gHeap.firstAreaPending = false;
    return gHeap.firstArea;
  }
  if (!WithinAreaLimit(size)) return nullptr;
  void* memory = Memory_AllocRegion(MemoryKind::Bulk, size, true);
  if (!memory) return nullptr;
  if (engine_on_audio_thread()) ++gHeap.audioThreadMaps;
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
      // Called under the lock, maybe on the audio thread: the keeper frees
      // the area when there is one.
      if (!Retire(area, 0)) {
        Memory_FreeRegion(area);
        if (engine_on_audio_thread()) ++gHeap.audioThreadUnmaps;
      }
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

void orvane_heap_attach_keeper(HeapKeeperWake wake) {
  HeapLock lock;
  gKeeperWake = wake;
}

bool orvane_heap_keeper_round(uint64_t nowNs, bool final) {
  // Give back what was retired.
  Retired taken[kRetiredCapacity];
  int32_t takenCount;
  {
    HeapLock lock;
    takenCount = gRetiredCount;
    for (int32_t i = 0; i < takenCount; ++i) taken[i] = gRetired[i];
    gRetiredCount = 0;
  }
  for (int32_t i = 0; i < takenCount; ++i) GiveBack(taken[i]);
  if (takenCount > 0) {
    HeapLock lock;
    gHeap.keeperUnmaps += static_cast<uint32_t>(takenCount);
  }

  // Map what was asked for, one region at a time, outside the lock.
  for (;;) {
    int32_t slot = -1;
    size_t bytes = 0;
    uint32_t generation = 0;
    {
      HeapLock lock;
      for (int32_t j = 0; j < kReadySlotCount && slot < 0; ++j) {
        if (gSlots[j].state != SlotState::Wanted) continue;
        if (final) {
          gSlots[j] = ReadySlot{};
          continue;
        }
        slot = j;
        bytes = gSlots[j].bytes;
        gSlots[j].state = SlotState::Mapping;
        generation = gGeneration;
      }
    }
    if (slot < 0) break;
    void* memory = Memory_MapZeroedRegion(bytes, true);
    bool kept = false;
    {
      HeapLock lock;
      ReadySlot& s = gSlots[slot];
      if (generation == gGeneration && s.state == SlotState::Mapping && s.bytes == bytes) {
        s.state = memory ? SlotState::Ready : SlotState::Failed;
        s.memory = memory;
        s.readySinceNs = nowNs;
        kept = true;
        if (memory) ++gHeap.keeperMaps;
      }
    }
    if (!kept) Memory_UnmapRegion(memory, bytes);
  }

  // Return prepared regions nobody took.
  Retired stale[kReadySlotCount];
  int32_t staleCount = 0;
  bool waiting = false;
  {
    HeapLock lock;
    for (ReadySlot& s : gSlots) {
      if (s.state != SlotState::Ready) continue;
      if (final || nowNs - s.readySinceNs >= kEngineHeapReadyHoldNs) {
        stale[staleCount++] = {s.memory, s.bytes};
        s = ReadySlot{};
      } else {
        waiting = true;
      }
    }
  }
  for (int32_t i = 0; i < staleCount; ++i) GiveBack(stale[i]);
  if (staleCount > 0) {
    HeapLock lock;
    gHeap.keeperUnmaps += static_cast<uint32_t>(staleCount);
  }
  return waiting;
}

bool orvane_heap_prepared(const size_t* sizes, int32_t count) {
  if (!sizes || count <= 0) return true;
  bool ready;
  {
    HeapLock lock;
    ready = LookAhead(sizes, count);
  }
  WakeKeeperIfDue();
  return ready;
}

void orvane_heap_prepare(const size_t* sizes, int32_t count) { (void)orvane_heap_prepared(sizes, count); }

void* orvane_heap_alloc(size_t bytes) {
  bool zeroed;
  return AllocBlock(bytes, &zeroed);
}

void orvane_heap_free(void* block) {
  if (!block) return;
  bool refused = false;
  Retired here{nullptr, 0};
  {
    HeapLock lock;
    if (!gHeap.pool) return;
    if (const int32_t i = FindLarge(block); i >= 0) {
      const LargeBlock b = TakeLarge(i);
      if (!Retire(b.memory, b.bytes)) here = {b.memory, b.bytes};
    } else if (gHeap.pool->owns(block)) {
      gHeap.pool->free(block);
    } else {
      ++gHeap.refusedFrees;
      refused = true;
    }
  }
  if (here.memory) GiveBackHere(here);
  WakeKeeperIfDue();
  if (refused) {
    ringLog("orvane_heap_free: ignored %p, not a block of the engine heap", block);
  }
}

void orvane_heap_destroy() {
  RunResetHook();
  std::vector<Retired> here;
  here.reserve(kLargeBlockCapacity + kReadySlotCount + kRetiredCapacity);
  {
    HeapLock lock;
    // Areas the pool releases now are freed below, not retired.
    const HeapKeeperWake wake = gKeeperWake;
    gKeeperWake = nullptr;
    if (gHeap.pool) {
      gHeap.pool->freeAll();
      delete gHeap.pool;
    }
    gKeeperWake = wake;
    for (const FurtherArea& a : gHeap.furtherAreas) Memory_FreeRegion(a.memory);
    Memory_FreeRegion(gHeap.firstArea);
    DropAllRegions(here);
    for (int32_t i = 0; i < gRetiredCount; ++i) here.push_back(gRetired[i]);
    gRetiredCount = 0;
    gWakeDue = false;
    gHeap.pool = nullptr;
    gHeap.firstArea = nullptr;
    gHeap.furtherAreas.clear();
    gHeap.firstAreaPending = false;
    gHeap.firstAreaBytes = 0;
    gHeap.totalAreaBytes = 0;
    gHeap.refusedFrees = 0;
    gHeap.audioThreadMaps = gHeap.audioThreadUnmaps = gHeap.keeperMaps = gHeap.keeperUnmaps = 0;
  }
  for (const Retired& r : here) GiveBack(r);
}

void* orvane_heap_calloc(size_t count, size_t size) {
  if (count == 0 || size == 0 || count > SIZE_MAX / size) return nullptr;
  const size_t bytes = count * size;
  bool zeroed;
  void* block = AllocBlock(bytes, &zeroed);
  // A region fresh from the system is zero already: filling it again would
  // touch every page on this thread.
  if (block && !zeroed) std::memset(block, 0, bytes);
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
  info.largeBlocks = gHeap.largeCount;
  for (const ReadySlot& s : gSlots) info.readyRegions += s.state == SlotState::Ready ? 1 : 0;
  info.audioThreadMaps = gHeap.audioThreadMaps;
  info.audioThreadUnmaps = gHeap.audioThreadUnmaps;
  info.keeperMaps = gHeap.keeperMaps;
  info.keeperUnmaps = gHeap.keeperUnmaps;
  if (gHeap.pool) {
    info.poolAreas = gHeap.pool->areaCount();
    info.totalFree = gHeap.pool->totalFree();
    info.largestFree = gHeap.pool->largestFree();
  }
  return info;
}

}  // namespace orvane
