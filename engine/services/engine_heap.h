// The engine heap: one process-wide real-time pool for memory that threads
// hand to each other (sample data loaded in the background and installed on
// the audio thread, buffers set through buffer_set_data, the World and its
// large arrays).
//
// Its first area (64 MB at bring-up) is taken, and its pages touched, once at
// initialisation; when that is full the pool grows by 16 MB areas, or by an
// area of exactly the request for larger requests, and hands such areas back
// as soon as they are entirely free. With a keeper attached, a touched 16 MB
// area is kept ready once the pool is nearly full, so growing takes no
// malloc on the audio thread. Every call is serialised by a spin lock held around one pool
// operation only, so the audio thread may use the heap.
//
// Only blocks the heap issued are released: a pointer that is not the start
// of an in-use block of one of the heap's areas is ignored and logged.
//
// Large blocks and the audio thread: mapping memory, zero-filling fresh
// pages and returning memory to the system take milliseconds for tens of
// megabytes, many blocks of audio. While a keeper is attached (a thread of
// the engine runtime, see orvane_heap_keeper_round), every block of
// kEngineHeapLargeBytes or more is a region of its own that the system hands
// over zeroed (so it is never zeroed again): the audio thread takes one the
// keeper mapped and touched ahead of need (orvane_heap_prepared), and every
// emptied region or pool area goes to the keeper to be unmapped. Without a
// keeper the heap works on the caller's thread alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// Growth step of the heap's pool.
inline constexpr size_t kEngineHeapGrowthBytes = 0x1000000;  // 16 MB
// Size the engine's bring-up passes to orvane_heap_init.
inline constexpr size_t kEngineHeapBootBytes = 0x4000000;  // 64 MB

// Blocks of this many bytes or more are regions of their own while a keeper
// is attached.
inline constexpr size_t kEngineHeapLargeBytes = 0x100000;  // 1 MB
// Regions the keeper prepared that nobody took within this time go back.
inline constexpr uint64_t kEngineHeapReadyHoldNs = 10'000'000'000ull;

// Creates the heap with a first area of `bytes` (capped by what the "Fast"
// region offers; "Bulk" when "Fast" fails). While a heap exists it is reset
// instead: every outstanding block is forgotten at once and `bytes` is not
// looked at. A size beyond the pool's area limit, or memory that cannot be
// had, leaves no heap and logs the failure.
void orvane_heap_init(size_t bytes);

// A function the heap calls whenever it is reset (orvane_heap_init on a heap
// that exists) or destroyed, before its blocks are gone. One hook; a later
// call replaces it, none removes it. Lets a record keeper above the heap
// forget blocks without the heap knowing it.
using HeapResetHook = void (*)();
void orvane_heap_set_reset_hook(HeapResetHook hook);

// Area callbacks of the heap's pool. The first call hands out the first
// area taken by orvane_heap_init (when it is large enough); later calls take
// "Bulk" regions. The first area is never freed here.
void* orvane_heap_new_area(size_t size);
void orvane_heap_free_area(void* area);

// Most bytes the heap's areas may take together, the first area included;
// 0 (the default) sets no limit. Growth past it fails as when memory runs
// out, so a request too large for what is left is refused instead of taken
// from the system. Kept across init and destroy.
void orvane_heap_set_area_limit(size_t totalBytes);

// Attaches the keeper: `wake` is called (from any thread, the audio thread
// included, so it must not block) whenever there is work for
// orvane_heap_keeper_round. None detaches it; from then on large blocks come
// from the pool again and regions are returned by whoever frees them. Kept
// across init and destroy.
using HeapKeeperWake = void (*)();
void orvane_heap_attach_keeper(HeapKeeperWake wake);

// The keeper's work, on its own thread: returns retired regions and areas to
// the system, maps (and touches) the regions asked for, and returns prepared
// regions older than kEngineHeapReadyHoldNs (all of them when `final`).
// nowNs: a monotonic clock. True when prepared regions wait, so the keeper
// should come back within kEngineHeapReadyHoldNs even without a wake.
bool orvane_heap_keeper_round(uint64_t nowNs, bool final);

// Whether blocks of these sizes (bytes each) can be had now without mapping
// or zero-filling on the calling thread. When not, asks the keeper for the
// missing regions; the caller comes back later (the audio thread holds the
// command that needs them). True without a keeper, for small sizes, and for
// sizes the heap will refuse anyway (beyond the area limit, or the keeper
// could not map them), so that nobody waits forever.
bool orvane_heap_prepared(const size_t* sizes, int32_t count);

// Asks the keeper for regions of these sizes ahead of a later need (a timed
// bundle), without waiting for them.
void orvane_heap_prepare(const size_t* sizes, int32_t count);

// orvane_heap_prepared for any number of sizes, given a few at a time: every
// size added counts against regions the earlier ones of the same look did not
// take. When the keeper has too few slots for them all, it adds slots and
// the look is not ready; the caller asks again later. Wakes the keeper, when
// asked for something, at its end.
class HeapLookAhead {
 public:
  struct State {
    uint32_t id = 0;
    size_t pendingBytes = 0;
    int32_t missingSlots = 0;
    bool ready = true;
  };
  HeapLookAhead();
  ~HeapLookAhead();
  HeapLookAhead(const HeapLookAhead&) = delete;
  HeapLookAhead& operator=(const HeapLookAhead&) = delete;
  void add(const size_t* sizes, int32_t count);
  bool ready() const { return mState.ready; }

 private:
  State mState;
};

// A 64-byte aligned block, or none without a heap or when nothing fits.
void* orvane_heap_alloc(size_t bytes);
// None, calls without a heap and pointers the heap did not issue are
// ignored (the last are logged and counted).
void orvane_heap_free(void* block);
// Frees every area and forgets the heap; counters return to zero.
void orvane_heap_destroy();

// count x size zero-filled bytes, or none for 0 bytes, an overflowing
// product, or when the heap cannot supply them.
void* orvane_heap_calloc(size_t count, size_t size);
// Returns a block to the heap (orvane_heap_free).
void orvane_heap_release(void* block);

// A snapshot of the heap's state, taken under its lock.
struct EngineHeapInfo {
  bool exists;
  size_t firstAreaBytes;  // raw bytes of the first area
  size_t totalAreaBytes;  // raw bytes of the first area and every further area
  int32_t furtherAreas;   // further areas held now
  int32_t poolAreas;      // areas the pool holds now
  size_t totalFree;       // free bytes of the pool, headers included
  size_t largestFree;
  uint32_t refusedFrees;  // frees of pointers the heap did not issue
  int32_t largeBlocks;    // large blocks in use (regions of their own)
  int32_t readyRegions;   // regions the keeper prepared that wait to be taken
  // Memory taken from or returned to the system, by who did it: the audio
  // thread (what the keeper is there to avoid) and the keeper.
  uint32_t audioThreadMaps;
  uint32_t audioThreadUnmaps;
  uint32_t keeperMaps;
  uint32_t keeperUnmaps;
  int32_t readySlots;   // regions the keeper can prepare at once
  bool spareAreaReady;  // a growth area waits for the pool
};
EngineHeapInfo orvane_heap_info();

}  // namespace orvane
