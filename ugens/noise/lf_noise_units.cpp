#include "ugens/noise/lf_noise_units.h"

#include "ugens/common/taus_random.h"
#include "ugens/noise/noise_shared.h"

namespace orvane::noise {

namespace {

// Each shape: its state, the shortest segment, how a segment starts (given
// the generator and the segment's length) and how a run of it is written.

// A held sign or value.
template <float (*Draw)(uint32_t)>
struct Held {
  using State = LFNoise0State;
  static constexpr int32_t kMinLength = 1;
  static void Start(State* s, TausRandom* g, int32_t) { s->mLevel = Draw(TausRandom_Step(g)); }
  static void Write(State* s, float* out, int32_t count) {
    const float level = s->mLevel;
    for (int32_t j = 0; j < count; ++j) out[j] = level;
  }
};

// A line from the current level to a new value, reached as the first sample
// of the next segment.
struct Line {
  using State = LFNoise1State;
  static constexpr int32_t kMinLength = 1;
  static void Start(State* s, TausRandom* g, int32_t length) {
    const float v = TausRandom_NextBipolar(g);
    s->mSlope = (v - s->mLevel) / static_cast<float>(length);
  }
  static void Write(State* s, float* out, int32_t count) {
    float level = s->mLevel;
    const float slope = s->mSlope;
    for (int32_t j = 0; j < count; ++j) {
      out[j] = level;
      level += slope;
    }
    s->mLevel = level;
  }
};

// A parabola from the last midpoint to the next one; the slope carries over,
// so the curve is smooth across the joints.
struct Parabola {
  using State = LFNoise2State;
  static constexpr int32_t kMinLength = 2;
  static void Start(State* s, TausRandom* g, int32_t length) {
    const float value = s->mNextValue;
    s->mLevel = s->mNextMidpoint;
    s->mNextValue = TausRandom_NextBipolar(g);
    s->mNextMidpoint = static_cast<float>(static_cast<double>(s->mNextValue + value) * 0.5);
    const auto S = static_cast<float>(length);
    s->mCurve = 2.f * ((s->mNextMidpoint - s->mLevel) - S * s->mSlope) / (S * S + S);
  }
  static void Write(State* s, float* out, int32_t count) {
    float level = s->mLevel, slope = s->mSlope;
    const float curve = s->mCurve;
    for (int32_t j = 0; j < count; ++j) {
      slope += curve;
      out[j] = level;
      level += slope;
    }
    s->mLevel = level;
    s->mSlope = slope;
  }
};

// The four units' block loop: the generator stepped and the length computed
// only where a segment starts.
template <class Shape>
void LFNoise_next(Unit* u, int32_t n) {
  auto* unit = static_cast<typename Shape::State*>(u);
  float* out = unit->mOutBuf[0];
  const float freq = In0(unit, 0);
  const double rate = unit->mRate->mSampleRate;
  Generator g(unit);
  Segments_Run(
      n, &unit->mCounter,
      [&] {
        const int32_t length = Noise_SegmentLength(rate, freq, Shape::kMinLength);
        Shape::Start(unit, g.get(), length);
        return length;
      },
      [&](int32_t first, int32_t count) { Shape::Write(unit, out + first, count); });
}

// "LFNoise0_next_1", the control-rate form: the block loop for one sample.
template <class Shape>
void LFNoise_next_1(Unit* unit, int32_t) {
  LFNoise_next<Shape>(unit, 1);
}

using ClipShape = Held<TausRandom_Sign>;
using HeldShape = Held<TausRandom_Bipolar>;

template <class Shape>
void LFNoise_Start(Unit* unit) {
  unit->mCalcFunc = LFNoise_next<Shape>;
  LFNoise_next<Shape>(unit, 1);
}

}  // namespace

void LFClipNoise_Ctor(Unit* u) {
  auto* unit = static_cast<LFNoise0State*>(u);
  unit->mLevel = 0.f;
  unit->mCounter = 0;
  LFNoise_Start<ClipShape>(unit);
}

void LFNoise0_Ctor(Unit* u) {
  auto* unit = static_cast<LFNoise0State*>(u);
  unit->mLevel = 0.f;
  unit->mCounter = 0;
  unit->mCalcFunc = unit->mBlockLength == 1 ? LFNoise_next_1<HeldShape> : LFNoise_next<HeldShape>;
  LFNoise_next_1<HeldShape>(unit, 1);
}

void LFNoise1_Ctor(Unit* u) {
  auto* unit = static_cast<LFNoise1State*>(u);
  unit->mCounter = 0;
  unit->mSlope = 0.f;
  unit->mLevel = TausRandom_NextBipolar(unit->mParent->mRGen);
  LFNoise_Start<Line>(unit);
}

// The first segment starts at half the first value drawn here.
void LFNoise2_Ctor(Unit* u) {
  auto* unit = static_cast<LFNoise2State*>(u);
  unit->mCounter = 0;
  unit->mLevel = unit->mSlope = unit->mCurve = 0.f;
  unit->mNextValue = TausRandom_NextBipolar(unit->mParent->mRGen);
  unit->mNextMidpoint = unit->mNextValue * 0.5f;
  LFNoise_Start<Parabola>(unit);
}

}  // namespace orvane::noise
