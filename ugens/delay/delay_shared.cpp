#include "ugens/delay/delay_shared.h"

#include "server/plugin_interface.h"

namespace orvane::delay {

PluginInterface* ft = nullptr;

void Unit_BlockFailed(Unit* unit, int32_t n) {
  unit->mDone = 1;
  ft->zeroUnitOutputs(unit, n);
}

}  // namespace orvane::delay
