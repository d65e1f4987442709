#include "engine/services/memory_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/process_signals.h"

namespace orvane {
namespace {

// A fill of gigabytes takes seconds: between steps of this size it looks
// whether the program is quitting.
constexpr size_t kFillStepBytes = size_t{64} << 20;

}  // namespace

void* Memory_AllocRegion(MemoryKind /*kind*/, size_t size, bool /*fallback*/) {
  if (size == 0) return nullptr;
  return std::malloc(size);
}

size_t Memory_RegionAvailable(MemoryKind /*kind*/) { return SIZE_MAX; }

void Memory_FreeRegion(void* memory) { std::free(memory); }

size_t Memory_PageBytes() {
  static const size_t page = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : size_t{4096};
  }();
  return page;
}

void* Memory_MapZeroedRegion(size_t bytes, bool touch) {
  if (bytes == 0) return nullptr;
  // The system's own filling of a mapping (MAP_POPULATE) hears no signal:
  // a large region is filled here, in steps.
  const bool inSteps = touch && bytes > kFillStepBytes;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (touch && !inSteps ? MAP_POPULATE : 0);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (inSteps && !Memory_TouchRegionUnlessQuitting(p, bytes)) {
    ::munmap(p, bytes);
    return nullptr;
  }
  return p;
}

void Memory_UnmapRegion(void* memory, size_t bytes) {
  if (memory) ::munmap(memory, bytes);
}

void Memory_TouchRegion(void* memory, size_t bytes) {
  if (!memory || bytes == 0) return;
  const size_t page = Memory_PageBytes();
  const uintptr_t start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t first = start / page * page;
  const uintptr_t end = start + bytes;
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14 and later
#endif
  // The system fills the pages in one call where it can.
  if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return;
  // Otherwise one write per page, of the byte it holds.
  auto* bytesAt = static_cast<volatile unsigned char*>(memory);
  for (uintptr_t at = start; at < end; at = (at / page + 1) * page) {
    volatile unsigned char& b = bytesAt[at - start];
    b = b;
  }
}

bool Memory_FillStopped() { return platform::quitRequested(); }

bool Memory_TouchRegionUnlessQuitting(void* memory, size_t bytes) {
  auto* at = static_cast<unsigned char*>(memory);
  for (size_t done = 0; done < bytes; done += kFillStepBytes) {
    if (Memory_FillStopped()) return false;
    Memory_TouchRegion(at + done, std::min(kFillStepBytes, bytes - done));
  }
  return true;
}

bool Memory_FillWordsUnlessQuitting(int32_t* words, size_t count, int32_t value) {
  constexpr size_t kStep = kFillStepBytes / sizeof(int32_t);
  for (size_t done = 0; done < count; done += kStep) {
    if (Memory_FillStopped()) return false;
    std::fill_n(words + done, std::min(kStep, count - done), value);
  }
  return true;
}

}  // namespace orvane
