#include "ugens/noise/random_units.h"

#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/random_seed.h"
#include "server/world.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/unit_interface.h"
#include "ugens/noise/noise_shared.h"

namespace orvane::noise {

namespace {

// ===========================================================================
// Draw kinds: a value between lo and hi from the generator.

struct UniformRange {
  static float Draw(TausRandom* g, float lo, float hi) { return TausRandom_NextUnit(g) * (hi - lo) + lo; }
};

// lo (hi / lo)^u: lo and hi of one sign, lo not 0, or the result is NaN or
// infinite for most draws.
struct ExpRange {
  static float Draw(TausRandom* g, float lo, float hi) { return std::pow(hi / lo, TausRandom_NextUnit(g)) * lo; }
};

// lo .. hi truncated, both ends included. The count hi − lo + 1 and the sum
// wrap in 32 bits; a count of 0 or less gives hi + 1 .. lo.
struct IntegerRange {
  static float Draw(TausRandom* g, float lo, float hi) {
    const auto l = static_cast<uint32_t>(truncToInt32(lo));
    const auto h = static_cast<uint32_t>(truncToInt32(hi));
    const auto count = static_cast<int32_t>(h - l + 1u);
    return static_cast<float>(static_cast<int32_t>(l + static_cast<uint32_t>(TausRandom_NextIndex(g, count))));
  }
};

// ===========================================================================
// Rand, IRand, NRand, LinRand, ExpRand: one value at the start.

template <class Kind>
struct AtStart {
  static float Make(Unit* unit, TausRandom* g) { return Kind::Draw(g, In0(unit, 0), In0(unit, 1)); }
};

// The mean of `count` uniform draws in the range: 0 draws give NaN (0 / 0),
// a negative count lo.
struct NRandValue {
  static float Make(Unit* unit, TausRandom* g) {
    const float lo = In0(unit, 0), hi = In0(unit, 1);
    const int32_t count = truncToInt32(In0(unit, 2));
    const int32_t draws = count < kNRandMaxDraws ? count : kNRandMaxDraws;
    float sum = 0.f;
    for (int32_t i = 0; i < draws; ++i) sum += TausRandom_NextUnit(g);
    const float divisor = static_cast<float>(count > 0 ? draws : count);
    return (sum / divisor) * (hi - lo) + lo;
  }
};

// The smaller (minmax <= 0) or larger of two draws: linearly more likely
// towards lo or hi.
struct LinRandValue {
  static float Make(Unit* unit, TausRandom* g) {
    const float lo = In0(unit, 0), hi = In0(unit, 1);
    const bool larger = truncToInt32(In0(unit, 2)) > 0;
    const float a = TausRandom_NextUnit(g);
    const float b = TausRandom_NextUnit(g);
    const float m = larger ? (a > b ? a : b) : (a < b ? a : b);
    return m * (hi - lo) + lo;
  }
};

// At audio rate every block's output holds the value (an audio wire's
// buffer is shared with other units); below it the one output value stays.
void Held_fill(Unit* u, int32_t n) {
  auto* unit = static_cast<RandState*>(u);
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = unit->mValue;
}

template <class Value>
void AtStart_Ctor(Unit* u) {
  auto* unit = static_cast<RandState*>(u);
  unit->mValue = Value::Make(unit, unit->mParent->mRGen);
  unit->mOutBuf[0][0] = unit->mValue;
  unit->mCalcFunc = unit->mCalcRate == kCalcRate_Audio ? Held_fill : Unit_NoOp;
}

// ===========================================================================
// TRand, TExpRand, TIRand

// `count` samples of the trigger input (1 in the control-rate form); a new
// value where it fires. PerSampleRange: lo and hi at the trigger's sample (hi
// held when its wire is not audio rate), else their first samples.
template <class Kind, bool PerSampleRange>
void TRand_Run(Unit* u, int32_t count) {
  auto* unit = static_cast<TRandState*>(u);
  const float* lo = unit->mInBuf[0];
  const float* hi = unit->mInBuf[1];
  const uint32_t hiStride = PerSampleRange && unit->mInput[1]->mCalcRate == kCalcRate_Audio ? 1u : 0u;
  float* out = unit->mOutBuf[0];
  Generator g(unit);
  float value = unit->mValue;
  // Read before the output is written: it may share the range's block.
  const float lo0 = lo[0], hi0 = hi[0];
  Trigger_Run(unit->mInBuf[2], count, &unit->mPrevTrigger, [&](int32_t j, float, bool fired) {
    if (fired) {
      if constexpr (PerSampleRange)
        value = Kind::Draw(g.get(), lo[j], hi[static_cast<uint32_t>(j) * hiStride]);
      else
        value = Kind::Draw(g.get(), lo0, hi0);
    }
    out[j] = value;
  });
  unit->mValue = value;
}

template <class Kind>
void TRand_next_k(Unit* unit, int32_t) {
  TRand_Run<Kind, false>(unit, 1);
}
template <class Kind>
void TRand_next_ak(Unit* unit, int32_t n) {
  TRand_Run<Kind, false>(unit, n);
}
template <class Kind>
void TRand_next_aa(Unit* unit, int32_t n) {
  TRand_Run<Kind, true>(unit, n);
}

// Output 0 is a value drawn from the first samples; the trigger starts from
// its first sample, so one already positive does not fire.
template <class Kind>
void TRand_Ctor(Unit* u) {
  auto* unit = static_cast<TRandState*>(u);
  // The trigger is read before output 0 may overwrite its block.
  const float trigger = In0(unit, 2);
  unit->mValue = Kind::Draw(unit->mParent->mRGen, In0(unit, 0), In0(unit, 1));
  unit->mOutBuf[0][0] = unit->mValue;
  if (unit->mCalcRate == kCalcRate_Audio)
    unit->mCalcFunc = unit->mInput[0]->mCalcRate == kCalcRate_Audio ? TRand_next_aa<Kind> : TRand_next_ak<Kind>;
  else
    unit->mCalcFunc = TRand_next_k<Kind>;
  unit->mPrevTrigger = trigger;
}

// ===========================================================================
// CoinGate

// The trigger's value where it fires and a uniform draw falls below the
// probability, else 0.
void CoinGate_Run(Unit* u, int32_t count) {
  auto* unit = static_cast<TriggerState*>(u);
  const float probability = In0(unit, 0);
  float* out = unit->mOutBuf[0];
  Generator g(unit);
  Trigger_Run(unit->mInBuf[1], count, &unit->mPrevTrigger, [&](int32_t j, float t, bool fired) {
    out[j] = fired && probability > TausRandom_NextUnit(g.get()) ? t : 0.f;
  });
}

void CoinGate_next_a(Unit* unit, int32_t n) { CoinGate_Run(unit, n); }
void CoinGate_next_k(Unit* unit, int32_t) { CoinGate_Run(unit, 1); }

// ===========================================================================
// RandSeed

// The synth's current generator reseeded where the trigger fires, from the
// seed input read at demand with the call's count (an audio-rate seed gives
// the block's last sample). The output is 0.
void RandSeed_Run(Unit* u, int32_t count, int32_t offset) {
  auto* unit = static_cast<TriggerState*>(u);
  float* out = unit->mOutBuf[0];
  Trigger_Run(unit->mInBuf[0], count, &unit->mPrevTrigger, [&](int32_t j, float, bool fired) {
    if (fired) {
      const int32_t seed = truncToInt32(Unit_DemandInput(unit, 1, offset));
      RGen_Seed(unit->mParent->mRGen, static_cast<uint32_t>(seed));
    }
    out[j] = 0.f;
  });
}

void RandSeed_next_a(Unit* unit, int32_t n) { RandSeed_Run(unit, n, n); }
void RandSeed_next_k(Unit* unit, int32_t n) { RandSeed_Run(unit, 1, n); }

// ===========================================================================
// RandID

// Generator number trunc(v) of the World, when there is one (an index at or
// beyond the count, or negative, changes nothing).
void RandID_Select(RandIDState* unit, float v) {
  unit->mPrevIndex = v;
  const auto index = static_cast<uint32_t>(truncToInt32(v));
  World* world = unit->mWorld;
  if (index < world->mNumRandomGenerators) unit->mParent->mRGen = &world->mRandomGenerators[index];
}

// The output is 0, in every sample of an audio-rate block.
void RandID_next(Unit* u, int32_t n) {
  auto* unit = static_cast<RandIDState*>(u);
  const float v = In0(unit, 0);
  if (v != unit->mPrevIndex) RandID_Select(unit, v);
  float* out = unit->mOutBuf[0];
  const int32_t count = unit->mCalcRate == kCalcRate_Audio ? n : 1;
  for (int32_t j = 0; j < count; ++j) out[j] = 0.f;
}

}  // namespace

void Rand_Ctor(Unit* unit) { AtStart_Ctor<AtStart<UniformRange>>(unit); }
void IRand_Ctor(Unit* unit) { AtStart_Ctor<AtStart<IntegerRange>>(unit); }
void NRand_Ctor(Unit* unit) { AtStart_Ctor<NRandValue>(unit); }
void LinRand_Ctor(Unit* unit) { AtStart_Ctor<LinRandValue>(unit); }
void ExpRand_Ctor(Unit* unit) { AtStart_Ctor<AtStart<ExpRange>>(unit); }

void TRand_Ctor(Unit* unit) { TRand_Ctor<UniformRange>(unit); }
void TExpRand_Ctor(Unit* unit) { TRand_Ctor<ExpRange>(unit); }
void TIRand_Ctor(Unit* unit) { TRand_Ctor<IntegerRange>(unit); }

// Output 0 is 0; the trigger starts from its first sample.
void CoinGate_Ctor(Unit* u) {
  auto* unit = static_cast<TriggerState*>(u);
  unit->mPrevTrigger = In0(unit, 1);
  unit->mCalcFunc = unit->mCalcRate == kCalcRate_Audio ? CoinGate_next_a : CoinGate_next_k;
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
}

// The trigger starts from 0, so one already positive reseeds at once.
void RandSeed_Ctor(Unit* u) {
  auto* unit = static_cast<TriggerState*>(u);
  unit->mPrevTrigger = 0.f;
  unit->mCalcFunc = unit->mCalcRate == kCalcRate_Audio ? RandSeed_next_a : RandSeed_next_k;
  RandSeed_next_a(unit, 1);
}

// An input of -1 leaves the synth on its generator.
void RandID_Ctor(Unit* u) {
  auto* unit = static_cast<RandIDState*>(u);
  unit->mPrevIndex = -1.f;
  unit->mCalcFunc = RandID_next;
  const float v = In0(unit, 0);
  if (v != -1.f) RandID_Select(unit, v);
  unit->mOutBuf[0][0] = 0.f;
}

}  // namespace orvane::noise
