#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

PluginInterface* ft = nullptr;

bool Filter_Admit(Unit* unit, const char* ctorName, uint32_t minInputs, uint32_t blockInputs) {
  // The loader refuses definitions with fewer inputs or outputs than the
  // registration names; this holds the line for units built any other way.
  if (unit->mNumInputs < minInputs || unit->mNumOutputs < 1) {
    Unit_Refuse(unit, ctorName, "too few inputs or outputs");
    return false;
  }
  if (unit->mCalcRate != kCalcRate_Audio) return true;
  for (uint32_t i = 0; i < unit->mNumInputs && i < 32; ++i) {
    if ((blockInputs >> i & 1u) && unit->mInput[i]->mCalcRate != kCalcRate_Audio) {
      Unit_Refuse(unit, ctorName, "signal input is not audio rate");
      return false;
    }
  }
  return true;
}

}  // namespace orvane::filter
