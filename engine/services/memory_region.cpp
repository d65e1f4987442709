#include "engine/services/memory_region.h"

#include <cstdint>
#include <cstdlib>

namespace orvane {

void* Memory_AllocRegion(MemoryKind /*kind*/, size_t size, bool /*fallback*/) {
  if (size == 0) return nullptr;
  return std::malloc(size);
}

size_t Memory_RegionAvailable(MemoryKind /*kind*/) { return SIZE_MAX; }

void Memory_FreeRegion(void* memory) { std::free(memory); }

}  // namespace orvane
