// The low-frequency, line and envelope family's registration table.
#include "ugens/lf/lf_units.h"

#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/lf/env_gen.h"
#include "ugens/lf/env_units.h"
#include "ugens/lf/lf_shared.h"
#include "ugens/lf/lfo_units.h"
#include "ugens/lf/line_units.h"
#include "ugens/lf/range_units.h"

namespace orvane {

namespace {

using namespace lf;

// Registration order: the low-frequency oscillators, the lines and
// converters, the range and conversion units, the envelopes; then the
// envelope buffer generator.
constexpr UnitRow kUnits[] = {
    {"Vibrato", "Vibrato_Ctor", sizeof(VibratoState), Vibrato_Ctor, {9, 1}},
    {"LFPulse", "LFPulse_Ctor", sizeof(LfoState), LFPulse_Ctor, {3, 1}},
    {"LFSaw", "LFSaw_Ctor", sizeof(LfoState), LFSaw_Ctor, {2, 1}},
    {"LFPar", "LFPar_Ctor", sizeof(LfoState), LFPar_Ctor, {2, 1}},
    {"LFCub", "LFCub_Ctor", sizeof(LfoState), LFCub_Ctor, {2, 1}},
    {"LFTri", "LFTri_Ctor", sizeof(LfoState), LFTri_Ctor, {2, 1}},
    {"LFGauss", "LFGauss_Ctor", sizeof(LFGaussState), LFGauss_Ctor, {5, 1}},
    {"Impulse", "Impulse_Ctor", sizeof(ImpulseState), Impulse_Ctor, {2, 1}},
    {"VarSaw", "VarSaw_Ctor", sizeof(VarSawState), VarSaw_Ctor, {3, 1}},
    {"SyncSaw", "SyncSaw_Ctor", sizeof(SyncSawState), SyncSaw_Ctor, {2, 1}},
    {"K2A", "K2A_Ctor", sizeof(ValueState), K2A_Ctor, {1, 1}},
    {"A2K", "A2K_Ctor", sizeof(Unit), A2K_Ctor, {1, 1}},
    {"T2K", "T2K_Ctor", sizeof(Unit), T2K_Ctor, {1, 1}},
    {"T2A", "T2A_Ctor", sizeof(T2AState), T2A_Ctor, {2, 1}},
    {"DC", "DC_Ctor", sizeof(ValueState), DC_Ctor, {1, 1}},
    {"Line", "Line_Ctor", sizeof(LineState), Line_Ctor, {4, 1}},
    {"XLine", "XLine_Ctor", sizeof(LineState), XLine_Ctor, {4, 1}},
    {"Wrap", "Wrap_Ctor", sizeof(BoundsState), Wrap_Ctor, {3, 1}},
    {"Fold", "Fold_Ctor", sizeof(BoundsState), Fold_Ctor, {3, 1}},
    {"Clip", "Clip_Ctor", sizeof(BoundsState), Clip_Ctor, {3, 1}},
    {"Unwrap", "Unwrap_Ctor", sizeof(UnwrapState), Unwrap_Ctor, {3, 1}},
    {"ModDif", "ModDif_Ctor", sizeof(BoundsState), ModDif_Ctor, {3, 1}},
    {"AmpComp", "AmpComp_Ctor", sizeof(AmpCompState), AmpComp_Ctor, {3, 1}},
    {"AmpCompA", "AmpCompA_Ctor", sizeof(AmpCompAState), AmpCompA_Ctor, {4, 1}},
    {"InRange", "InRange_Ctor", sizeof(Unit), InRange_Ctor, {3, 1}},
    {"InRect", "InRect_Ctor", sizeof(Unit), InRect_Ctor, {6, 1}},
    {"LinExp", "LinExp_Ctor", sizeof(LinExpState), LinExp_Ctor, {5, 1}},
    {"EnvGen", "EnvGen_Ctor", sizeof(EnvGenState), EnvGen_Ctor, {9, 1}},
    {"Linen", "Linen_Ctor", sizeof(LinenState), Linen_Ctor, {5, 1}},
    {"IEnvGen", "IEnvGen_Ctor", sizeof(IEnvGenState), IEnvGen_Ctor, {5, 1}, IEnvGen_Dtor},
};

}  // namespace

// Stores the interface first, then registers the units, then "env". The channel limit is set just
// when "env" was accepted and the table offers setBufGenMaxChannels, whose pointer is tested
// before the call; with a null entry the generator stays registered without the limit.
void LfUnits_Load(PluginInterface* table) {
  // Has to come before a unit can be built or run: IEnvGen_Ctor takes its memory, and Linen and
  // LFGauss apply their done actions, through the interface that UnitInterface_Get hands back.
  UnitInterface_Set(table);
  // A row's size has to be that of the struct its constructor casts the Unit to. The five waves
  // started by Lfo_Start share LfoState, so a field added there reaches all their rows through
  // sizeof. A unit that takes real-time memory in its constructor also needs a destructor in its
  // row, as IEnvGen has, or nothing here would give that memory back.
  UnitTable_Register<kUnits>(table);
  // An envelope is rendered into one channel: a wider buffer is refused
  // with the reason rather than left alone after a "/done".
  if (table->registerBufGen("env", BufGen_env) && table->setBufGenMaxChannels) table->setBufGenMaxChannels("env", 1);
}

}  // namespace orvane
