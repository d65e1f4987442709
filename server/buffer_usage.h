// What the World's buffers hold: how many have data and how many bytes of
// samples, kept up to date wherever a buffer's record is replaced, so that
// the statistics read it at the same cost whatever the number of buffers.
//
//   World_SetLiveBuffer(world, index, prepared);  // instead of mBuffers[index] = prepared
//   const BufferUsage u = World_BufferUsage(world);
//
// Every change of a record the unit generators read (mBuffers) goes through
// World_SetLiveBuffer; the command side's mirror is not counted. Audio
// thread, as the records' writers are.
#pragma once

#include <cstdint>

#include "server/buffer_usage_figures.h"

namespace orvane {

struct World;
struct SoundBuffer;

// Replaces buffer index's live record with record, keeping the usage.
void World_SetLiveBuffer(World* world, uint32_t index, const SoundBuffer& record);

// The usage now; none without a World.
[[nodiscard]] BufferUsage World_BufferUsage(const World* world);

}  // namespace orvane
