// The low-frequency, line and envelope family's registration table.
#include "ugens/lf/lf_units.h"

#include "server/plugin_interface.h"
#include "ugens/lf/env_gen.h"
#include "ugens/lf/env_units.h"
#include "ugens/lf/lf_shared.h"
#include "ugens/lf/line_units.h"

namespace orvane {

namespace lf {
PluginInterface* ft = nullptr;
}  // namespace lf

namespace {

using namespace lf;

// A unit, or (ctor none) the buffer generator `bufGen`.
struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  // Every input and output the unit reads or writes unchecked: the loader
  // refuses shorter definitions.
  int32_t minInputs;
  int32_t minOutputs;
  BufGenFunc bufGen;
};

// Registration order. The low-frequency oscillators ("Vibrato", "LFPulse",
// "LFSaw", "LFPar", "LFCub", "LFTri", "LFGauss", "Impulse", "VarSaw",
// "SyncSaw") go first, and the range and conversion units ("Wrap", "Fold",
// "Clip", "Unwrap", "ModDif", "AmpComp", "AmpCompA", "InRange", "InRect",
// "LinExp") between "XLine" and "EnvGen", when they are built.
const Entry kEntries[] = {
    {"K2A", sizeof(ValueState), K2A_Ctor, nullptr, 1, 1, nullptr},
    {"A2K", sizeof(Unit), A2K_Ctor, nullptr, 1, 1, nullptr},
    {"T2K", sizeof(Unit), T2K_Ctor, nullptr, 1, 1, nullptr},
    {"T2A", sizeof(T2AState), T2A_Ctor, nullptr, 2, 1, nullptr},
    {"DC", sizeof(ValueState), DC_Ctor, nullptr, 1, 1, nullptr},
    {"Line", sizeof(LineState), Line_Ctor, nullptr, 4, 1, nullptr},
    {"XLine", sizeof(LineState), XLine_Ctor, nullptr, 4, 1, nullptr},
    {"EnvGen", sizeof(EnvGenState), EnvGen_Ctor, nullptr, 9, 1, nullptr},
    {"Linen", sizeof(LinenState), Linen_Ctor, nullptr, 5, 1, nullptr},
    {"env", 0, nullptr, nullptr, 0, 0, BufGen_env},
    {"IEnvGen", sizeof(IEnvGenState), IEnvGen_Ctor, IEnvGen_Dtor, 5, 1, nullptr},
};

}  // namespace

void LfUnits_Load(PluginInterface* table) {
  lf::ft = table;
  for (const Entry& e : kEntries) {
    if (!e.ctor) {
      table->registerBufGen(e.name, e.bufGen);
      continue;
    }
    if (table->registerUnit(e.name, e.size, e.ctor, e.dtor, 0) && table->setUnitMinIO)
      table->setUnitMinIO(e.name, e.minInputs, e.minOutputs);
  }
}

}  // namespace orvane
