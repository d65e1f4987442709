// The demand family's registration table.
#include "ugens/demand/demand_units.h"

#include <iterator>

#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/demand/demand_shared.h"
#include "ugens/demand/driving_units.h"
#include "ugens/demand/list_units.h"
#include "ugens/demand/stream_units.h"
#include "ugens/demand/value_units.h"

namespace orvane {

namespace {

using namespace demand;

// Registration order. The driving units write a sample per sample of their
// block, so they may not run at demand rate; the streams compute one value per
// call.
constexpr UnitRow kRows[] = {
    {"Demand", "Demand_Ctor", sizeof(DemandState), Demand_Ctor, {2, 0, 0, false}, Demand_Dtor, 1},
    {"Duty", "Duty_Ctor", sizeof(DutyState), Duty_Ctor, {4, 1, 0, false}, nullptr, 1},
    {"DemandEnvGen", "DemandEnvGen_Ctor", sizeof(DemandEnvGenState), DemandEnvGen_Ctor, {10, 1, 0, false}, nullptr, 1},
    {"TDuty", "TDuty_Ctor", sizeof(DutyState), TDuty_Ctor, {5, 1, 0, false}, nullptr, 1},
    {"Dseries", "Dseries_Ctor", sizeof(ValueState), Dseries_Ctor, {3, 1, 0, true}},
    {"Dgeom", "Dgeom_Ctor", sizeof(ValueState), Dgeom_Ctor, {3, 1, 0, true}},
    {"Dwhite", "Dwhite_Ctor", sizeof(ValueState), Dwhite_Ctor, {3, 1, 0, true}},
    {"Dbrown", "Dbrown_Ctor", sizeof(ValueState), Dbrown_Ctor, {4, 1, 0, true}},
    {"Diwhite", "Diwhite_Ctor", sizeof(ValueState), Diwhite_Ctor, {3, 1, 0, true}},
    {"Dibrown", "Dibrown_Ctor", sizeof(ValueState), Dibrown_Ctor, {4, 1, 0, true}},
    {"Dseq", "Dseq_Ctor", sizeof(ListState), Dseq_Ctor, {1, 1, 0, true}},
    {"Dser", "Dser_Ctor", sizeof(ListState), Dser_Ctor, {1, 1, 0, true}},
    {"Dbufrd", "Dbufrd_Ctor", sizeof(BufferState), Dbufrd_Ctor, {3, 1, 0, true}},
    {"Dbufwr", "Dbufwr_Ctor", sizeof(BufferState), Dbufwr_Ctor, {4, 1, 0, true}},
    {"Drand", "Drand_Ctor", sizeof(ListState), Drand_Ctor, {1, 1, 0, true}},
    {"Dwrand", "Dwrand_Ctor", sizeof(ListState), Dwrand_Ctor, {2, 1, 0, true}},
    {"Dxrand", "Dxrand_Ctor", sizeof(ListState), Dxrand_Ctor, {1, 1, 0, true}},
    {"Dshuf", "Dshuf_Ctor", sizeof(ListState), Dshuf_Ctor, {1, 1, 0, true}, Dshuf_Dtor},
    {"Dswitch1", "Dswitch1_Ctor", sizeof(SwitchState), Dswitch1_Ctor, {1, 1, 0, true}},
    {"Dswitch", "Dswitch_Ctor", sizeof(SwitchState), Dswitch_Ctor, {1, 1, 0, true}},
    {"Dstutter", "Dstutter_Ctor", sizeof(StutterState), Dstutter_Ctor, {2, 1, 0, true}},
    {"Ddup", "Dstutter_Ctor", sizeof(StutterState), Dstutter_Ctor, {2, 1, 0, true}},
    {"Dconst", "Dconst_Ctor", sizeof(ConstState), Dconst_Ctor, {3, 1, 0, true}},
    {"Dreset", "Dreset_Ctor", sizeof(ResetState), Dreset_Ctor, {2, 1, 0, true}},
    {"Dpoll", "Dpoll_Ctor", sizeof(PollState), Dpoll_Ctor, {4, 1, 0, true}, Dpoll_Dtor},
};
// Adding or dropping a row means changing this count and the number in the header's comment. The
// size in a new row has to be that of the state struct its constructor casts to: the constructors
// use static_cast on the Unit they are given, so a smaller size would leave some of their fields
// outside it.
static_assert(std::size(kRows) == 25);

}  // namespace

// Publishes the family from kRows, where a row ties a name to a constructor, a state size and,
// where one is needed, a destructor. Names may share code: Ddup runs on the constructor and state
// of Dstutter, and Duty and TDuty use one state struct.
void DemandUnits_Load(PluginInterface* table) {
  // Has to happen before a unit of the family is built: constructors, destructors and done actions
  // reach the server's functions through UnitInterface_Get.
  UnitInterface_Set(table);
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
