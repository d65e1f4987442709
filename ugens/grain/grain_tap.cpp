// "GrainTap": grains read from a power-of-two buffer behind a write phase
// that runs on by one block per block.
#include <algorithm>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/delay/buffer_access.h"
#include "ugens/delay/delay_shared.h"
#include "ugens/grain/grain_shared.h"
#include "ugens/grain/grain_tap.h"

namespace orvane::grain {

namespace {

using delay::Buffer_View;
using delay::BufferView;
using delay::kNoBufferNumber;
using delay::Unit_LookupBuffer;

enum GrainTapInput : uint32_t {
  kDuration = 1,
  kPitchRatio = 2,
  kPitchDispersion = 3,
  kTimeDispersion = 4,
  kOverlap = 5,
};

// A grain's length, or the wait before the next grain, in samples from a
// float that may be huge or not a number: at least `floor`, at most 2^31 - 1.
inline int32_t GrainSamples(float x, int32_t floor) {
  if (!(x >= static_cast<float>(floor))) return floor;
  return x < 2147483648.f ? truncToInt32(x) : INT32_MAX;
}

// `count` samples of the grain added into out, w starting at `w`. Every
// index is masked, so no position, however wild, reads outside the buffer.
void Grain_Render(GrainTapGrain* g, const float* b, uint32_t mask, uint32_t w, float* out, int32_t count) {
  float position = g->position;
  float level = g->level;
  float slope = g->slope;
  const float step = g->step;
  const float curve = g->curve;
  for (int32_t k = 0; k < count; ++k) {
    position += step;
    w = (w + 1) & mask;
    const int32_t whole = truncToInt32(position);
    const uint32_t j = (w - static_cast<uint32_t>(whole)) & mask;
    const float frac = position - static_cast<float>(whole);
    const float bj = b[j];
    out[k] += (bj + (b[(j - 1) & mask] - bj) * frac) * level;
    level += slope;
    slope += curve;
  }
  g->position = position;
  g->level = level;
  g->slope = slope;
  g->samplesLeft -= count;
}

// Sounding grains are rendered before new ones start, so a new grain is not rendered twice in its
// first block. The write phase moves last because both passes measure from its value at block
// start.
void GrainTap_next(Unit* u, int32_t n) {
  auto* s = static_cast<GrainTapState*>(u);
  Unit_LookupBuffer(u, &s->bufferNumber, &s->buffer);
  BufferView b;
  // The mask and maxDelay hold only for the length checked at construction. While another length
  // is found, grains, wait and write phase all stand still.
  if (!Buffer_View(s->buffer, &b) || b.samples != s->bufferLength) {
    UnitInterface_Get()->zeroUnitOutputs(u, n);
    return;
  }
  const auto mask = static_cast<uint32_t>(b.samples - 1);
  // Read before the output is cleared: it may share an input's block.
  const float* const* in = u->mInBuf;
  const float duration = in[kDuration][0];
  const float pitchRatio = in[kPitchRatio][0];
  const float pitchDispersion = in[kPitchDispersion][0];
  const float timeDispersion = in[kTimeDispersion][0];
  float overlap = in[kOverlap][0];
  if (!(overlap >= 0.0001f)) overlap = 0.0001f;
  float* out = u->mOutBuf[0];
  std::memset(out, 0, sizeof(float) * static_cast<size_t>(n));

  GrainTapGrain* prev = nullptr;
  for (GrainTapGrain* g = s->active; g;) {
    GrainTapGrain* next = g->next;
    Grain_Render(g, b.data, mask, s->writePhase, out, std::min(g->samplesLeft, n));
    if (g->samplesLeft <= 0) {
      (prev ? prev->next : s->active) = next;
      g->next = s->free;
      s->free = g;
    } else {
      prev = g;
    }
    g = next;
  }

  const auto sampleRate = static_cast<float>(u->mRate->mSampleRate);
  const auto blockLength = static_cast<float>(u->mBlockLength);
  TausRandom* random = u->mParent->mRGen;
  int32_t remaining = n;
  // Each pass moves to the next onset, o samples into the block. A wait equal to remaining gives o
  // = n: the grain is set up, renders nothing yet and sounds from the next block. Later waits are
  // at least 1, so the loop ends.
  while (s->untilNextGrain <= remaining) {
    remaining -= s->untilNextGrain;
    const int32_t o = n - remaining;
    float d = duration * sampleRate;
    if (!(d >= 4.f)) d = 4.f;
    if (GrainTapGrain* g = s->free) {
      s->free = g->next;
      g->next = s->active;
      s->active = g;
      g->samplesLeft = GrainSamples(d, 4);
      const float dispersion = timeDispersion > 0.f ? timeDispersion : 0.f;
      float td = dispersion * TausRandom_NextUnit(random) * sampleRate;
      float ratio = TausRandom_NextBipolar(random) * pitchDispersion + pitchRatio;
      // Caps the ratio so that the delay cannot shrink by more than maxDelay over the grain: with
      // maxDelay 1000 and d 500, r is 3, the step -2 and the change 1000.
      const float r = s->maxDelay / d + 1.f;
      float step;
      float position;
      if (ratio < 1.f) {
        ratio = std::max(ratio, -r);
        step = 1.f - ratio;
        td = std::min(td, s->maxDelay - d * step);
        // The o here cancels the o in the write position given to Grain_Render, so before the cap
        // below the start lies td + blockLength + 2 behind writePhase at any onset.
        position = td + (blockLength + static_cast<float>(o)) + 2.f;
      } else {
        ratio = std::min(ratio, r);
        step = 1.f - ratio;
        td = std::min(td, d * step + s->maxDelay);
        // The step is zero or negative here, so this starts the grain farther back by the distance
        // it will catch up: 500 samples for ratio 1.5 and d = 1000.
        position = td + (blockLength + static_cast<float>(o)) + 2.f - d * step;
      }
      g->position = std::min(position, s->maxDelay);
      g->step = step;
      g->level = 0.f;
      // Together with curve this gives level 4(k/d)(1 - k/d) at sample k. For d = 4, slope 0.75
      // and curve -0.5 yield 0, 0.75, 1, 0.75.
      g->slope = 4.f * (1.f / d - 1.f / (d * d));
      g->curve = -8.f / (d * d);
      Grain_Render(g, b.data, mask, s->writePhase + static_cast<uint32_t>(o), out + o,
                   std::min(g->samplesLeft, remaining));
      if (g->samplesLeft <= 0) {
        s->active = g->next;
        g->next = s->free;
        s->free = g;
      }
    }
    // Set even when no record was free, so a skipped grain still keeps its place in the rhythm.
    s->untilNextGrain = GrainSamples(d / overlap, 1);
  }
  s->untilNextGrain = std::max(s->untilNextGrain - remaining, 0);
  s->writePhase = (s->writePhase + static_cast<uint32_t>(u->mBlockLength)) & mask;
}

}  // namespace

void GrainTap_Ctor(Unit* u) {
  auto* s = static_cast<GrainTapState*>(u);
  s->bufferNumber = kNoBufferNumber;
  s->buffer = nullptr;
  s->active = s->free = nullptr;
  Unit_LookupBuffer(u, &s->bufferNumber, &s->buffer);
  BufferView b;
  if (!Buffer_View(s->buffer, &b) || (b.samples & (b.samples - 1)) != 0) {
    UnitInterface_Get()->printLog("GrainTap buffer size not a power of two.\n");
    Unit_Silence(u);
    return;
  }
  u->mCalcFunc = GrainTap_next;
  u->mOutBuf[0][0] = 0.f;
  // Leaves room for the up to two blocks and 2 samples added to a grain's delay, and one for the
  // older neighbour: 65536 samples with blocks of 64 give 65405.
  s->maxDelay = static_cast<float>(int64_t{b.samples} - 2 * int64_t{u->mBlockLength} - 3);
  s->bufferLength = b.samples;
  s->writePhase = 0;
  s->untilNextGrain = 0;
  for (int32_t i = 0; i < kGrainTapGrains; ++i)
    s->grains[i].next = i + 1 < kGrainTapGrains ? &s->grains[i + 1] : nullptr;
  s->free = &s->grains[0];
}

}  // namespace orvane::grain
