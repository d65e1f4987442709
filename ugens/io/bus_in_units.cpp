/*
 * Feeds bus contents into a synth's outputs, each unit with its own rule for old data: current
 * block only, up to a limited age, current triggers only, or smoothed over time. Constructors
 * check the inputs, set the tracking state, choose a calculation function and run once for a first
 * sample. Each later call first resolves the bus number from input 0, then tests each channel
 * before reading it. Where a synth runs in sub-blocks, the audio units freeze the write stamps at
 * pass 0 and some control units compute only on the first pass.
 */
#include "ugens/io/bus_in_units.h"

#include <cmath>
#include <cstring>

#include "server/plugin_interface.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/zero_output.h"

namespace orvane::io {

namespace {

// --- In -------------------------------------------------------------------------

// Channels written in this block are copied; anything else (a channel past
// the last bus, data left from an earlier block) reads as silence.
template <BlockForm Form>
void In_Audio(Unit* u, int32_t n) {
  auto* unit = static_cast<InState*>(u);
  Bus_Track(unit, true, unit->mNumOutputs);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const SubBlockMap m = Form_SubBlock<Form>(unit, n);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    const bool inRange = AudioChannelInRange(unit, i);
    if constexpr (Form == kFormSub) {
      // Writers later in this synth must not change the outcome between passes.
      if (unit->mParent->mSubBlockIndex == 0 && inRange) unit->mStamps[i] = unit->mTouched[i];
    }
    // The range test comes first because an out-of-range channel has no current stamp to compare.
    // With block count 7 and a stamp of 6 at pass 0, every pass is silent, even if a writer later
    // in the synth stamps the channel 7 during that pass.
    if (inRange && (Form == kFormSub ? unit->mStamps[i] : unit->mTouched[i]) == C)
      Form_ReadBus<Form>(out, AudioChannel(unit, i), n, m, w->mBlockSize);
    else
      Form_Fill<Form>(out, 0.f, n);
  }
}

constexpr UnitCalcFunc In_next_a = In_Audio<kFormAny>;
constexpr UnitCalcFunc In_next_a_simd = In_Audio<kFormVector>;
constexpr UnitCalcFunc In_next_a_simd64 = In_Audio<kForm64>;
constexpr UnitCalcFunc In_next_a_sub = In_Audio<kFormSub>;

// At control rate the stamps are not consulted.
void In_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<InState*>(u);
  Bus_Track(unit, false, unit->mNumOutputs);
  // A value written in an earlier block is still read here, unlike at audio rate.
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
    *unit->mOutBuf[i] = ControlChannelInRange(unit, i) ? unit->mBus[i] : 0.f;
}

// --- InFeedback -----------------------------------------------------------------

// A new bus number clears the used flags, so the first block after the
// change may read the previous block of the new bus.
void InFeedback_TrackAndClear(InFeedbackState* unit) {
  // Compared before tracking, while mLastBus still holds the previous number. The flags take one
  // byte per output, so the output count is also the byte count.
  if (unit->mInBuf[0][0] != unit->mLastBus) std::memset(unit->mUsed, 0, unit->mNumOutputs);
  Bus_Track(unit, true, unit->mNumOutputs);
}

// Form kFormAny (whole blocks) or kFormSub (passes of a synth in sub-blocks).
template <BlockForm Form>
void InFeedback_Run(Unit* u, int32_t n) {
  auto* unit = static_cast<InFeedbackState*>(u);
  InFeedback_TrackAndClear(unit);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const Graph* g = unit->mParent;
  // Whole blocks count as their own last pass; with 4 sub-blocks only index 3 does.
  const bool lastPass = Form != kFormSub || g->mSubBlockIndex == g->mSubBlockCount - 1;
  const SubBlockMap m = Form_SubBlock<Form>(unit, n);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    if (!AudioChannelInRange(unit, i)) {
      ZeroBlock(out, n);
      // A channel that comes back into range starts with no record of earlier use.
      unit->mUsed[i] = 0;
      continue;
    }
    if constexpr (Form == kFormSub) {
      if (g->mSubBlockIndex == 0) unit->mStamps[i] = unit->mTouched[i];
    }
    const int32_t S = Form == kFormSub ? unit->mStamps[i] : unit->mTouched[i];
    // The age of the last write and the used flag decide together. At block count 7 a stamp of 6
    // is one block old: In gives silence for it, while this unit may still take it.
    if (Feedback_Take(Elapsed(C, S), &unit->mUsed[i], lastPass))
      Form_ReadBus<Form>(out, AudioChannel(unit, i), n, m, w->mBlockSize);
    else
      ZeroBlock(out, n);
  }
}

constexpr UnitCalcFunc InFeedback_next = InFeedback_Run<kFormAny>;
constexpr UnitCalcFunc InFeedback_next_sub = InFeedback_Run<kFormSub>;

// --- InTrig -----------------------------------------------------------------------

void InTrig_next(Unit* u, int32_t /*n*/) {
  // A trigger must carry this block's stamp. A 1 written in block 7 is output in block 7 and gives
  // 0 in block 8, even if the bus still holds it.
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, false, unit->mNumOutputs);
  const int32_t C = unit->mWorld->mBlockCount;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
    *unit->mOutBuf[i] = (ControlChannelInRange(unit, i) && unit->mTouched[i] == C) ? unit->mBus[i] : 0.f;
}

// Stands in for InTrig_next on the later passes, so one trigger is not repeated in every
// sub-block.
void ControlOutputs_Zero(Unit* unit, int32_t /*n*/) {
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) *unit->mOutBuf[i] = 0.f;
}

constexpr UnitCalcFunc InTrig_next_sub = FirstPassOnly<InTrig_next, ControlOutputs_Zero>;

// --- LagIn ---------------------------------------------------------------------------

void LagIn_Track(LagInState* unit) {
  const float f = unit->mInBuf[0][0];
  if (f == unit->mLastBus) return;
  // Stored before the range check, so a number that does not fit is not looked up again until the
  // input changes.
  unit->mLastBus = f;
  const int32_t k = truncToInt32(f);
  World* w = unit->mWorld;
  // All outputs must fit, or the former channel and pointer stay. With 100 buses and 2 outputs, 98
  // is accepted and 99 is not. The 64-bit sum cannot overflow for a large k.
  if (k < 0 || int64_t{k} + unit->mNumOutputs > w->mNumControlBuses) return;
  unit->mChannel = k;
  unit->mBus = w->mControlBuses + k;
}

// A channel that fails the range check reads as 0, so its lag glides towards 0.
inline float LagIn_Read(const LagInState* unit, uint32_t i) {
  return ControlChannelInRange(unit->mLastBus, unit->mChannel, i, unit->mWorld->mNumControlBuses) ? unit->mBus[i] : 0.f;
}

// Built at audio rate, each output holds its value over the block.
void LagIn_first(Unit* u, int32_t n) {
  // Takes the bus values unsmoothed, so the lag starts at the current value. Outputs from
  // kLagInChannels on have no entry in mValues and give 0.
  auto* unit = static_cast<LagInState*>(u);
  LagIn_Track(unit);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    if (i < kLagInChannels) unit->mValues[i] = LagIn_Read(unit, i);
    Unit_HoldOutput(unit, i, i < kLagInChannels ? unit->mValues[i] : 0.f, n);
  }
}

void LagIn_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LagInState*>(u);
  LagIn_Track(unit);
  const float b = unit->mCoef;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    if (i < kLagInChannels) {
      const float x = LagIn_Read(unit, i);
      // One step per call, whatever n is. With b = 0.9, an old value of 0 and a bus at 1,
      // successive calls give 0.1, then 0.19.
      unit->mValues[i] = Math_Flush((unit->mValues[i] - x) * b + x);
    }
    Unit_HoldOutput(unit, i, i < kLagInChannels ? unit->mValues[i] : 0.f, n);
  }
}

// Repeats the stored values without a step; stepping in each of 4 passes would make the lag run
// four times as fast.
void LagIn_Hold(Unit* u, int32_t n) {
  auto* unit = static_cast<LagInState*>(u);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
    Unit_HoldOutput(unit, i, i < kLagInChannels ? unit->mValues[i] : 0.f, n);
}

constexpr UnitCalcFunc LagIn_next_sub = FirstPassOnly<LagIn_next, LagIn_Hold>;

// --- SharedIn ------------------------------------------------------------------------

// Built at audio rate, each output holds its value over the block.
void SharedIn_next(Unit* u, int32_t n) {
  auto* unit = static_cast<SharedBusState*>(u);
  Shared_Track(unit, unit->mNumOutputs);
  // The pointer is read at offsets up to the output count, so a null pointer or more outputs than
  // there are shared values gives silence.
  if (!unit->mWorld->mSharedControlValues || !unit->mPosition ||
      unit->mNumOutputs > unit->mWorld->mNumSharedControlValues) {
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return;
  }
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) Unit_HoldOutput(unit, i, unit->mPosition[i], n);
}

}  // namespace

void In_Ctor(Unit* u) {
  auto* unit = static_cast<InState*>(u);
  // Cleared before the first return, because In_Dtor frees whatever non-null pointer it finds
  // here.
  unit->mStamps = nullptr;
  const float nan = std::nanf("");
  if (!HasInputs(unit, 1, "In_Ctor")) return;
  if (!IsAudio(unit)) {
    Bus_Start(unit, false, nan);
    unit->mCalcFunc = In_next_k;
    In_next_k(unit, 1);
    return;
  }
  Bus_Start(unit, true, nan);
  if (InSubBlocks(unit) && unit->mNumOutputs > 0) {
    unit->mStamps =
        static_cast<int32_t*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(int32_t) * unit->mNumOutputs));
    if (!unit->mStamps) {
      Unit_AllocFailed(unit, "In_Ctor");
      return;
    }
    // No channel counts as written until pass 0 copies its real stamp.
    for (uint32_t i = 0; i < unit->mNumOutputs; ++i) unit->mStamps[i] = -1;
  }
  unit->mCalcFunc = Form_Pick(unit, {In_next_a, In_next_a_simd, In_next_a_simd64, In_next_a_sub});
  // Calls the whole-block form directly, which leaves the stamps at -1 for the first real pass.
  In_next_a(unit, 1);
}

void In_Dtor(Unit* u) {
  auto* unit = static_cast<InState*>(u);
  if (unit->mStamps) UnitInterface_Get()->rtFree(unit->mWorld, unit->mStamps);
}

void InFeedback_Ctor(Unit* u) {
  auto* unit = static_cast<InFeedbackState*>(u);
  Bus_Start(unit, true, -1.f);
  unit->mStamps = nullptr;
  // Both pointers are set before any early return, as InFeedback_Dtor examines them.
  unit->mUsed = unit->mUsedInline;
  if (!HasInputs(unit, 1, "InFeedback_Ctor")) return;
  const uint32_t count = unit->mNumOutputs;
  if (count > sizeof unit->mUsedInline) {
    unit->mUsed = static_cast<uint8_t*>(UnitInterface_Get()->rtAlloc(unit->mWorld, count));
    if (!unit->mUsed) {
      // Back to the inline array, so the destructor has no separate flag block to free.
      unit->mUsed = unit->mUsedInline;
      Unit_AllocFailed(unit, "InFeedback_Ctor");
      return;
    }
  }
  std::memset(unit->mUsed, 0, count);
  if (InSubBlocks(unit)) {
    if (count > 0) {
      unit->mStamps = static_cast<int32_t*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(int32_t) * count));
      if (!unit->mStamps) {
        // A separately allocated flag array stays in mUsed here and is freed by the destructor.
        Unit_AllocFailed(unit, "InFeedback_Ctor");
        return;
      }
      for (uint32_t i = 0; i < count; ++i) unit->mStamps[i] = -1;
    }
    unit->mCalcFunc = InFeedback_next_sub;
  } else {
    unit->mCalcFunc = InFeedback_next;
  }
  unit->mCalcFunc(unit, 1);
}

void InFeedback_Dtor(Unit* u) {
  auto* unit = static_cast<InFeedbackState*>(u);
  if (unit->mUsed && unit->mUsed != unit->mUsedInline) UnitInterface_Get()->rtFree(unit->mWorld, unit->mUsed);
  if (unit->mStamps) UnitInterface_Get()->rtFree(unit->mWorld, unit->mStamps);
}

void InTrig_Ctor(Unit* u) {
  auto* unit = static_cast<BusUnitState*>(u);
  if (!HasInputs(unit, 1, "InTrig_Ctor")) return;
  if (IsAudio(unit)) {
    // Triggers live on control buses: at audio rate the unit is silent.
    Bus_Start(unit, true, -1.f);
    Unit_Silence(unit);
    return;
  }
  Bus_Start(unit, false, -1.f);
  unit->mCalcFunc = InSubBlocks(unit) ? InTrig_next_sub : InTrig_next;
  // Runs the plain function rather than mCalcFunc, so the first value does not depend on the
  // current pass.
  InTrig_next(unit, 1);
}

void LagIn_Ctor(Unit* u) {
  auto* unit = static_cast<LagInState*>(u);
  World* w = unit->mWorld;
  unit->mLastBus = -1.f;
  unit->mChannel = 0;
  // Start of the control buses, matching channel 0: if the first bus number does not fit,
  // LagIn_Track leaves this pair in place.
  unit->mBus = w->mControlBuses;
  if (!HasInputs(unit, 2, "LagIn_Ctor")) return;
  // The lag time is read once.
  unit->mCoef = LagCoefficient(unit->mInBuf[1][0], w);
  std::memset(unit->mValues, 0, sizeof unit->mValues);
  unit->mCalcFunc = InSubBlocks(unit) ? LagIn_next_sub : LagIn_next;
  // LagIn_next here would smooth from the zeros just written instead of starting at the bus value.
  LagIn_first(unit, 1);
}

void SharedIn_Ctor(Unit* u) {
  auto* unit = static_cast<SharedBusState*>(u);
  if (!HasInputs(unit, 1, "SharedIn_Ctor")) return;
  unit->mLastBus = -1.f;
  // Set before the first run, which tests this pointer for null after tracking.
  unit->mPosition = unit->mWorld->mSharedControlValues;
  unit->mCalcFunc = SharedIn_next;
  SharedIn_next(unit, 1);
}

}  // namespace orvane::io
