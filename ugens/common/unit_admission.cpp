/*
 * Checks a unit's wiring and rate ahead of its constructor and silences a unit that fails. Refusal
 * and failed allocation both end in Unit_Silence, which swaps the calculation function so that
 * later calls only write zeros.
 */
#include "ugens/common/unit_admission.h"

#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_interface.h"

namespace orvane {

void Unit_Silence(Unit* unit) {
  unit->mCalcFunc = UnitInterface_Get()->zeroUnitOutputs;
  // Installing the function writes nothing by itself; this call makes the first output sample zero
  // before the first calculation call.
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
}

void Unit_Refuse(Unit* unit, const char* ctorName, const char* why) {
  if (unit->mWorld->mVerbosityLevel >= 0) UnitInterface_Get()->printLog("%s: %s\n", ctorName, why);
  Unit_Silence(unit);
}

void Unit_AllocFailed(Unit* unit, const char* ctorName) {
  UnitInterface_Get()->printLog("%s: alloc failed, increase server's RT memory (e.g. via the -m option)\n", ctorName);
  Unit_Silence(unit);
  // Unlike a refusal, a failed allocation also marks the unit as done.
  unit->mDone = 1;
}

bool Unit_Admit(Unit* unit, const char* ctorName, const UnitNeeds& needs) {
  // The loader refuses definitions with fewer inputs or outputs than the
  // registration names; this holds the line for units built any other way.
  if (unit->mNumInputs < needs.minInputs || unit->mNumOutputs < needs.minOutputs) {
    Unit_Refuse(unit, ctorName, "too few inputs or outputs");
    return false;
  }
  if (unit->mCalcRate == kCalcRate_Demand && !needs.demandRate) {
    Unit_Refuse(unit, ctorName, "cannot run at demand rate");
    return false;
  }
  if (unit->mCalcRate != kCalcRate_Audio) return true;
  // blockInputs has 32 bits and a shift by 32 or more is undefined, so inputs from 32 up are not
  // checked. A mask of 5 demands audio rate of inputs 0 and 2.
  for (uint32_t i = 0; i < unit->mNumInputs && i < 32; ++i) {
    if ((needs.blockInputs >> i & 1u) && unit->mInput[i]->mCalcRate != kCalcRate_Audio) {
      Unit_Refuse(unit, ctorName, "signal input is not audio rate");
      return false;
    }
  }
  return true;
}

}  // namespace orvane
