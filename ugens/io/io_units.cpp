// The input/output family's registration table.
#include "ugens/io/io_units.h"

#include "platform/cpu.h"
#include "server/plugin_interface.h"
#include "ugens/common/static_tables.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/io/bus_in_units.h"
#include "ugens/io/bus_out_units.h"
#include "ugens/io/control_units.h"
#include "ugens/io/io_shared.h"
#include "ugens/io/local_bus_units.h"

namespace orvane {

namespace {

using namespace io;

// Whether a test has decided on the wide forms before the family loads.
bool gWideVectorsChosen = false;

// Registration order.
constexpr UnitRow kUnits[] = {
    {"OffsetOut", "OffsetOut_Ctor", sizeof(OffsetOutState), OffsetOut_Ctor, {1, 0}, OffsetOut_Dtor},
    {"LocalIn", "LocalIn_Ctor", sizeof(LocalInState), LocalIn_Ctor, {0, 0}, LocalIn_Dtor},
    {"XOut", "XOut_Ctor", sizeof(XOutState), XOut_Ctor, {2, 0}},
    {"LagControl", "LagControl_Ctor", sizeof(LagControlState), LagControl_Ctor, {0, 0}, LagControl_Dtor},
    {"AudioControl", "AudioControl_Ctor", sizeof(AudioControlState), AudioControl_Ctor, {0, 0}, AudioControl_Dtor},
    {"Control", "Control_Ctor", sizeof(Unit), Control_Ctor, {0, 0}},
    {"TrigControl", "TrigControl_Ctor", sizeof(Unit), TrigControl_Ctor, {0, 0}},
    {"ReplaceOut", "ReplaceOut_Ctor", sizeof(BusUnitState), ReplaceOut_Ctor, {1, 0}},
    {"Out", "Out_Ctor", sizeof(BusUnitState), Out_Ctor, {1, 0}},
    {"LocalOut", "LocalOut_Ctor", sizeof(Unit), LocalOut_Ctor, {0, 0}},
    {"In", "In_Ctor", sizeof(InState), In_Ctor, {1, 0}, In_Dtor},
    {"LagIn", "LagIn_Ctor", sizeof(LagInState), LagIn_Ctor, {2, 0}},
    {"InFeedback", "InFeedback_Ctor", sizeof(InFeedbackState), InFeedback_Ctor, {1, 0}, InFeedback_Dtor},
    {"InTrig", "InTrig_Ctor", sizeof(BusUnitState), InTrig_Ctor, {1, 0}},
    {"SharedOut", "SharedOut_Ctor", sizeof(SharedBusState), SharedOut_Ctor, {1, 0}},
    {"SharedIn", "SharedIn_Ctor", sizeof(SharedBusState), SharedIn_Ctor, {1, 0}},
};

}  // namespace

bool IoUnits_UseWideVectors(bool on) {
  // Asking for the wide forms on a processor without AVX2 leaves them off, since those
  // instructions cannot run there.
  io::gWideVectors = on && platform::cpu_has_avx2();
  // Set for a false request too, so that IoUnits_Load does not put the processor's default back
  // over a decision to keep them off.
  gWideVectorsChosen = true;
  return io::gWideVectors;
}

void IoUnits_Load(PluginInterface* table) {
  // Constructors and destructors fetch this table for their real-time memory, so it has to be in
  // place before the first unit can be built.
  UnitInterface_Set(table);
  StaticTables_Init();
  // Without an earlier call of IoUnits_UseWideVectors the processor alone decides.
  if (!gWideVectorsChosen) io::gWideVectors = platform::cpu_has_avx2();
  // Registration comes last: once a name is known a unit can be constructed, and by then the
  // interface, the static tables and the choice of wide forms have to be settled.
  UnitTable_Register<kUnits>(table);
}

}  // namespace orvane
