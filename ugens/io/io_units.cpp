// The input/output family's registration table.
#include "ugens/io/io_units.h"

#include "platform/cpu.h"
#include "server/plugin_interface.h"
#include "ugens/io/bus_in_units.h"
#include "ugens/io/bus_out_units.h"
#include "ugens/io/control_units.h"
#include "ugens/io/io_shared.h"
#include "ugens/io/local_bus_units.h"
#include "ugens/static_tables.h"

namespace orvane {

namespace {

using namespace io;

// Whether a test has decided on the wide forms before the family loads.
bool gWideVectorsChosen = false;

struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  int32_t minInputs;  // inputs the unit reads whatever its channel count
};

// Registration order.
const Entry kUnits[] = {
    {"OffsetOut", sizeof(OffsetOutState), OffsetOut_Ctor, OffsetOut_Dtor, 1},
    {"LocalIn", sizeof(LocalInState), LocalIn_Ctor, LocalIn_Dtor, 0},
    {"XOut", sizeof(XOutState), XOut_Ctor, nullptr, 2},
    {"LagControl", sizeof(LagControlState), LagControl_Ctor, LagControl_Dtor, 0},
    {"AudioControl", sizeof(AudioControlState), AudioControl_Ctor, AudioControl_Dtor, 0},
    {"Control", sizeof(Unit), Control_Ctor, nullptr, 0},
    {"TrigControl", sizeof(Unit), TrigControl_Ctor, nullptr, 0},
    {"ReplaceOut", sizeof(BusUnitState), ReplaceOut_Ctor, nullptr, 1},
    {"Out", sizeof(BusUnitState), Out_Ctor, nullptr, 1},
    {"LocalOut", sizeof(Unit), LocalOut_Ctor, nullptr, 0},
    {"In", sizeof(InState), In_Ctor, In_Dtor, 1},
    {"LagIn", sizeof(LagInState), LagIn_Ctor, nullptr, 2},
    {"InFeedback", sizeof(InFeedbackState), InFeedback_Ctor, InFeedback_Dtor, 1},
    {"InTrig", sizeof(BusUnitState), InTrig_Ctor, nullptr, 1},
    {"SharedOut", sizeof(SharedBusState), SharedOut_Ctor, nullptr, 1},
    {"SharedIn", sizeof(SharedBusState), SharedIn_Ctor, nullptr, 1},
};

}  // namespace

bool IoUnits_UseWideVectors(bool on) {
  io::gWideVectors = on && platform::cpu_has_avx2();
  gWideVectorsChosen = true;
  return io::gWideVectors;
}

void IoUnits_Load(PluginInterface* table) {
  io::ft = table;
  StaticTables_Init();
  if (!gWideVectorsChosen) io::gWideVectors = platform::cpu_has_avx2();
  for (const Entry& e : kUnits) {
    table->registerUnit(e.name, e.size, e.ctor, e.dtor, 0);
    if (e.minInputs > 0 && table->setUnitMinIO) table->setUnitMinIO(e.name, e.minInputs, 0);
  }
}

}  // namespace orvane
