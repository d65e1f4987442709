#include "ugens/delay/delay_shared.h"

#include "server/plugin_interface.h"

namespace orvane::delay {

PluginInterface* ft = nullptr;

void Unit_Silence(Unit* unit) {
  unit->mCalcFunc = ft->zeroUnitOutputs;
  ft->zeroUnitOutputs(unit, 1);
}

void Unit_AllocFailed(Unit* unit, const char* ctorName) {
  ft->printLog("%s: alloc failed, increase server's RT memory (e.g. via the -m option)\n", ctorName);
  Unit_Silence(unit);
  unit->mDone = 1;
}

void Unit_BlockFailed(Unit* unit, int32_t n) {
  unit->mDone = 1;
  ft->zeroUnitOutputs(unit, n);
}

}  // namespace orvane::delay
