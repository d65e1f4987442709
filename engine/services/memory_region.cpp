#include "engine/services/memory_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace orvane {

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
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (touch ? MAP_POPULATE : 0);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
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

}  // namespace orvane
