#include "server/buffer_set_data.h"

#include <atomic>
#include <cstdint>

#include "engine/services/ring_log.h"
#include "server/buffer_usage.h"
#include "server/world.h"

namespace orvane {

int32_t buffer_set_data(World* world, int32_t bufferNumber, float* data, int32_t frames, int32_t channels,
                        double sampleRate, bool skipGuard) {
  if (!world || !data) {
    ring_log("[buffer_set_data] Error: NULL world or data pointer\n");
    return -1;
  }
  if (bufferNumber < 0 || static_cast<uint32_t>(bufferNumber) >= world->mNumBuffers || !world->mBufferMirror ||
      !world->mBuffers) {
    ring_log("[buffer_set_data] Error: Invalid buffer number %d (max: %d)\n", bufferNumber,
             static_cast<int32_t>(world->mNumBuffers) - 1);
    return -1;
  }
  // A sample count that does not fit the buffer record's 32-bit fields is
  // refused like any other impossible shape.
  const int64_t samples = int64_t{channels} * frames;
  if (frames < 1 || channels < 1 || samples > INT32_MAX) {
    ring_log("[buffer_set_data] Error: Invalid dimensions (frames: %d, channels: %d)\n", frames, channels);
    return -1;
  }

  SoundBuffer& mirror = world->mBufferMirror[bufferNumber];
  const int32_t p = SoundBuffer_PowerOfTwoBelow(static_cast<int32_t>(samples));
  // The guard is three frames; in 64 bits, since a channel count that passes
  // the check above can still make three times it overflow.
  mirror.mData = skipGuard ? data + 3 * int64_t{channels} : data;
  mirror.mChannels = channels;
  mirror.mSamples = static_cast<int32_t>(samples);
  mirror.mFrames = frames;
  mirror.mMask = p - 1;
  mirror.mMask1 = p - 2;
  mirror.mCoord = 0;
  mirror.mSndFile = nullptr;
  mirror.mSampleRate = sampleRate;
  mirror.mSampleDur = 1.0 / sampleRate;

  World_SetLiveBuffer(world, static_cast<uint32_t>(bufferNumber), mirror);
  if (world->mBufferUpdates) {
    // The completed counter of the pair (acknowledged, completed); "ScopeOut" watches it.
    std::atomic_ref<int32_t> completed(world->mBufferUpdates[2 * bufferNumber + 1]);
    completed.fetch_add(1, std::memory_order_release);
  }
  return 0;
}

}  // namespace orvane
