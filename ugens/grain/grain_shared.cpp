/*
 * Finds the tables and sound buffers that grains read, and works out a new grain's starting
 * envelope and output gains. A table found by Envelope_Table goes to Envelope_Start, which seeds
 * the state that the header's per-sample envelopes then advance; a table without data selects the
 * built-in window. Both buffer lookups share one test for the unfilled local slot, and no state is
 * kept here between calls.
 */
#include "ugens/grain/grain_shared.h"

#include <algorithm>
#include <cmath>

#include "server/world.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/wrap_clip.h"

namespace orvane::grain {

bool Envelope_Table(const World* world, float e, EnvelopeTable* table) {
  const int32_t n = truncToInt32(e);
  if (n < 0 || !world->mBuffers || static_cast<uint32_t>(n) >= world->mNumBuffers) return false;
  BufferView view;
  if (!delay::Buffer_View(world->mBuffers + n, &view)) return false;
  table->data = view.data;
  table->samples = view.samples;
  return true;
}

void Envelope_Start(GrainEnvelope* envelope, const EnvelopeTable& table, double c) {
  envelope->position = 0.0;
  if (table.data) {
    envelope->b1 = envelope->y1 = envelope->y2 = 0.0;
    envelope->amplitude = table.data[0];
    // A 512-sample table over c = 1024 advances by 0.5 per output sample.
    envelope->increment = static_cast<double>(table.samples) / c;
    return;
  }
  // The recursion is seeded with sin(w) and sin(0), so its next value is sin(2w). With c = 4 the
  // amplitudes run 0.5, 1, 0.5, 0.
  const double w = M_PI / c;
  envelope->b1 = 2.0 * std::cos(w);
  envelope->y1 = std::sin(w);
  envelope->y2 = 0.0;
  envelope->amplitude = static_cast<float>(envelope->y1 * envelope->y1);
  envelope->increment = 0.0;
}

namespace {

// The local slot a LocalBuf fills next is not a buffer yet.
bool IsUnfilledLocalSlot(const Unit* unit, int64_t number) {
  const World* world = unit->mWorld;
  const Graph* graph = unit->mParent;
  return graph && number >= int64_t{world->mNumBuffers} &&
         number - int64_t{world->mNumBuffers} == int64_t{graph->mLocalBufferCount};
}

}  // namespace

SoundBuffer* Grain_FindBuffer(Unit* unit, int32_t number) {
  if (IsUnfilledLocalSlot(unit, number)) return nullptr;
  return Unit_FindBuffer(unit, static_cast<float>(number));
}

void Grain_LookupBuffer(Unit* unit, float* cachedNumber, SoundBuffer** buffer) {
  const float before = *cachedNumber;
  const float f = delay::Unit_LookupBuffer(unit, cachedNumber, buffer);
  if (!(f == before) && IsUnfilledLocalSlot(unit, truncToInt32(f))) *buffer = nullptr;
}

GrainPan Grain_Pan(float pan, int32_t outputs) {
  if (outputs <= 1) return GrainPan{0, 0, 1.f, 0.f};
  if (!std::isfinite(pan)) pan = 0.f;
  GrainPan p;
  float share;
  if (outputs == 2) {
    p.first = 0;
    p.second = 1;
    share = Math_ClipBetween(pan * 0.5f + 0.5f, 0.f, 1.f);
  } else {
    // With 4 outputs, pan -0.1 wraps to 0.95 and gives x = 4.3: first goes from 4 to 0, second is
    // 1 and share is 0.3.
    const float x = Math_Wrap(pan * 0.5f, 0.f, 1.f) * static_cast<float>(outputs) + 0.5f;
    const float whole = std::floor(x);
    int32_t first = truncToInt32(whole);
    if (first >= outputs) first -= outputs;
    p.first = std::clamp(first, 0, outputs - 1);
    p.second = p.first + 1 == outputs ? 0 : p.first + 1;
    share = x - whole;
  }
  const float a = share * kHalfPi;
  p.gain1 = std::cos(a);
  p.gain2 = std::sin(a);
  return p;
}

}  // namespace orvane::grain
