/*
 * Gives a synth its own sample buffers, numbered just above the world's. MaxLocalBufs_Ctor
 * allocates the record array and stores it in the Graph; each LocalBuf_Ctor then takes the next
 * record, so the declaring unit has to run first. The Graph's array, count and maximum are the
 * state they share. Sample memory belongs to the single LocalBuf, whose destructor returns it.
 */
#include "ugens/delay/local_buffers.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/delay/delay_shared.h"

namespace orvane::delay {

namespace {

// Local buffer data start on a 128-byte boundary.
constexpr uintptr_t kDataAlign = 128;

// Fills a record for `samples` (at least 1) samples in the raw memory.
void LocalBuf_Fill(SoundBuffer* slot, void* raw, int32_t channels, int32_t frames, double sampleRate) {
  // Rounds up to the boundary: 0x1010 becomes 0x1080. At most 127 bytes are skipped, which the
  // extra kDataAlign bytes in the allocation cover.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kDataAlign - 1) & ~(kDataAlign - 1);
  const int32_t samples = channels * frames;
  std::memset(slot, 0, sizeof *slot);
  slot->mData = reinterpret_cast<float*>(at);
  slot->mChannels = channels;
  slot->mFrames = frames;
  slot->mSamples = samples;
  slot->mMask = static_cast<int32_t>(PowerOfTwoMask(samples));
  slot->mMask1 = slot->mMask - 1;
  slot->mSampleRate = sampleRate;
  slot->mSampleDur = 1.0 / sampleRate;
}

}  // namespace

void MaxLocalBufs_Ctor(Unit* u) {
  Graph* g = u->mParent;
  // A second array would replace the one that existing LocalBufs point into, so the first
  // declaration stands.
  if (g->mLocalBufferMax != 0) {
    UnitInterface_Get()->printLog(
        "warning: MaxLocalBufs - maximum number of local buffers is already declared (%i) and must remain "
        "unchanged.\n",
        g->mLocalBufferMax);
    return;
  }
  const float rounded = u->mInBuf[0][0] + 0.5f;
  // Written negated so that NaN also returns here. An input of 0.5 gives 1.0 and declares one
  // buffer; 2.7 gives 3.2 and declares three.
  if (!(rounded >= 1.f)) return;  // none declared
  const int64_t n = truncToInt64(rounded);
  void* records = n > 0 && n <= INT32_MAX
                      ? UnitInterface_Get()->rtAlloc(u->mWorld, sizeof(SoundBuffer) * static_cast<size_t>(n))
                      : nullptr;
  if (!records) {
    Unit_AllocFailed(u, "MaxLocalBufs_Ctor");
    return;
  }
  // Records no LocalBuf fills (its size refused, its samples not given) stay
  // "no data".
  std::memset(records, 0, sizeof(SoundBuffer) * static_cast<size_t>(n));
  g->mLocalBuffers = static_cast<SoundBuffer*>(records);
  g->mLocalBufferCount = 0;
  g->mLocalBufferMax = static_cast<int32_t>(n);
}

void LocalBuf_Ctor(Unit* u) {
  auto* s = static_cast<LocalBufState*>(u);
  s->slot = nullptr;
  // The destructor passes this pointer on unconditionally, so it must be set on every path,
  // including the failing ones.
  s->memory = nullptr;
  Graph* g = u->mParent;
  World* world = u->mWorld;
  float value = -1.f;
  if (g->mLocalBuffers && g->mLocalBufferCount < g->mLocalBufferMax) {
    // The record is taken before the size is checked, so a refused buffer still uses up its
    // number.
    const int32_t k = g->mLocalBufferCount++;
    s->slot = g->mLocalBuffers + k;
    const int32_t channels = truncToInt32(u->mInBuf[0][0]);
    const int32_t frames = truncToInt32(u->mInBuf[1][0]);
    // Multiplied in 64 bits: 65536 channels by 65536 frames would wrap to 0 in 32 bits and slip
    // past the limit.
    const int64_t samples = int64_t{channels} * int64_t{frames};
    if (channels < 1 || frames < 1 || samples > INT32_MAX) {
      if (world->mVerbosityLevel >= 0)
        UnitInterface_Get()->printLog("LocalBuf: no buffer of %i channels and %i frames\n", channels, frames);
      Unit_Silence(u);
      u->mDone = 1;
    } else if (void* raw =
                   UnitInterface_Get()->rtAlloc(world, static_cast<size_t>(samples) * sizeof(float) + kDataAlign)) {
      s->memory = raw;
      LocalBuf_Fill(s->slot, raw, channels, frames, g->mAudioRate->mSampleRate);
      // With 1024 world buffers, the second record (k = 1) becomes buffer 1025.
      value = static_cast<float>(int64_t{world->mNumBuffers} + k);
    } else {
      Unit_AllocFailed(u, "LocalBuf_allocBuffer");
    }
  } else if (world->mVerbosityLevel >= -1) {
    UnitInterface_Get()->printLog("warning: LocalBuf tried to allocate too many local buffers.\n");
  }
  // Written after the failure helpers, so -1 is what remains in the output whatever they put
  // there.
  u->mOutBuf[0][0] = value;
}

void LocalBuf_Dtor(Unit* u) {
  auto* s = static_cast<LocalBufState*>(u);
  // Frees the raw pointer, not the slot's mData, which may have been moved up for alignment.
  UnitInterface_Get()->rtFree(u->mWorld, s->memory);
  s->memory = nullptr;
}

}  // namespace orvane::delay
