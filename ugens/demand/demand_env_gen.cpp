// DemandEnvGen: inputs 0 level, 1 duration, 2 shape, 3 curve, 4 gate,
// 5 reset, 6 level scale, 7 level bias, 8 time scale, 9 done action.
#include <cfloat>
#include <cmath>
#include <numbers>

#include "platform/float_to_int.h"
#include "server/world.h"
#include "ugens/demand/demand_shared.h"
#include "ugens/demand/driving_units.h"

namespace orvane::demand {

namespace {

enum Input : uint32_t { kLevel, kDuration, kShape, kCurve, kGate, kReset, kScale, kBias, kTimeScale, kDoneAction };

enum Shape : int32_t { kStep, kLinear, kExponential, kSine, kWelch, kCurveShape, kSquared, kCubed };

// The envelope's working copy for one block.
struct Env {
  // What a2, b1, y1, y2 and grow hold depends on the shape: Segment_Begin sets the ones its shape
  // needs and Segment_Step reads them back.
  double a2, b1, y1, y2, grow, level, endLevel, curve;
  float phase;
  int32_t shape;
  bool release, running;
};

// Starts a segment from the current level towards e over c samples.
void Segment_Begin(Env& s, double e, double c) {
  double l = s.level;
  switch (s.shape) {
    case kStep: l = e; break;
    case kLinear: s.grow = (e - l) / c; break;
    case kExponential:
      // A ratio needs both ends off zero. From 0 to 1 over 4 samples, l becomes 0.0001 and grow
      // 10, giving 0.001, 0.01, 0.1 and 1.
      if (l == 0.0) l = e >= 0.0 ? 1e-4 : -1e-4;
      if (e == 0.0) e = l >= 0.0 ? 1e-4 : -1e-4;
      s.grow = std::pow(e / l, 1.0 / c);
      break;
    case kSine: {
      const double w = std::numbers::pi / c;
      // Half a cosine period around the midpoint a2, made by the recurrence in Segment_Step
      // without a cosine per sample: 0 to 1 over 4 samples gives about 0.146, 0.5, 0.854 and 1.
      s.a2 = (e + l) * 0.5;
      s.b1 = 2.0 * std::cos(w);
      s.y1 = (e - l) * 0.5;
      s.y2 = s.y1 * std::sin(std::numbers::pi * 0.5 - w);
      l = s.a2 - s.y1;
      break;
    }
    case kWelch: {
      const double w = (std::numbers::pi * 0.5) / c;
      s.b1 = 2.0 * std::cos(w);
      // A fall follows a quarter cosine down onto e, a rise a quarter sine up from l; y2 is the
      // wave one sample before the start, which the recurrence needs.
      if (e < l) {
        s.a2 = e;
        s.y1 = l - e;
        s.y2 = s.y1 * std::cos(w);
      } else {
        s.a2 = l;
        s.y1 = 0.0;
        s.y2 = -std::sin(w) * (e - l);
      }
      l = s.a2 + s.y1;
      break;
    }
    case kCurveShape:
      if (std::fabs(s.curve) >= 0.001) {
        // The level is a2 - b1, and b1 changes by a fixed factor per sample; after ceil(c) steps
        // it has been multiplied by exp(curve), which lands the level on e. A c of 3.5 takes 4
        // steps.
        s.b1 = (e - l) / (1.0 - std::exp(s.curve));
        s.a2 = l + s.b1;
        s.grow = std::exp(s.curve / std::ceil(c));
      } else {
        // A curve this near 0 would divide by almost nothing above, so the segment becomes linear,
        // and the shape changes with it so that Segment_Step adds grow.
        s.shape = kLinear;
        s.grow = (e - l) / c;
      }
      break;
    case kSquared:
      s.y1 = Math_SignedSqrt(l);
      s.y2 = Math_SignedSqrt(e);
      s.grow = (s.y2 - s.y1) / c;
      break;
    case kCubed:
      s.y1 = std::cbrt(l);
      s.y2 = std::cbrt(e);
      s.grow = (s.y2 - s.y1) / c;
      break;
    default: break;
  }
  s.level = l;
}

// One sample of the running segment.
void Segment_Step(Env& s) {
  switch (s.shape) {
    case kLinear: s.level += s.grow; break;
    case kExponential: s.level *= s.grow; break;
    case kSine: {
      const double y0 = s.b1 * s.y1 - s.y2;
      s.level = s.a2 - y0;
      s.y2 = s.y1;
      s.y1 = y0;
      break;
    }
    case kWelch: {
      const double y0 = s.b1 * s.y1 - s.y2;
      s.level = s.a2 + y0;
      s.y2 = s.y1;
      s.y1 = y0;
      break;
    }
    case kCurveShape:
      s.b1 *= s.grow;
      s.level = s.a2 - s.b1;
      break;
    case kSquared:
      s.y1 += s.grow;
      s.level = std::fabs(s.y1) * s.y1;
      break;
    case kCubed:
      s.y1 += s.grow;
      s.level = s.y1 * s.y1 * s.y1;
      break;
    default: break;
  }
}

template <bool AudioGate>
float Env_Pull(Unit* unit, uint32_t k, int32_t i) {
  return AudioGate ? Demand_Read(unit, k, i + 1) : Demand_PullOnce(unit, k);
}

// A new segment from the streams. When the level stream has ended the level
// holds the end level, release is on and no segment runs.
template <bool AudioGate>
void Env_NewSegment(Unit* unit, Env& s, int32_t i) {
  const double rate = unit->mRate->mSampleRate;
  const float d = Env_Pull<AudioGate>(unit, kDuration, i);
  if (std::isnan(d)) {
    // Taking 1 from FLT_MAX leaves it unchanged, so this phase never runs out and the done action
    // is not reached; a reset sets it back to 0.
    s.phase = FLT_MAX;
    s.release = true;
    s.running = false;
  } else {
    const float scaled = d * unit->mInBuf[kTimeScale][0];
    // The old phase is 0 or below here, and its overshoot shortens the new segment: durations of
    // 2.5 samples run for 3, 2, 3, 2 samples.
    s.phase = static_cast<float>(static_cast<double>(scaled) * rate + static_cast<double>(s.phase));
  }
  // The audio-gate form reads the curve before the shape.
  auto readShape = [&] {
    const float v = Env_Pull<AudioGate>(unit, kShape, i);
    if (!std::isnan(v)) s.shape = truncToInt32(v);
  };
  auto readCurve = [&] {
    const float v = Env_Pull<AudioGate>(unit, kCurve, i);
    if (!std::isnan(v)) s.curve = v;
  };
  if constexpr (AudioGate) {
    readCurve();
    readShape();
  } else {
    readShape();
    readCurve();
  }
  double c = s.phase;
  // One sample or less, zero and negative lengths included, becomes a single linear step, which
  // keeps c from being zero or negative in the divisions.
  if (s.phase <= 1.f) {
    c = 1.0;
    s.shape = kLinear;
  }
  if (static_cast<double>(d * 0.5f) < unit->mRate->mSampleDur) s.shape = kLinear;
  const float level = Env_Pull<AudioGate>(unit, kLevel, i);
  if (std::isnan(level)) {
    s.level = s.endLevel;
    s.release = true;
    s.phase = 0.f;
    // A step makes Segment_Step leave the level alone. With phase 0 and release on, an envelope
    // still running takes its done action on the next sample.
    s.shape = kStep;
    return;
  }
  const double e = static_cast<double>(unit->mInBuf[kScale][0]) * level + static_cast<double>(unit->mInBuf[kBias][0]);
  // Kept before Segment_Begin, which may move a zero target to 0.0001 for an exponential: an ended
  // level stream then settles on the true 0.
  s.endLevel = e;
  Segment_Begin(s, e, c);
}

// The gate's verdict on the running flag: at 1 and above running, between 0
// and 1 running towards a release, otherwise (NaN included) held.
void Gate_Verdict(float g, bool* running, bool* release) {
  *running = g > 0.f;
  if (g > 0.f && g < 1.f) *release = true;
}

template <bool AudioGate>
void DemandEnvGen_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DemandEnvGenState*>(u);
  float* out = unit->mOutBuf[0];
  const float* reset = unit->mInBuf[kReset];
  const float* gate = unit->mInBuf[kGate];
  const int32_t rs = AudioGate && unit->mInput[kReset]->mCalcRate == kCalcRate_Audio ? 1 : 0;
  Env s{unit->mA2,       unit->mB1,    unit->mY1,    unit->mY2,    unit->mGrow,    unit->mLevel,
        unit->mEndLevel, unit->mCurve, unit->mPhase, unit->mShape, unit->mRelease, unit->mRunning};
  // The gate's verdict is kept apart from s.running and takes over with the next call, while
  // release acts within this block; what a reset or a done action does to s.running lasts until
  // the block ends.
  bool storedRunning = unit->mRunning;
  float prevReset = unit->mPreviousReset;
  for (int32_t i = 0; i < n; ++i) {
    const float r = reset[i * rs];
    bool begin = false, moves = true;
    if (r > 0.f && prevReset <= 0.f) {
      if constexpr (AudioGate) {
        Demand_ResetInput(unit, kLevel);
        // The first level is pulled here, so Env_NewSegment takes the second as its target: a
        // reset of 2 starts from the first level, one of 0.5 from wherever the level is.
        const float first = Demand_Read(unit, kLevel, i + 1);
        if (r > 1.f) s.level = first;
        Demand_ResetInput(unit, kDuration);
        Demand_ResetInput(unit, kShape);
      } else {
        for (uint32_t k = kLevel; k <= kCurve; ++k) Demand_ResetInput(unit, k);
        const float first = Demand_PullOnce(unit, kLevel);
        if (r > 1.f) s.level = first;  // a reset above 1 jumps to the first level
      }
      s.release = false;
      s.running = true;
      s.phase = 0.f;
      begin = true;
    } else if (s.phase > 0.f) {
      // inside a segment
    } else if (!s.running) {
      moves = false;
    } else if (s.release) {
      s.running = false;
      s.release = false;
      Demand_DoneAction(unit, kDoneAction);
      moves = false;
    } else {
      begin = true;
    }
    if (moves) {
      if (begin) Env_NewSegment<AudioGate>(unit, s, i);
      if (s.running) {
        Segment_Step(s);
        s.phase -= 1.f;
      }
    }
    out[i] = static_cast<float>(s.level);
    // The control form keeps the block's previous reset until the block
    // ends, so a rising reset restarts at every sample of that block.
    if constexpr (AudioGate) {
      prevReset = r;
      Gate_Verdict(gate[i], &storedRunning, &s.release);
    }
  }
  if constexpr (!AudioGate) {
    prevReset = reset[0];
    Gate_Verdict(gate[0], &storedRunning, &s.release);
  }
  unit->mA2 = s.a2;
  unit->mB1 = s.b1;
  unit->mY1 = s.y1;
  unit->mY2 = s.y2;
  unit->mGrow = s.grow;
  unit->mLevel = s.level;
  unit->mEndLevel = s.endLevel;
  unit->mCurve = s.curve;
  unit->mPhase = s.phase;
  unit->mShape = s.shape;
  unit->mRelease = s.release;
  unit->mRunning = storedRunning;
  unit->mPreviousReset = prevReset;
}

}  // namespace

void DemandEnvGen_Ctor(Unit* u) {
  auto* unit = static_cast<DemandEnvGenState*>(u);
  const float first = Demand_PullOnce(unit, kLevel);
  unit->mLevel = std::isnan(first) ? 0.0 : first;
  unit->mEndLevel = unit->mLevel;
  unit->mA2 = unit->mB1 = unit->mY1 = unit->mY2 = unit->mGrow = 0.0;
  // Unset start states: a linear segment, curve 0, until the streams say
  // otherwise.
  unit->mShape = kLinear;
  unit->mCurve = 0.0;
  unit->mRelease = false;
  unit->mPhase = 0.f;
  unit->mPreviousReset = 0.f;
  unit->mRunning = unit->mInBuf[kGate][0] > 0.f;
  const bool audioGate = unit->mInput[kGate]->mCalcRate == kCalcRate_Audio;
  unit->mCalcFunc = audioGate ? DemandEnvGen_next<true> : DemandEnvGen_next<false>;
  // Runs one sample in the control form whatever the gate's rate, which fills the output; with the
  // gate open this already pulls and begins the first segment.
  DemandEnvGen_next<false>(unit, 1);
}

}  // namespace orvane::demand
