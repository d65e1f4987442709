// Raw memory regions from which real-time pools take their areas.
//
// Two kinds are named in the start-up messages of the World and the engine
// heap: "Fast" and "Bulk". Here both are ordinary heap memory; the kinds are
// kept so that a platform with a dedicated fast region can slot one in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

enum class MemoryKind : int32_t {
  Fast = 0,
  Bulk = 1,
};

// size bytes of heap memory, or none for size 0 or when the heap refuses.
// Kind and fallback flag do not change the result here.
void* Memory_AllocRegion(MemoryKind kind, size_t size, bool fallback);

// The largest size the kind can supply: unlimited (SIZE_MAX) for both kinds.
size_t Memory_RegionAvailable(MemoryKind kind);

// Returns a region taken with Memory_AllocRegion; none is ignored.
void Memory_FreeRegion(void* memory);

// The system's page size.
size_t Memory_PageBytes();

// bytes (a multiple of the page size) of memory mapped for the caller alone,
// which the system hands over zeroed; none when it refuses. With touch the
// pages are made present and writable before the call returns, so that the
// first writes to them cost nothing more; the caller pays that time instead,
// and a quit signal ends it (Memory_TouchRegionUnlessQuitting): the region
// is then given back and none returned.
void* Memory_MapZeroedRegion(size_t bytes, bool touch);

// Returns a region of Memory_MapZeroedRegion to the system; none is ignored.
void Memory_UnmapRegion(void* memory, size_t bytes);

// Makes every page of [memory, memory + bytes) present and writable without
// changing what it holds, so that later writes take no page fault. Only while
// no other thread writes to the range.
void Memory_TouchRegion(void* memory, size_t bytes);

// Filling gigabytes takes seconds, and a program asked to quit must not
// wait for it: the fills below work in bounded steps and stop between them
// once a quit signal has come (Memory_FillStopped).
[[nodiscard]] bool Memory_FillStopped();

// Memory_TouchRegion in steps; false when it stopped for a quit, the range
// then touched in part.
[[nodiscard]] bool Memory_TouchRegionUnlessQuitting(void* memory, size_t bytes);

// Sets count words to value in steps; false when it stopped for a quit, the
// words then set in part.
[[nodiscard]] bool Memory_FillWordsUnlessQuitting(int32_t* words, size_t count, int32_t value);

}  // namespace orvane
