#include "ugens/osc/vosc_units.h"

#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_interface.h"
#include "ugens/osc/osc_shared.h"

namespace orvane::oscillators {

namespace {

// ---------------------------------------------------------------------------
// Pairs of buffers

// Buffers b and b + 1 (b below 0 counts as 0): the World's when both are
// among its buffers, else the synth's local buffers b - mNumBuffers and the
// next when both have been set up, else the World's buffers 0 and 1. None
// only in a World of fewer than two buffers.
bool Pair_Find(const Unit* unit, int32_t b, const SoundBuffer** first, const SoundBuffer** second) {
  const World* world = unit->mWorld;
  const int64_t numBuffers = world->mNumBuffers;
  const int64_t i = b < 0 ? 0 : b;
  if (i + 1 < numBuffers) {
    *first = world->mBuffers + i;
    *second = *first + 1;
    return true;
  }
  const Graph* graph = unit->mParent;
  const int64_t k = i - numBuffers;
  if (k >= 0 && graph->mLocalBuffers && k + 1 < graph->mLocalBufferCount && k + 1 < graph->mLocalBufferMax) {
    *first = graph->mLocalBuffers + k;
    *second = *first + 1;
    return true;
  }
  if (numBuffers < 2) return false;
  *first = world->mBuffers;
  *second = world->mBuffers + 1;
  return true;
}

// The pair's two wavetables, when both hold data of the size found at
// construction.
bool Pair_Tables(const Unit* unit, int32_t b, int32_t tableSize, const float** a, const float** c) {
  const SoundBuffer* first;
  const SoundBuffer* second;
  if (!Pair_Find(unit, b, &first, &second)) return false;
  if (!first->mData || !second->mData || first->mSamples != tableSize || second->mSamples != tableSize) return false;
  *a = first->mData;
  *c = second->mData;
  return true;
}

// ---------------------------------------------------------------------------
// Positions

// Integer parts: VOsc floors, VOsc3 truncates toward zero (also for the end
// of a segment going up). For positions of 0 and above they agree.
struct FloorPart {
  static int32_t Of(double x) { return floorToInt32(x); }
  static double Up(double c) { return std::floor(c + 1.0); }
};

struct TruncPart {
  static int32_t Of(double x) { return truncToInt32(x); }
  static double Up(double c) { return std::trunc(c + 1.0); }
};

// Samples [offset, offset + count) of a block on one pair, the level moving
// from `level` by `slope` per sample.
struct Segment {
  int32_t offset;
  int32_t count;
  const float* a;  // table b: level 0
  const float* b;  // table b + 1: level 1
  float level;
  float slope;
};

// Cuts the block's move from position s to t into segments that each lie
// within one pair, and renders them in order. False (nothing more rendered)
// when a pair cannot be read. Every segment renders at least one sample, so
// the cutting ends after n segments at most, whatever the positions (NaN and
// infinities included).
template <class Part, class Render>
bool Position_Render(const Unit* unit, int32_t tableSize, float from, float to, int32_t n, Render&& render) {
  auto segment = [&](double c, double e, int32_t offset, int32_t count) {
    int32_t b = Part::Of(c < e ? c : e);
    double level = 0.0, slope = 0.0;
    if (b == INT32_MIN) {
      // NaN, or beyond the 32-bit range: no fraction to blend by.
      b = 0;
    } else {
      level = c - b;
      slope = (e - c) / count;
    }
    // A position that comes back from NaN or an infinity starts its pair afresh.
    if (!std::isfinite(level)) level = 0.0;
    if (!std::isfinite(slope)) slope = 0.0;
    Segment g{offset, count, nullptr, nullptr, static_cast<float>(level), static_cast<float>(slope)};
    if (!Pair_Tables(unit, b, tableSize, &g.a, &g.b)) return false;
    render(g);
    return true;
  };
  const double s = from, t = to;
  if (to == from) return segment(t, t, 0, n);
  const double d = t - s;
  double c = s;
  int32_t rendered = 0;
  while (rendered < n) {
    const int32_t remaining = n - rendered;
    const double e = d > 0.0 ? std::fmin(Part::Up(c), t) : std::fmax(std::ceil(c - 1.0), t);
    int32_t m = remaining;
    if (e != t) {
      // The sample at which the sweep reaches e, less what is rendered.
      const int64_t at = floorToInt32(n / d * (e - s) + 0.5);
      const int64_t left = at - rendered;
      m = left < 1 ? 1 : left > remaining ? remaining : static_cast<int32_t>(left);
    }
    if (!segment(c, e, rendered, m)) return false;
    rendered += m;
    c = e;
  }
  return true;
}

// Radians to phase units, and the wavetable's factors, for a table of
// `size` samples.
template <class T>
void SetTable(T* unit, int32_t size) {
  const int32_t points = size / 2;
  unit->mTableSize = size;
  unit->mMask = points > 0 ? points - 1 : 0;
  unit->mFreqFactor = FreqFactor(unit, points);
}

// The table size of the pair the position names, at construction.
int32_t TableSizeAt(const Unit* unit, float position) {
  const int32_t b = floorToInt32(position);
  const SoundBuffer* first;
  const SoundBuffer* second;
  if (!Pair_Find(unit, b < 0 ? 0 : b, &first, &second)) return 0;
  return first->mSamples;
}

// ---------------------------------------------------------------------------
// VOsc

inline uint32_t PhaseUnits(double x) { return U(Osc_PhaseUnits(x)); }

template <bool AudioPhase>
void VOsc_Block(VOsc* unit, int32_t n) {
  if (!TableSizeUsable(unit, unit->mTableSize, 2, "VOsc")) {
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return;
  }
  const float position = In0(unit, 0);
  const float freq = In0(unit, 1);
  const double radianFactor = unit->mRadianFactor;
  uint32_t inc = PhaseUnits(freq * unit->mFreqFactor);
  const float phaseIn = In0(unit, 2);
  // A change of a control-rate phase input is spread over the block as extra
  // increment.
  if (!AudioPhase)
    inc += PhaseUnits(static_cast<double>(phaseIn - unit->mPhaseIn) * unit->mRate->mSlopeFactor * radianFactor);
  const float* phase = In(unit, 2);
  const uint32_t mask = U(unit->mMask);
  float* out = Out(unit);
  uint32_t p = U(unit->mPhase);
  auto render = [&](const Segment& g) {
    float level = g.level;
    for (int32_t k = g.offset; k < g.offset + g.count; ++k) {
      uint32_t index = p;
      if constexpr (AudioPhase) index += PhaseUnits(radianFactor * phase[k]);
      const float a = Wavetable_Lookup(g.a, index, mask);
      const float b = Wavetable_Lookup(g.b, index, mask);
      out[k] = a + (b - a) * level;
      level += g.slope;
      p += inc;
    }
  };
  if (!Position_Render<FloorPart>(unit, unit->mTableSize, unit->mLastPos, position, n, render)) {
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return;
  }
  unit->mPhase = S(p);
  unit->mLastPos = position;
  if (!AudioPhase) unit->mPhaseIn = phaseIn;
}

void VOsc_next_a(Unit* unit, int32_t n) { VOsc_Block<true>(static_cast<VOsc*>(unit), SamplesToWrite(unit, n)); }
void VOsc_next_k(Unit* unit, int32_t n) { VOsc_Block<false>(static_cast<VOsc*>(unit), SamplesToWrite(unit, n)); }

// ---------------------------------------------------------------------------
// VOsc3

void VOsc3_next(Unit* u, int32_t n) {
  VOsc3* unit = static_cast<VOsc3*>(u);
  n = SamplesToWrite(u, n);
  if (!TableSizeUsable(unit, unit->mTableSize, 2, "VOsc3")) {
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return;
  }
  const float position = In0(unit, 0);
  const uint32_t inc1 = PhaseUnits(In0(unit, 1) * unit->mFreqFactor);
  const uint32_t inc2 = PhaseUnits(In0(unit, 2) * unit->mFreqFactor);
  const uint32_t inc3 = PhaseUnits(In0(unit, 3) * unit->mFreqFactor);
  const uint32_t mask = U(unit->mMask);
  float* out = Out(unit);
  uint32_t p1 = U(unit->mPhase1), p2 = U(unit->mPhase2), p3 = U(unit->mPhase3);
  auto render = [&](const Segment& g) {
    float level = g.level;
    for (int32_t k = g.offset; k < g.offset + g.count; ++k) {
      const float a =
          Wavetable_Lookup(g.a, p1, mask) + Wavetable_Lookup(g.a, p2, mask) + Wavetable_Lookup(g.a, p3, mask);
      const float b =
          Wavetable_Lookup(g.b, p1, mask) + Wavetable_Lookup(g.b, p2, mask) + Wavetable_Lookup(g.b, p3, mask);
      out[k] = a + (b - a) * level;
      level += g.slope;
      p1 += inc1;
      p2 += inc2;
      p3 += inc3;
    }
  };
  if (!Position_Render<TruncPart>(unit, unit->mTableSize, unit->mLastPos, position, n, render)) {
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return;
  }
  unit->mPhase1 = S(p1);
  unit->mPhase2 = S(p2);
  unit->mPhase3 = S(p3);
  unit->mLastPos = position;
}

}  // namespace

void VOsc_Ctor(Unit* u) {
  VOsc* unit = static_cast<VOsc*>(u);
  unit->mLastPos = In0(unit, 0);
  SetTable(unit, TableSizeAt(unit, unit->mLastPos));
  unit->mRadianFactor = (unit->mTableSize / 2) * kPhaseUnitsPerRadian;
  unit->mPhaseIn = In0(unit, 2);
  if (IsAudioInput(unit, 2)) {
    unit->mCalcFunc = VOsc_next_a;
    unit->mPhase = 0;
    VOsc_next_a(unit, 1);
    unit->mPhase = 0;
  } else {
    unit->mCalcFunc = VOsc_next_k;
    const int32_t start = Osc_PhaseUnits(unit->mPhaseIn * unit->mRadianFactor);
    unit->mPhase = start;
    VOsc_next_k(unit, 1);
    unit->mPhase = start;
  }
}

void VOsc3_Ctor(Unit* u) {
  VOsc3* unit = static_cast<VOsc3*>(u);
  unit->mLastPos = In0(unit, 0);
  SetTable(unit, TableSizeAt(unit, unit->mLastPos));
  unit->mPhase1 = unit->mPhase2 = unit->mPhase3 = 0;
  unit->mCalcFunc = VOsc3_next;
  VOsc3_next(unit, 1);
  unit->mPhase1 = unit->mPhase2 = unit->mPhase3 = 0;
}

}  // namespace orvane::oscillators
