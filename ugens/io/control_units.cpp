/*
 * Copies a synth's control values into unit output buffers: straight, with a reset after reading,
 * smoothed, or as audio-rate signals. A constructor first checks that the controls exist, then
 * installs a calculation function chosen by output count and, where state is kept, by whether the
 * synth runs in sub-blocks. The calculation functions read through the synth's map pointers on
 * each run, so a control mapped elsewhere is followed without rebuilding the unit. Smoothed and
 * audio-rate units keep their per-output state in one realtime allocation, released by the
 * destructor. In sub-blocks the lag and ramp state advances once per world block, not once per
 * pass.
 */
#include "ugens/io/control_units.h"

#include <cstring>

#include "server/plugin_interface.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/io/io_shared.h"

namespace orvane::io {

namespace {

// The control units read controls special index .. + outputs - 1; a
// definition that names controls the synth does not have is refused.
bool ControlsInRange(Unit* unit, uint32_t count, const char* ctorName) {
  // The sign test comes first because the cast would turn a negative index into a huge one; the
  // 64-bit sum cannot wrap. Index 6 with 2 outputs needs at least 8 controls.
  if (unit->mSpecialIndex >= 0 && uint64_t(uint32_t(unit->mSpecialIndex)) + count <= unit->mParent->mNumControls)
    return true;
  Unit_Refuse(unit, ctorName, "controls out of range");
  return false;
}

// Outputs a calculation function serves: the `_1` forms serve one.
template <bool One>
inline uint32_t Outputs(const Unit* unit) {
  return One ? 1 : unit->mNumOutputs;
}

// --- Control ----------------------------------------------------------------

template <bool One>
void Control_Read(Unit* unit, int32_t /*n*/) {
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  float** out = unit->mOutBuf;
  const uint32_t count = Outputs<One>(unit);
  for (uint32_t i = 0; i < count; ++i) *out[i] = *map[i];
}

constexpr UnitCalcFunc Control_next_1 = Control_Read<true>;
constexpr UnitCalcFunc Control_next = Control_Read<false>;

// --- TrigControl: each control falls back to 0 once read --------------------

template <bool One>
void TrigControl_Read(Unit* unit, int32_t /*n*/) {
  Graph* g = unit->mParent;
  const int32_t first = unit->mSpecialIndex;
  const uint32_t count = Outputs<One>(unit);
  for (uint32_t i = 0; i < count; ++i) {
    *unit->mOutBuf[i] = *g->mMapControls[first + int32_t(i)];
    // The read follows the map pointer but the reset goes to the synth's own slot, so a control
    // mapped elsewhere leaves its source value untouched.
    g->mControls[first + int32_t(i)] = 0.f;
  }
}

constexpr UnitCalcFunc TrigControl_next_1 = TrigControl_Read<true>;
constexpr UnitCalcFunc TrigControl_next = TrigControl_Read<false>;

// --- LagControl ---------------------------------------------------------------

template <bool One>
void LagControl_Step(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<LagControlState*>(u);
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  const uint32_t count = Outputs<One>(unit);
  for (uint32_t i = 0; i < count; ++i) {
    const float x = *map[i];
    // The distance to the target shrinks by the coefficient on each step: from 1 towards 0 with
    // 0.5 it gives 0.5, then 0.25. A coefficient of 0 lands on the target at once.
    const float y = Math_Flush((unit->mValues[i] - x) * unit->mCoefs[i] + x);
    unit->mValues[i] = y;
    *unit->mOutBuf[i] = y;
  }
}

template <bool One>
void LagControl_Hold(Unit* u, int32_t /*n*/) {
  // Reads neither the map nor the coefficients, so a control changed between passes shows only at
  // the next first pass.
  auto* unit = static_cast<LagControlState*>(u);
  const uint32_t count = Outputs<One>(unit);
  for (uint32_t i = 0; i < count; ++i) *unit->mOutBuf[i] = unit->mValues[i];
}

constexpr UnitCalcFunc LagControl_next_1 = LagControl_Step<true>;
constexpr UnitCalcFunc LagControl_next = LagControl_Step<false>;
// In a synth that runs several passes per block the lag advances once per
// world block; later passes repeat the value.
constexpr UnitCalcFunc LagControl_next_1_sub = FirstPassOnly<LagControl_Step<true>, LagControl_Hold<true>>;
constexpr UnitCalcFunc LagControl_next_sub = FirstPassOnly<LagControl_Step<false>, LagControl_Hold<false>>;

// --- AudioControl ---------------------------------------------------------------

// A re-mapped first control (the controls were mapped anew) clears every
// output's used flag.
void AudioControl_CheckMapping(AudioControlState* unit) {
  // Needs at least one control at the special index; the constructor installs a no-op for a unit
  // without outputs, so this is not reached then.
  float* first = unit->mParent->mMapControls[unit->mSpecialIndex];
  if (first != unit->mMapSeen) {
    std::memset(unit->mUsed, 0, unit->mNumOutputs);
    unit->mMapSeen = first;
  }
}

// Form kFormAny (whole blocks) or kFormSub (passes of a synth in sub-blocks).
template <BlockForm Form>
void AudioControl_Run(Unit* u, int32_t n) {
  constexpr bool kSub = Form == kFormSub;
  auto* unit = static_cast<AudioControlState*>(u);
  Graph* g = unit->mParent;
  World* w = unit->mWorld;
  AudioControl_CheckMapping(unit);
  const int32_t first = unit->mSpecialIndex;
  const int32_t C = w->mBlockCount;
  const int32_t W = w->mBlockSize;
  const int32_t k = kSub ? g->mSubBlockIndex : 0;
  // A whole block counts as its own last pass.
  const bool lastPass = !kSub || k == g->mSubBlockCount - 1;
  const SubBlockMap m = Form_SubBlock<Form>(unit, n);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    const int32_t c = first + int32_t(i);
    switch (g->mControlRates[c]) {
      case kControlOwnValue: Form_Fill<Form>(out, *g->mMapControls[c], n); break;
      case kControlMappedToControlBus: {
        const float prev = unit->mPrevious[i];
        if constexpr (kSub) {
          // Every pass places its samples on the world block's ramp.
          const float now = *g->mMapControls[c];
          // The slope is per world sample, so the position below is converted from synth samples
          // first. With n = 32, ratio 1 and a slope factor of 1/64, pass 1 starts at position 32,
          // halfway up the ramp.
          const float d = static_cast<float>(static_cast<double>(now - prev) * w->mAudioRate.mSlopeFactor);
          for (int32_t j = 0; j < n; ++j) {
            const int32_t p = truncToInt32((static_cast<double>(n) * k + j) * m.ratio);
            out[j] = prev + static_cast<float>(p) * d;
          }
          // Every pass computes from the same start value, so it may move on only after the last
          // one.
          if (lastPass) unit->mPrevious[i] = now;
        } else {
          // The ramp starts on the old value and arrives just after the block: from 0 to 1 with a
          // slope factor of 1/64, 64 samples run from 0 to 63/64.
          const float inc = static_cast<float>(unit->mRate->mSlopeFactor) * (*g->mMapControls[c] - prev);
          float value = prev;
          for (int32_t j = 0; j < n; ++j) {
            out[j] = value;
            value += inc;
          }
          // Keeps the accumulated value rather than the target, so the next block continues
          // without a step and its new slope absorbs any rounding.
          unit->mPrevious[i] = value;
        }
        break;
      }
      case kControlMappedToAudioBus: {
        const int32_t bus = g->mAudioBusOfControl[c];
        if (bus < 0 || uint32_t(bus) >= w->mNumAudioBuses) {
          ZeroBlock(out, n);
          unit->mUsed[i] = 0;
          break;
        }
        if constexpr (kSub) {
          // A unit of this synth may write the bus between passes and renew its stamp; the copy
          // makes all passes of the block judge the bus by the same stamp.
          if (k == 0) unit->mStamps[i] = w->mAudioBusStamps[bus];
        }
        const int32_t S = kSub ? unit->mStamps[i] : w->mAudioBusStamps[bus];
        const float* data = w->mAudioBuses + size_t(uint32_t(bus)) * static_cast<size_t>(W);
        if (Feedback_Take(Elapsed(C, S), &unit->mUsed[i], lastPass))
          Form_ReadBus<Form>(out, data, n, m, W);
        else
          ZeroBlock(out, n);
        break;
      }
      // Any other rate leaves the output buffer and the stored state as they were.
      default: break;
    }
  }
}

constexpr UnitCalcFunc AudioControl_next_1 = AudioControl_Run<kFormAny>;
constexpr UnitCalcFunc AudioControl_next = AudioControl_Run<kFormAny>;
constexpr UnitCalcFunc AudioControl_next_sub = AudioControl_Run<kFormSub>;

}  // namespace

void Control_Ctor(Unit* unit) {
  if (!ControlsInRange(unit, unit->mNumOutputs, "Control_Ctor")) return;
  // The single-output form writes output 0 unconditionally, so it is chosen only for a count of
  // exactly 1; with no outputs the general loop does nothing.
  unit->mCalcFunc = unit->mNumOutputs == 1 ? Control_next_1 : Control_next;
  unit->mCalcFunc(unit, 1);
}

void TrigControl_Ctor(Unit* unit) {
  if (!ControlsInRange(unit, unit->mNumOutputs, "TrigControl_Ctor")) return;
  // The function is installed but not run here: running it would clear a trigger set before the
  // first block, which would then read 0.
  unit->mCalcFunc = unit->mNumOutputs == 1 ? TrigControl_next_1 : TrigControl_next;
  // The first value is 0: no control is reset at construction.
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
}

void LagControl_Ctor(Unit* u) {
  auto* unit = static_cast<LagControlState*>(u);
  // The destructor frees whatever mValues holds, so it must be null before any early return.
  unit->mCoefs = nullptr;
  unit->mValues = nullptr;
  const uint32_t count = unit->mNumOutputs;
  if (!ControlsInRange(unit, count, "LagControl_Ctor")) return;
  if (count == 0) {
    unit->mCalcFunc = Unit_NoOp;
    return;
  }
  // One lag time per output; an output without one follows its control.
  auto* mem = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, 2 * sizeof(float) * count));
  if (!mem) {
    Unit_AllocFailed(unit, "LagControl_Ctor");
    return;
  }
  unit->mValues = mem;
  unit->mCoefs = mem + count;
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  for (uint32_t i = 0; i < count; ++i) {
    unit->mValues[i] = *map[i];
    // Lag times are read only here; later changes of the inputs have no effect.
    unit->mCoefs[i] = i < unit->mNumInputs ? LagCoefficient(unit->mInBuf[i][0], unit->mWorld) : 0.f;
  }
  const bool sub = InSubBlocks(unit);
  if (count == 1) {
    unit->mCalcFunc = sub ? LagControl_next_1_sub : LagControl_next_1;
    // The plain step serves both forms here: the values equal their controls, so it fills the
    // outputs without moving the lag.
    LagControl_next_1(unit, 1);
  } else {
    unit->mCalcFunc = sub ? LagControl_next_sub : LagControl_next;
    LagControl_next(unit, 1);
  }
}

void LagControl_Dtor(Unit* u) {
  auto* unit = static_cast<LagControlState*>(u);
  if (unit->mValues) UnitInterface_Get()->rtFree(unit->mWorld, unit->mValues);
}

void AudioControl_Ctor(Unit* u) {
  auto* unit = static_cast<AudioControlState*>(u);
  unit->mPrevious = nullptr;
  unit->mMapSeen = nullptr;
  unit->mUsed = nullptr;
  unit->mStamps = nullptr;
  const uint32_t count = unit->mNumOutputs;
  if (!ControlsInRange(unit, count, "AudioControl_Ctor")) return;
  if (count == 0) {
    unit->mCalcFunc = Unit_NoOp;
    return;
  }
  // previous (floats), stamps (int32, sub-block form only), used (bytes).
  const bool sub = InSubBlocks(unit);
  // Per output 4 + 4 + 1 bytes in sub-blocks, else 4 + 1. For 3 outputs in sub-blocks the parts
  // start at bytes 0, 12 and 24; the byte flags come last so that the four-byte arrays stay
  // aligned.
  const size_t bytes = size_t{count} * (sub ? 9 : 5);
  auto* mem = static_cast<uint8_t*>(UnitInterface_Get()->rtAlloc(unit->mWorld, bytes));
  if (!mem) {
    Unit_AllocFailed(unit, "AudioControl_Ctor");
    return;
  }
  unit->mPrevious = reinterpret_cast<float*>(mem);
  uint8_t* next = mem + 4 * size_t{count};
  if (sub) {
    unit->mStamps = reinterpret_cast<int32_t*>(next);
    for (uint32_t i = 0; i < count; ++i) unit->mStamps[i] = -1;
    next += 4 * size_t{count};
  }
  unit->mUsed = next;
  std::memset(unit->mUsed, 0, count);
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  // Starting at the current value makes the first ramp flat, so the one-sample run below does not
  // shift it.
  for (uint32_t i = 0; i < count; ++i) unit->mPrevious[i] = *map[i];
  if (sub)
    unit->mCalcFunc = AudioControl_next_sub;
  else
    unit->mCalcFunc = count == 1 ? AudioControl_next_1 : AudioControl_next;
  unit->mCalcFunc(unit, 1);
}

void AudioControl_Dtor(Unit* u) {
  auto* unit = static_cast<AudioControlState*>(u);
  // The stamps and flags lie in this same allocation and must not be freed separately.
  if (unit->mPrevious) UnitInterface_Get()->rtFree(unit->mWorld, unit->mPrevious);
}

}  // namespace orvane::io
