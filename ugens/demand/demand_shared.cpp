/*
 * Hands the server a done action for a unit, taken from an input's current first value.
 */
#include "ugens/demand/demand_shared.h"

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"

namespace orvane::demand {

void Demand_DoneAction(Unit* unit, uint32_t k) {
  UnitInterface_Get()->applyDoneAction(truncToInt32(unit->mInBuf[k][0]), unit);
}

}  // namespace orvane::demand
