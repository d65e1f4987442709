/*
 * Produces stepped, two-valued, linear and cubic low-frequency noise from one calculation loop,
 * with what differs between the kinds kept in Shape specialisations. A Shape names its state and
 * supplies Init, Next (take a new random value) and Out (the output at a phase). Lfd_Start
 * initialises the state, picks the loop by the rate of the frequency input and computes a first
 * sample. The loop counts mPhase down and calls Next when it falls below 0, drawing from the
 * generator that the parent holds.
 */
#include "ugens/lfd_noise/lfd_noise_units.h"

#include <cmath>

#include "server/plugin_interface.h"
#include "ugens/common/interpolation.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"

namespace orvane {

namespace {

template <LfdKind K>
struct Shape;

template <>
struct Shape<LfdKind::kStep> {
  using State = LFDNoise0State;
  // Phase 0 makes the first sample with a positive frequency fall below zero and draw a value;
  // until then the output is the 0 set here.
  static void Init(State* s, TausRandom*) { s->mLevel = s->mPhase = 0.f; }
  static void Next(State* s, TausRandom* g) { s->mLevel = TausRandom_NextBipolar(g); }
  static float Out(const State* s, float) { return s->mLevel; }
};

// Init, Out and the state come from kStep. The loop calls Next through the Shape type, so this one
// hides the inherited one.
template <>
struct Shape<LfdKind::kClip> : Shape<LfdKind::kStep> {
  static void Next(State* s, TausRandom* g) { s->mLevel = TausRandom_NextSign(g); }
};

template <>
struct Shape<LfdKind::kLinear> {
  using State = LFDNoise1State;
  static void Init(State* s, TausRandom* g) {
    s->mPhase = s->mPrevLevel = 0.f;
    s->mNextLevel = TausRandom_NextBipolar(g);
  }
  static void Next(State* s, TausRandom* g) {
    s->mPrevLevel = s->mNextLevel;
    s->mNextLevel = TausRandom_NextBipolar(g);
  }
  // Phase runs down, so 1 gives the previous level and 0 the next: levels 0.2 and 0.6 at phase
  // 0.25 give -0.4 * 0.25 + 0.6 = 0.5.
  static float Out(const State* s, float phase) { return (s->mPrevLevel - s->mNextLevel) * phase + s->mNextLevel; }
};

template <>
struct Shape<LfdKind::kCubic> {
  using State = LFDNoise3State;
  static void Init(State* s, TausRandom* g) {
    s->mPhase = 0.f;
    for (float& y : s->mLevels) y = 0.8f * TausRandom_NextBipolar(g);
  }
  static void Next(State* s, TausRandom* g) {
    float* y = s->mLevels;
    // The oldest value goes first; copying in the other direction would spread y[3] over the whole
    // array.
    y[0] = y[1];
    y[1] = y[2];
    y[2] = y[3];
    y[3] = 0.8f * TausRandom_NextBipolar(g);
  }
  static float Out(const State* s, float phase) {
    const float* y = s->mLevels;
    return Interp_Cubic(1.f - phase, y[0], y[1], y[2], y[3]);
  }
};

template <LfdKind K>
void Lfd_Start(Unit* unit, const char* ctorName) {
  if (!Unit_Admit(unit, ctorName, UnitNeeds{1, 1, 0, false})) return;
  using S = Shape<K>;
  S::Init(static_cast<typename S::State*>(unit), unit->mParent->mRGen);
  const bool perSample = unit->mInput[0]->mCalcRate == kCalcRate_Audio;
  unit->mCalcFunc = perSample ? &LfdNoise_Next<K, true> : &LfdNoise_Next<K, false>;
  LfdNoise_Next<K, true>(unit, 1);
}

}  // namespace

template <LfdKind K, bool PerSample>
void LfdNoise_Next(Unit* unit, int32_t n) {
  using S = Shape<K>;
  auto* s = static_cast<typename S::State*>(unit);
  const float* freq = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const auto T = static_cast<float>(unit->mRate->mSampleDur);
  TausRandom* home = unit->mParent->mRGen;
  // The loop draws from a local copy and stores it back at the end; without that store, later
  // draws from the parent's generator would repeat these numbers.
  TausRandom g = *home;
  float phase = s->mPhase;
  float d =
      K == LfdKind::kCubic ? static_cast<float>(static_cast<double>(freq[0]) * static_cast<double>(T)) : freq[0] * T;
  for (int32_t i = 0; i < n; ++i) {
    if constexpr (PerSample) d = freq[i] * T;
    phase -= d;
    if (phase < 0.f) {
      phase += 1.f;
      // A large frequency can pass several segments in one sample: phase 0.2 less 1.5 is -1.3,
      // then -0.3, then 0.7 here. Next still runs once.
      if (phase < 0.f) phase -= ::floorf(phase);
      S::Next(s, &g);
    }
    out[i] = S::Out(s, phase);
  }
  s->mPhase = phase;
  *home = g;
}

void LFDNoise0_Ctor(Unit* unit) { Lfd_Start<LfdKind::kStep>(unit, "LFDNoise0_Ctor"); }
void LFDNoise1_Ctor(Unit* unit) { Lfd_Start<LfdKind::kLinear>(unit, "LFDNoise1_Ctor"); }
void LFDNoise3_Ctor(Unit* unit) { Lfd_Start<LfdKind::kCubic>(unit, "LFDNoise3_Ctor"); }
void LFDClipNoise_Ctor(Unit* unit) { Lfd_Start<LfdKind::kClip>(unit, "LFDClipNoise_Ctor"); }

void LfdNoiseUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  static constexpr UnitRow kRows[] = {
      {"LFDNoise0", "LFDNoise0_Ctor", sizeof(LFDNoise0State), LFDNoise0_Ctor, {1, 1}},
      {"LFDNoise1", "LFDNoise1_Ctor", sizeof(LFDNoise1State), LFDNoise1_Ctor, {1, 1}},
      {"LFDNoise3", "LFDNoise3_Ctor", sizeof(LFDNoise3State), LFDNoise3_Ctor, {1, 1}},
      {"LFDClipNoise", "LFDClipNoise_Ctor", sizeof(LFDNoise0State), LFDClipNoise_Ctor, {1, 1}},
  };
  UnitTable_Register<kRows>(table);
}

// The template's body is in this file, so the forms the header names are instantiated here for
// other files to link against.
template void LfdNoise_Next<LfdKind::kStep, true>(Unit*, int32_t);
template void LfdNoise_Next<LfdKind::kStep, false>(Unit*, int32_t);
template void LfdNoise_Next<LfdKind::kClip, true>(Unit*, int32_t);
template void LfdNoise_Next<LfdKind::kClip, false>(Unit*, int32_t);
template void LfdNoise_Next<LfdKind::kLinear, true>(Unit*, int32_t);
template void LfdNoise_Next<LfdKind::kLinear, false>(Unit*, int32_t);
template void LfdNoise_Next<LfdKind::kCubic, true>(Unit*, int32_t);
template void LfdNoise_Next<LfdKind::kCubic, false>(Unit*, int32_t);

}  // namespace orvane
