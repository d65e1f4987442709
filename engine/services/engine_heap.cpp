#include "engine/services/engine_heap.h"

#include <algorithm>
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
  uint32_t look;  // the look-ahead that counted it last
};

// Memory for the keeper to give back: a region (bytes > 0) or a pool area
// (bytes 0).
struct Retired {
  void* memory;
  size_t bytes;
};

constexpr int32_t kLargeBlockCapacity = 4096;
// Slots at the start; the keeper adds more when a packet asks for more regions
// at once.
constexpr int32_t kInitialReadySlots = 16;
constexpr int32_t kRetiredCapacity = 256;
// The pool is nearly full, so a growth area is kept ready, once its largest
// free chunk is smaller than this.
constexpr size_t kSpareWantedBelowFreeBytes = kEngineHeapGrowthBytes / 2;
// What the pool asks for when it grows by one step.
constexpr size_t kGrowthAreaRawBytes = kEngineHeapGrowthBytes + RtPool::kAreaOverheadBytes;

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
ReadySlot gInitialSlots[kInitialReadySlots] = {};
ReadySlot* gSlots = gInitialSlots;
int32_t gSlotCount = kInitialReadySlots;
// Slots a look-ahead found missing; the keeper adds at least as many.
int32_t gSlotsShort = 0;
// Set when the keeper could not add slots: requests beyond them are then
// mapped where they are needed rather than waited for.
bool gSlotsCannotGrow = false;
uint32_t gLookCount = 0;
// A growth area of the pool's step size, touched, for the audio thread to take
// instead of calling malloc; asked for once the pool is nearly full.
void* gSpareArea = nullptr;
bool gSpareWanted = false;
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
  for (int32_t j = 0; j < gSlotCount; ++j) {
    ReadySlot& s = gSlots[j];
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
    for (int32_t j = 0; j < gSlotCount; ++j) {
      ReadySlot& s = gSlots[j];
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
    block = gHeap.pool->alloc(bytes);
  } catch (const std::exception&) {
    block = nullptr;  // no further area could be had
  }
  // Nearly full: the keeper readies the next growth area (the caller wakes it).
  if (gKeeperWake && !gSpareArea && !gSpareWanted && gHeap.pool->largestFree() < kSpareWantedBelowFreeBytes &&
      WithinAreaLimit(kGrowthAreaRawBytes)) {
    gSpareWanted = true;
    gWakeDue = true;
  }
  return block;
}

// Under the lock: looks for a region of each size for the look-ahead `look`,
// asking the keeper for the missing ones.
void LookAhead(HeapLookAhead::State& look, const size_t* sizes, int32_t count) {
  if (!gKeeperWake || !gHeap.pool) return;
  for (int32_t i = 0; i < count; ++i) {
    if (sizes[i] < kEngineHeapLargeBytes || sizes[i] > RtPool::kMaxRequestBytes) continue;
    const size_t need = RegionBytes(sizes[i]);
    // What the heap will refuse anyway is not waited for.
    if (look.pendingBytes > SIZE_MAX - need || !WithinAreaLimit(need + look.pendingBytes)) continue;
    int32_t match = -1;
    int32_t coming = -1;
    int32_t free = -1;
    for (int32_t j = 0; j < gSlotCount; ++j) {
      const ReadySlot& s = gSlots[j];
      if (s.state == SlotState::Free) {
        if (free < 0) free = j;
        continue;
      }
      if (s.look == look.id || s.bytes != need) continue;
      if (s.state == SlotState::Ready || s.state == SlotState::Failed) {
        match = j;
        break;
      }
      if (coming < 0) coming = j;
    }
    if (match >= 0) {
      gSlots[match].look = look.id;
      // A region the system refused is not asked for again by this look: the
      // allocation itself then fails and is answered as such.
      if (gSlots[match].state == SlotState::Failed) gSlots[match] = ReadySlot{};
    } else if (coming >= 0) {
      gSlots[coming].look = look.id;
      look.ready = false;
    } else if (free >= 0) {
      gSlots[free] = ReadySlot{SlotState::Wanted, need, nullptr, 0, look.id};
      gWakeDue = true;
      look.ready = false;
    } else if (gSlotsCannotGrow) {
      continue;
    } else {
      // Every slot busy: the keeper adds slots, and the caller asks again.
      ++look.missingSlots;
      gWakeDue = true;
      look.ready = false;
    }
    look.pendingBytes += need;
  }
  if (look.missingSlots > gSlotsShort) gSlotsShort = look.missingSlots;
}

// The keeper, outside the lock: more slots when a look-ahead found too few.
void GrowSlots() {
  int32_t want;
  int32_t had;
  {
    HeapLock lock;
    if (gSlotsShort <= 0) return;
    had = gSlotCount;
    want = gSlotCount + std::max(gSlotCount, gSlotsShort);
  }
  ReadySlot* grown = new (std::nothrow) ReadySlot[static_cast<size_t>(want)]();
  if (!grown) {
    HeapLock lock;
    gSlotsCannotGrow = true;
    gSlotsShort = 0;
    return;
  }
  ReadySlot* old = nullptr;
  {
    HeapLock lock;
    if (gSlotCount == had) {
      std::copy(gSlots, gSlots + gSlotCount, grown);
      old = gSlots;
      gSlots = grown;
      gSlotCount = want;
      gSlotsShort = 0;
      grown = nullptr;
    }
  }
  delete[] grown;
  if (old != gInitialSlots) delete[] old;
}

// The keeper, outside the lock: readies a growth area when one is wanted.
void PrepareSpareArea() {
  {
    HeapLock lock;
    if (!gSpareWanted || gSpareArea) return;
  }
  void* area = Memory_AllocRegion(MemoryKind::Bulk, kGrowthAreaRawBytes, true);
  Memory_TouchRegion(area, kGrowthAreaRawBytes);
  {
    HeapLock lock;
    gSpareWanted = false;
    if (area && !gSpareArea && gHeap.pool) {
      gSpareArea = area;
      area = nullptr;
    }
  }
  Memory_FreeRegion(area);
}

}  // namespace

void orvane_heap_set_reset_hook(HeapResetHook hook) { gResetHook.store(hook, std::memory_order_release); }

void orvane_heap_init(size_t bytes) {
  // Blocks issued for "b_allocPtr" go with the heap they came from.
  RunResetHook();
  {
    std::vector<Retired> here;
    here.reserve(kLargeBlockCapacity + kInitialReadySlots);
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
    ring_log("orvane_heap_init: failed to allocate %zu bytes", size);
    return;
  }
  void* first = Memory_AllocRegion(MemoryKind::Fast, size, false);
  if (!first) {
    ring_log("orvane_heap_init: %zu bytes did not fit Fast, falling back to Bulk", size);
    first = Memory_AllocRegion(MemoryKind::Bulk, size, true);
    if (!first) {
      ring_log("orvane_heap_init: failed to allocate %zu bytes", size);
      return;
    }
  }
  // Small blocks are zero-filled, maybe on the audio thread: their pages are
  // made present now, before any block is handed out.
  Memory_TouchRegion(first, size);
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
    ring_log("orvane_heap_init: failed to allocate %zu bytes", size);
  }
}

void* orvane_heap_new_area(size_t size) {
  // The first area serves only a request it can hold.
  if (gHeap.firstAreaPending && size <= gHeap.firstAreaBytes) {
    gHeap.firstAreaPending = false;
    return gHeap.firstArea;
  }
  if (!WithinAreaLimit(size)) return nullptr;
  void* memory = nullptr;
  if (gSpareArea && size <= kGrowthAreaRawBytes) {
    // The keeper readied it; it readies the next one.
    memory = gSpareArea;
    gSpareArea = nullptr;
    size = kGrowthAreaRawBytes;
    gSpareWanted = gKeeperWake != nullptr;
    gWakeDue = gWakeDue || gSpareWanted;
  } else {
    memory = Memory_AllocRegion(MemoryKind::Bulk, size, true);
    if (!memory) return nullptr;
    if (engine_on_audio_thread()) ++gHeap.audioThreadMaps;
  }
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
      for (int32_t j = 0; j < gSlotCount && slot < 0; ++j) {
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

  if (final) {
    void* spare;
    {
      HeapLock lock;
      spare = gSpareArea;
      gSpareArea = nullptr;
      gSpareWanted = false;
    }
    Memory_FreeRegion(spare);
  } else {
    PrepareSpareArea();
    GrowSlots();
  }

  // Return prepared regions nobody took.
  std::vector<Retired> stale;
  bool waiting = false;
  {
    HeapLock lock;
    for (int32_t j = 0; j < gSlotCount; ++j) {
      ReadySlot& s = gSlots[j];
      if (s.state != SlotState::Ready) continue;
      if (final || nowNs - s.readySinceNs >= kEngineHeapReadyHoldNs) {
        stale.push_back({s.memory, s.bytes});
        s = ReadySlot{};
      } else {
        waiting = true;
      }
    }
  }
  for (const Retired& r : stale) GiveBack(r);
  if (!stale.empty()) {
    HeapLock lock;
    gHeap.keeperUnmaps += static_cast<uint32_t>(stale.size());
  }
  return waiting;
}

HeapLookAhead::HeapLookAhead() {
  HeapLock lock;
  // 0 is no look's mark.
  if (++gLookCount == 0) ++gLookCount;
  mState.id = gLookCount;
}

HeapLookAhead::~HeapLookAhead() { WakeKeeperIfDue(); }

void HeapLookAhead::add(const size_t* sizes, int32_t count) {
  if (!sizes || count <= 0) return;
  HeapLock lock;
  LookAhead(mState, sizes, count);
}

bool orvane_heap_prepared(const size_t* sizes, int32_t count) {
  HeapLookAhead look;
  look.add(sizes, count);
  return look.ready();
}

void orvane_heap_prepare(const size_t* sizes, int32_t count) { (void)orvane_heap_prepared(sizes, count); }

void* orvane_heap_alloc(size_t bytes) {
  bool zeroed;
  void* block = AllocBlock(bytes, &zeroed);
  WakeKeeperIfDue();
  return block;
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
    ring_log("orvane_heap_free: ignored %p, not a block of the engine heap", block);
  }
}

void orvane_heap_destroy() {
  RunResetHook();
  std::vector<Retired> here;
  here.reserve(kLargeBlockCapacity + kInitialReadySlots + kRetiredCapacity);
  void* spare = nullptr;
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
    spare = gSpareArea;
    gSpareArea = nullptr;
    gSpareWanted = false;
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
  Memory_FreeRegion(spare);
}

void* orvane_heap_calloc(size_t count, size_t size) {
  if (count == 0 || size == 0 || count > SIZE_MAX / size) return nullptr;
  const size_t bytes = count * size;
  bool zeroed;
  void* block = AllocBlock(bytes, &zeroed);
  WakeKeeperIfDue();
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
  for (int32_t j = 0; j < gSlotCount; ++j) info.readyRegions += gSlots[j].state == SlotState::Ready ? 1 : 0;
  info.readySlots = gSlotCount;
  info.spareAreaReady = gSpareArea != nullptr;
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
