// The grain family's registration table.
#include "ugens/grain/grain_units.h"

#include <iterator>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/grain/grain_shared.h"
#include "ugens/grain/grains.h"
#include "ugens/grain/warp1.h"

namespace orvane {

namespace {

using namespace grain;

struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  int32_t minInputs;  // every input the unit reads
};

// Registration order. Every unit adds into its outputs while it reads its
// inputs, so no output may share an input's buffer.
const Entry kUnits[] = {
    {"GrainIn", sizeof(GrainInState), GrainIn_Ctor, GrainIn_Dtor, 6},
    {"GrainSin", sizeof(GrainSinState), GrainSin_Ctor, GrainSin_Dtor, 6},
    {"GrainFM", sizeof(GrainFMState), GrainFM_Ctor, GrainFM_Dtor, 8},
    {"GrainBuf", sizeof(GrainBufState), GrainBuf_Ctor, GrainBuf_Dtor, 9},
    {"Warp1", sizeof(Warp1State), Warp1_Ctor, nullptr, 8},
};
static_assert(std::size(kUnits) == 5);

}  // namespace

void GrainUnits_Load(PluginInterface* table) {
  grain::ft = table;
  for (const Entry& e : kUnits) {
    if (table->registerUnit(e.name, e.size, e.ctor, e.dtor, kUnitFlag_NoInputOutputAlias) && table->setUnitMinIO)
      table->setUnitMinIO(e.name, e.minInputs, 1);
  }
}

}  // namespace orvane
