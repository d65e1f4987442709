#include "server/buffer_usage.h"

#include "server/world.h"

namespace orvane {
namespace {

// What one record adds to the usage.
BufferUsage UsageOf(const SoundBuffer& b) {
  if (!b.mData || b.mSamples <= 0) return {0, 0};
  return {1, static_cast<uint32_t>(b.mSamples) * 4u};
}

}  // namespace

void World_SetLiveBuffer(World* world, uint32_t index, const SoundBuffer& record) {
  SoundBuffer& live = world->mBuffers[index];
  const BufferUsage before = UsageOf(live);
  const BufferUsage after = UsageOf(record);
  live = record;
  // Unsigned arithmetic: the byte count wraps both ways alike.
  WorldPrivate* wp = world->mPrivate;
  wp->mBufferUsage.buffers = wp->mBufferUsage.buffers - before.buffers + after.buffers;
  wp->mBufferUsage.bytes = wp->mBufferUsage.bytes - before.bytes + after.bytes;
}

BufferUsage World_BufferUsage(const World* world) {
  if (!world || !world->mPrivate) return {0, 0};
  return world->mPrivate->mBufferUsage;
}

}  // namespace orvane
