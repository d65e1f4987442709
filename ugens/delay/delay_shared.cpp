/*
 * Gives up on one block but leaves mCalcFunc alone, so the next block tries again.
 */
#include "ugens/delay/delay_shared.h"

#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"

namespace orvane::delay {

void Unit_BlockFailed(Unit* unit, int32_t n) {
  unit->mDone = 1;
  UnitInterface_Get()->zeroUnitOutputs(unit, n);
}

}  // namespace orvane::delay
