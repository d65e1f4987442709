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

}  // namespace orvane
