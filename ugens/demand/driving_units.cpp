// Demand, Duty and TDuty.
#include "ugens/demand/driving_units.h"

#include <cmath>

#include "server/plugin_interface.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/demand/demand_shared.h"

namespace orvane::demand {

namespace {

// An audio-rate driving input is read sample by sample; any other as its
// first value for the whole block (stride 0).
int32_t Stride(const Unit* unit, uint32_t k) { return unit->mInput[k]->mCalcRate == kCalcRate_Audio ? 1 : 0; }

// ---------------------------------------------------------------------------
// Demand: inputs 0 trigger, 1 reset, 2 .. one demand input per output.

constexpr uint32_t kFirstDemandInput = 2;

// Within a sample the reset comes before the trigger, so when both rise together the pulled values
// are the first of the restarted streams. A rise is a value above 0 after one at or below 0.
void Demand_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DemandState*>(u);
  const float* trigger = unit->mInBuf[0];
  const float* reset = unit->mInBuf[1];
  const int32_t ts = Stride(unit, 0), rs = Stride(unit, 1);
  const uint32_t numInputs = unit->mNumInputs;
  // A definition may give fewer outputs than demand inputs: every input is
  // still pulled, only the outputs there are are written.
  const uint32_t numOutputs = unit->mNumOutputs;
  float* held = unit->mHeld;
  float prevTrigger = unit->mPreviousTrigger, prevReset = unit->mPreviousReset;
  for (int32_t i = 0; i < n; ++i) {
    const float t = trigger[i * ts], r = reset[i * rs];
    if (r > 0.f && prevReset <= 0.f)
      for (uint32_t j = kFirstDemandInput; j < numInputs; ++j) Demand_ResetInput(unit, j);
    if (t > 0.f && prevTrigger <= 0.f) {
      for (uint32_t j = kFirstDemandInput; j < numInputs; ++j) {
        const float x = Demand_Read(unit, j, i + 1);
        const uint32_t k = j - kFirstDemandInput;
        // An ended stream marks the unit done and leaves its output at the last held value; the
        // other inputs are still pulled.
        if (std::isnan(x))
          unit->mDone = 1;
        else if (k < numOutputs)
          held[k] = x;
      }
    }
    for (uint32_t k = 0; k < numOutputs; ++k) unit->mOutBuf[k][i] = held[k];
    // With stride 0 the previous value equals the current one after the first sample, so an input
    // that is not audio rate fires at most once per block.
    prevTrigger = t;
    prevReset = r;
  }
  unit->mPreviousTrigger = prevTrigger;
  unit->mPreviousReset = prevReset;
}

// ---------------------------------------------------------------------------
// Duty and TDuty: inputs 0 duration, 1 reset, 2 done action, 3 level,
// (TDuty) 4 gap first. Three forms by the rate of the reset input.

enum class ResetBy { Audio, Demand, Other };

template <ResetBy R, bool Triggers>
void Duty_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DutyState*>(u);
  float* out = unit->mOutBuf[0];
  const float* reset = unit->mInBuf[1];
  const double rate = unit->mRate->mSampleRate;
  const auto rateF = static_cast<float>(rate);
  float count = unit->mCount, prevReset = unit->mPreviousReset, prevOut = unit->mPreviousOut;
  for (int32_t i = 0; i < n; ++i) {
    float r = 0.f;
    if constexpr (R == ResetBy::Demand) {
      // prevReset counts the samples to the next reset.
      if (prevReset <= 0.f) {
        Demand_ResetInput(unit, 3);
        Demand_ResetInput(unit, 0);
        const float interval = Demand_Read(unit, 1, i + 1);
        prevReset += static_cast<float>(static_cast<double>(interval) * rate);
        count = 0.f;
      } else {
        prevReset -= 1.f;
      }
    } else {
      r = R == ResetBy::Audio ? reset[i] : reset[0];
      if (r > 0.f && prevReset <= 0.f) {
        Demand_ResetInput(unit, 3);
        Demand_ResetInput(unit, 0);
        // Ends the running duration, so a new duration and level are pulled on this same sample.
        count = 0.f;
      }
    }
    float value = 0.f;
    // Durations of 2.5 samples pull at samples 0, 3, 5 and 8: the count reaches -0.5 after three
    // samples, and adding 2.5 to that gives 2 for the next.
    if (count <= 0.f) {
      // The fraction left of the last duration carries over.
      count += Demand_Read(unit, 0, i + 1) * rateF;
      // A NaN count stays NaN as it is counted down and fails the test above, so nothing more is
      // pulled until a reset sets it to 0.
      if (std::isnan(count)) Demand_DoneAction(unit, 2);
      const float level = Demand_Read(unit, 3, i + 1);
      if constexpr (Triggers) {
        // TDuty gives the level for this one sample and 0 in between; an ended level stream gives
        // 0 and no done action.
        value = std::isnan(level) ? 0.f : level;
      } else {
        if (std::isnan(level))
          Demand_DoneAction(unit, 2);
        else
          prevOut = level;
      }
    }
    out[i] = Triggers ? value : prevOut;
    count -= 1.f;
    // In the demand form prevReset is a countdown and must not be overwritten with r.
    if constexpr (R != ResetBy::Demand) prevReset = r;
  }
  unit->mCount = count;
  unit->mPreviousReset = prevReset;
  unit->mPreviousOut = prevOut;
}

template <bool Triggers>
void Duty_Start(Unit* u) {
  auto* unit = static_cast<DutyState*>(u);
  const double rate = unit->mRate->mSampleRate;
  unit->mPreviousReset = 0.f;
  unit->mPreviousOut = 0.f;
  if (Demand_IsStream(unit, 1)) {
    unit->mCalcFunc = Duty_next<ResetBy::Demand, Triggers>;
    // The first interval is pulled here so that the first reset waits for it; a start at 0 would
    // reset the streams on the first sample.
    unit->mPreviousReset = static_cast<float>(static_cast<double>(Demand_PullOnce(unit, 1)) * rate);
  } else if (unit->mInput[1]->mCalcRate == kCalcRate_Audio) {
    unit->mCalcFunc = Duty_next<ResetBy::Audio, Triggers>;
  } else {
    unit->mCalcFunc = Duty_next<ResetBy::Other, Triggers>;
  }
  if constexpr (Triggers) {
    // NaN counts as a gap.
    const float gapFirst = unit->mInBuf[4][0];
    // A gap of 0 leaves the count at 0, so the first sample calculated pulls a duration and a
    // level; otherwise a full duration passes first.
    unit->mCount = gapFirst != 0.f ? static_cast<float>(static_cast<double>(Demand_PullOnce(unit, 0)) * rate) : 0.f;
    unit->mOutBuf[0][0] = 0.f;
  } else {
    unit->mCount = static_cast<float>(static_cast<double>(Demand_PullOnce(unit, 0)) * rate);
    // The first level is put out here, and Duty_next pulls the second once the count set above has
    // run down or a reset arrives.
    unit->mPreviousOut = Demand_PullOnce(unit, 3);
    unit->mOutBuf[0][0] = unit->mPreviousOut;
  }
}

}  // namespace

void Demand_Ctor(Unit* u) {
  auto* unit = static_cast<DemandState*>(u);
  // Null until the allocation succeeds, so that Demand_Dtor would read a set pointer even after a
  // failure.
  unit->mHeld = nullptr;
  unit->mCalcFunc = Demand_next;
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
  const size_t count = unit->mNumOutputs > 0 ? unit->mNumOutputs : 1;
  unit->mHeld = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(float) * count));
  if (!unit->mHeld) {
    Unit_AllocFailed(unit, "Demand_Ctor");
    return;
  }
  for (size_t k = 0; k < count; ++k) unit->mHeld[k] = 0.f;
  unit->mPreviousTrigger = 0.f;
  unit->mPreviousReset = 0.f;
}

void Demand_Dtor(Unit* unit) { UnitInterface_Get()->rtFree(unit->mWorld, static_cast<DemandState*>(unit)->mHeld); }

void Duty_Ctor(Unit* unit) { Duty_Start<false>(unit); }
void TDuty_Ctor(Unit* unit) { Duty_Start<true>(unit); }

}  // namespace orvane::demand
