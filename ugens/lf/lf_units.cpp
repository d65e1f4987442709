// The low-frequency, line and envelope family's registration table.
#include "ugens/lf/lf_units.h"

#include "server/plugin_interface.h"
#include "ugens/lf/env_gen.h"
#include "ugens/lf/env_units.h"
#include "ugens/lf/lf_shared.h"
#include "ugens/lf/lfo_units.h"
#include "ugens/lf/line_units.h"
#include "ugens/lf/range_units.h"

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

// Registration order: the low-frequency oscillators, the lines and
// converters, the range and conversion units, the envelopes.
const Entry kEntries[] = {
    {"Vibrato", sizeof(VibratoState), Vibrato_Ctor, nullptr, 9, 1, nullptr},
    {"LFPulse", sizeof(LfoState), LFPulse_Ctor, nullptr, 3, 1, nullptr},
    {"LFSaw", sizeof(LfoState), LFSaw_Ctor, nullptr, 2, 1, nullptr},
    {"LFPar", sizeof(LfoState), LFPar_Ctor, nullptr, 2, 1, nullptr},
    {"LFCub", sizeof(LfoState), LFCub_Ctor, nullptr, 2, 1, nullptr},
    {"LFTri", sizeof(LfoState), LFTri_Ctor, nullptr, 2, 1, nullptr},
    {"LFGauss", sizeof(LFGaussState), LFGauss_Ctor, nullptr, 5, 1, nullptr},
    {"Impulse", sizeof(ImpulseState), Impulse_Ctor, nullptr, 2, 1, nullptr},
    {"VarSaw", sizeof(VarSawState), VarSaw_Ctor, nullptr, 3, 1, nullptr},
    {"SyncSaw", sizeof(SyncSawState), SyncSaw_Ctor, nullptr, 2, 1, nullptr},
    {"K2A", sizeof(ValueState), K2A_Ctor, nullptr, 1, 1, nullptr},
    {"A2K", sizeof(Unit), A2K_Ctor, nullptr, 1, 1, nullptr},
    {"T2K", sizeof(Unit), T2K_Ctor, nullptr, 1, 1, nullptr},
    {"T2A", sizeof(T2AState), T2A_Ctor, nullptr, 2, 1, nullptr},
    {"DC", sizeof(ValueState), DC_Ctor, nullptr, 1, 1, nullptr},
    {"Line", sizeof(LineState), Line_Ctor, nullptr, 4, 1, nullptr},
    {"XLine", sizeof(LineState), XLine_Ctor, nullptr, 4, 1, nullptr},
    {"Wrap", sizeof(BoundsState), Wrap_Ctor, nullptr, 3, 1, nullptr},
    {"Fold", sizeof(BoundsState), Fold_Ctor, nullptr, 3, 1, nullptr},
    {"Clip", sizeof(BoundsState), Clip_Ctor, nullptr, 3, 1, nullptr},
    {"Unwrap", sizeof(UnwrapState), Unwrap_Ctor, nullptr, 3, 1, nullptr},
    {"ModDif", sizeof(BoundsState), ModDif_Ctor, nullptr, 3, 1, nullptr},
    {"AmpComp", sizeof(AmpCompState), AmpComp_Ctor, nullptr, 3, 1, nullptr},
    {"AmpCompA", sizeof(AmpCompAState), AmpCompA_Ctor, nullptr, 4, 1, nullptr},
    {"InRange", sizeof(Unit), InRange_Ctor, nullptr, 3, 1, nullptr},
    {"InRect", sizeof(Unit), InRect_Ctor, nullptr, 6, 1, nullptr},
    {"LinExp", sizeof(LinExpState), LinExp_Ctor, nullptr, 5, 1, nullptr},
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
