#include "ugens/demand/demand_shared.h"

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"

namespace orvane::demand {

PluginInterface* ft = nullptr;

void Demand_DoneAction(Unit* unit, uint32_t k) { ft->applyDoneAction(truncToInt32(unit->mInBuf[k][0]), unit); }

}  // namespace orvane::demand
