// The engine heap: one process-wide real-time pool for memory that threads
// hand to each other (sample data loaded in the background and installed on
// the audio thread, buffers set through buffer_set_data, the World and its
// large arrays).
//
// Its first area (64 MB at bring-up) is taken once at initialisation; when
// that is full the pool grows by 16 MB areas, or by an area of exactly the
// request for larger requests, and hands such areas back as soon as they are
// entirely free. Every call is serialised by a spin lock held around one pool
// operation only, so the audio thread may use the heap.
//
// Only blocks the heap issued are released: a pointer that is not the start
// of an in-use block of one of the heap's areas is ignored and logged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// Growth step of the heap's pool.
inline constexpr size_t kEngineHeapGrowthBytes = 0x1000000;  // 16 MB
// Size the engine's bring-up passes to orvane_heap_init.
inline constexpr size_t kEngineHeapBootBytes = 0x4000000;  // 64 MB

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
};
EngineHeapInfo orvane_heap_info();

}  // namespace orvane
