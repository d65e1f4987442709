// Warp1: per channel, the sounding grains played over the block, then the
// block scanned for the grains that fall due.
#include "ugens/grain/warp1.h"

#include <algorithm>
#include <cmath>

#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"

namespace orvane::grain {

namespace {

enum Warp1Input : uint32_t {
  kWarpBuffer = 0,
  kWarpPointer = 1,
  kWarpScale = 2,
  kWarpWindow = 3,
  kWarpEnvelope = 4,
  kWarpOverlaps = 5,
  kWarpRatio = 6,
  kWarpInterpolation = 7,
  kWarpNumInputs = 8,
};

// Channel `channel` of the buffer at the grain's read position.
struct Warp1Voice {
  BufferView view;
  double position;
  double rate;
  int32_t interpolation;
  int32_t channel;
  float Next(int32_t) {
    const float v = Buffer_ReadLooped(view, &position, interpolation, channel);
    position += rate;
    return v;
  }
};

void Warp1_Render(Warp1State* s, int32_t c, Warp1Grain* g, const BufferView& view, const EnvelopeTable& table,
                  int32_t from, int32_t count) {
  Warp1Voice voice{view, g->position, g->rate, g->interpolation, c};
  Grain_MixEnveloped(voice, &g->envelope, table, s->mOutBuf[c], nullptr, 1.f, 0.f, from, count);
  g->position = voice.position;
}

// Channel c's sounding grains over the block; a grain whose envelope buffer
// has no data stops the channel's pass (it and the grains after it wait).
void Warp1_Play(Warp1State* s, int32_t c, const BufferView& view, int32_t n) {
  int32_t& active = s->numActive[c];
  Warp1Grain* grains = s->grains[c];
  for (int32_t i = 0; i < active;) {
    Warp1Grain* g = &grains[i];
    EnvelopeTable table;
    if (g->envelopeChoice >= 0.f && !Envelope_Table(s->mWorld, g->envelopeChoice, &table)) return;
    const int32_t k = std::clamp(g->counter, 0, n);
    Warp1_Render(s, c, g, view, table, 0, k);
    g->counter -= k;
    if (g->counter <= 0)
      *g = grains[--active];
    else
      ++i;
  }
}

// Samples to the next grain: (int)(size / overlaps), at least 1. Overlaps of
// 0 or less, or not a number, give 1 (a grain every sample, as far as the
// channel has records); a quotient past the 32-bit range is held at its top.
int32_t Warp1_Interval(float size, float overlaps) {
  if (!(overlaps > 0.f)) return 1;
  const int32_t k = saturatingTruncToInt32(static_cast<double>(size / overlaps));
  return k > 1 ? k : 1;
}

// The grains of channel c that fall due in this block, each started and
// played from its sample.
void Warp1_Scan(Warp1State* s, int32_t c, const BufferView& view, float rateScale, int32_t n) {
  Unit* u = s;
  World* world = s->mWorld;
  int32_t& active = s->numActive[c];
  int32_t countdown = s->countdown[c];
  for (int32_t i = 0; i < n; ++i) {
    if (--countdown > 0) continue;
    if (active + 1 >= kWarp1Grains) {
      // No record free: tried again at the next block's first sample.
      countdown = 1;
      break;
    }
    const float overlaps = Grain_ReadInput(u, kWarpOverlaps, i);
    const auto window =
        static_cast<float>(static_cast<double>(Grain_ReadInput(u, kWarpWindow, i)) * u->mRate->mSampleRate);
    const float r = TausRandom_NextBipolar(u->mParent->mRGen);
    const float ratio = Grain_ReadInput(u, kWarpRatio, i);
    const double w = window;
    const auto size = static_cast<float>(Grain_Length(std::floor(w + static_cast<double>(ratio) * r * w)));
    countdown = Warp1_Interval(size, overlaps);
    const float rate = Grain_ReadInput(u, kWarpScale, i) * rateScale;
    const float pointer = Grain_ReadInput(u, kWarpPointer, i);
    const int32_t interpolation = truncToInt32(Grain_ReadInput(u, kWarpInterpolation, i));
    const auto e = static_cast<float>(truncToInt32(Grain_ReadInput(u, kWarpEnvelope, i)));
    if (e >= static_cast<float>(world->mNumBuffers)) {
      UnitInterface_Get()->printLog("Envelope buffer out of range!\n");
      break;
    }
    EnvelopeTable table;
    if (e >= 0.f && !Envelope_Table(world, e, &table)) continue;

    Warp1Grain* g = &s->grains[c][active++];
    g->position = pointer * static_cast<float>(view.frames);
    g->rate = rate;
    g->counter = truncToInt32(size);
    g->interpolation = interpolation;
    g->envelopeChoice = e;
    Envelope_Start(&g->envelope, table, size);
    const int32_t k = std::min(g->counter, n - i);
    Warp1_Render(s, c, g, view, table, i, k);
    g->counter -= k;
    // Ended within its first block: it is the channel's last record.
    if (g->counter <= 0) --active;
  }
  s->countdown[c] = countdown;
}

void Warp1_next(Unit* unit, int32_t n) {
  auto* s = static_cast<Warp1State*>(unit);
  UnitInterface_Get()->zeroUnitOutputs(unit, n);
  Grain_LookupBuffer(unit, &s->bufferNumber, &s->buffer);
  BufferView view;
  if (!delay::Buffer_View(s->buffer, &view) || unit->mNumOutputs > static_cast<uint32_t>(view.channels)) {
    unit->mDone = 1;
    return;
  }
  const float rateScale = Buffer_RateScale(unit, s->buffer);
  const auto channels = static_cast<int32_t>(unit->mNumOutputs);
  // Channels in ascending order: that order fixes the random draws.
  for (int32_t c = 0; c < channels; ++c) {
    Warp1_Play(s, c, view, n);
    Warp1_Scan(s, c, view, rateScale, n);
  }
}

}  // namespace

void Warp1_Ctor(Unit* unit) {
  auto* s = static_cast<Warp1State*>(unit);
  s->bufferNumber = delay::kNoBufferNumber;
  s->buffer = nullptr;
  std::fill(std::begin(s->numActive), std::end(s->numActive), 0);
  // The first block starts a grain of every channel at its first sample.
  std::fill(std::begin(s->countdown), std::end(s->countdown), 1);
  if (!Unit_Admit(unit, "Warp1_Ctor", UnitNeeds{kWarpNumInputs, 1, 0, false})) return;
  if (unit->mNumOutputs > static_cast<uint32_t>(kWarp1Channels)) {
    // The record holds the grains of 16 channels.
    Unit_Refuse(unit, "Warp1_Ctor", "more than 16 outputs");
    unit->mDone = 1;
    return;
  }
  unit->mCalcFunc = Warp1_next;
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
}

}  // namespace orvane::grain
