/*
 * Turns a buffer number into a pointer, trying the world's buffers first and the parent graph's
 * local ones second; the finding form adds the fallback to world buffer 0.
 */
#include "ugens/common/buffer_lookup.h"

#include <cstdint>

#include "platform/float_to_int.h"
#include "server/world.h"

namespace orvane {

SoundBuffer* Unit_ResolveBuffer(Unit* unit, float bufferNumber) {
  World* world = unit->mWorld;
  const int32_t n = truncToInt32(bufferNumber);
  if (n < 0) return nullptr;
  if (static_cast<uint32_t>(n) < world->mNumBuffers) return world->mBuffers ? world->mBuffers + n : nullptr;
  // n is at least mNumBuffers here, so k is never negative; with 1024 world buffers, number 1026
  // gives local slot 2.
  const int64_t k = int64_t{n} - int64_t{world->mNumBuffers};
  const Graph* graph = unit->mParent;
  if (graph && graph->mLocalBuffers && k < graph->mLocalBufferCount && k < graph->mLocalBufferMax)
    return graph->mLocalBuffers + k;
  return nullptr;
}

SoundBuffer* Unit_FindBuffer(Unit* unit, float bufferNumber) {
  World* world = unit->mWorld;
  if (world->mNumBuffers == 0 || !world->mBuffers) return nullptr;
  SoundBuffer* b = Unit_ResolveBuffer(unit, bufferNumber);
  return b ? b : world->mBuffers;
}

}  // namespace orvane
