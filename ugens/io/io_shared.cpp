/*
 * Checks a unit's inputs at construction and installs the calculation function it will run.
 * Output_Choose tests the input count first and, at audio rate, the rates of the signal inputs; a
 * unit that fails is refused and gets no writer form. Bus_Start is the separate step that puts a
 * bus unit on channel 0, from where it can follow its bus number.
 */
#include "ugens/io/io_shared.h"

#include "server/plugin_interface.h"
#include "ugens/common/unit_admission.h"

namespace orvane::io {

bool gWideVectors = false;

bool HasInputs(Unit* unit, uint32_t count, const char* ctorName) {
  if (unit->mNumInputs >= count) return true;
  Unit_Refuse(unit, ctorName, "too few inputs");
  return false;
}

bool AudioInputsFrom(const Unit* unit, uint32_t first) {
  for (uint32_t i = first; i < unit->mNumInputs; ++i)
    if (unit->mInput[i]->mCalcRate != kCalcRate_Audio) return false;
  return true;
}

float LagCoefficient(float lagTime, const World* world) {
  if (lagTime == 0.f) return 0.f;
  // A lag of 0.1 s at a control rate of 750 gives exp(kLog001 / 75).
  return static_cast<float>(std::exp(kLog001 / (static_cast<double>(lagTime) * world->mControlRate.mSampleRate)));
}

bool Output_Choose(Unit* unit, const WriterForms& forms, uint32_t firstSignal, const char* ctorName) {
  if (!HasInputs(unit, firstSignal, ctorName)) return false;
  if (!IsAudio(unit)) {
    unit->mCalcFunc = InSubBlocks(unit) ? forms.kSub : forms.k;
    return true;
  }
  if (!AudioInputsFrom(unit, firstSignal)) {
    Unit_Refuse(unit, ctorName, "signal inputs are not audio rate");
    return false;
  }
  unit->mCalcFunc = Form_Pick(unit, forms.audio);
  return true;
}

void Bus_Start(BusUnitState* unit, bool audio, float lastBus) {
  World* w = unit->mWorld;
  unit->mLastBus = lastBus;
  unit->mChannel = 0;
  unit->mBus = audio ? w->mAudioBuses : w->mControlBuses;
  unit->mTouched = audio ? w->mAudioBusStamps : w->mControlBusStamps;
}

}  // namespace orvane::io
