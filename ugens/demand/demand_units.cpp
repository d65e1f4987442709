// The demand family's registration table.
#include "ugens/demand/demand_units.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "server/plugin_interface.h"
#include "ugens/demand/demand_shared.h"
#include "ugens/demand/driving_units.h"
#include "ugens/demand/list_units.h"
#include "ugens/demand/stream_units.h"
#include "ugens/demand/value_units.h"

namespace orvane {

namespace {

using namespace demand;

struct Row {
  const char* name;
  const char* ctorName;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  int32_t flags;  // 1: no output shares a buffer with one of the unit's inputs
  UnitNeeds needs;
};

// The driving units write a sample per sample of their block, so they may not
// run at demand rate; the streams compute one value per call. Registration
// order is part of what a definition plays (later families may replace units
// by name).
constexpr Row kRows[] = {
    {"Demand", "Demand_Ctor", sizeof(DemandState), Demand_Ctor, Demand_Dtor, 1, {2, 0, 0, false}},
    {"Duty", "Duty_Ctor", sizeof(DutyState), Duty_Ctor, nullptr, 1, {4, 1, 0, false}},
    {"DemandEnvGen", "DemandEnvGen_Ctor", sizeof(DemandEnvGenState), DemandEnvGen_Ctor, nullptr, 1, {10, 1, 0, false}},
    {"TDuty", "TDuty_Ctor", sizeof(DutyState), TDuty_Ctor, nullptr, 1, {5, 1, 0, false}},
    {"Dseries", "Dseries_Ctor", sizeof(ValueState), Dseries_Ctor, nullptr, 0, {3, 1, 0, true}},
    {"Dgeom", "Dgeom_Ctor", sizeof(ValueState), Dgeom_Ctor, nullptr, 0, {3, 1, 0, true}},
    {"Dwhite", "Dwhite_Ctor", sizeof(ValueState), Dwhite_Ctor, nullptr, 0, {3, 1, 0, true}},
    {"Dbrown", "Dbrown_Ctor", sizeof(ValueState), Dbrown_Ctor, nullptr, 0, {4, 1, 0, true}},
    {"Diwhite", "Diwhite_Ctor", sizeof(ValueState), Diwhite_Ctor, nullptr, 0, {3, 1, 0, true}},
    {"Dibrown", "Dibrown_Ctor", sizeof(ValueState), Dibrown_Ctor, nullptr, 0, {4, 1, 0, true}},
    {"Dseq", "Dseq_Ctor", sizeof(ListState), Dseq_Ctor, nullptr, 0, {1, 1, 0, true}},
    {"Dser", "Dser_Ctor", sizeof(ListState), Dser_Ctor, nullptr, 0, {1, 1, 0, true}},
    {"Dbufrd", "Dbufrd_Ctor", sizeof(BufferState), Dbufrd_Ctor, nullptr, 0, {3, 1, 0, true}},
    {"Dbufwr", "Dbufwr_Ctor", sizeof(BufferState), Dbufwr_Ctor, nullptr, 0, {4, 1, 0, true}},
    {"Drand", "Drand_Ctor", sizeof(ListState), Drand_Ctor, nullptr, 0, {1, 1, 0, true}},
    {"Dwrand", "Dwrand_Ctor", sizeof(ListState), Dwrand_Ctor, nullptr, 0, {2, 1, 0, true}},
    {"Dxrand", "Dxrand_Ctor", sizeof(ListState), Dxrand_Ctor, nullptr, 0, {1, 1, 0, true}},
    {"Dshuf", "Dshuf_Ctor", sizeof(ListState), Dshuf_Ctor, Dshuf_Dtor, 0, {1, 1, 0, true}},
    {"Dswitch1", "Dswitch1_Ctor", sizeof(SwitchState), Dswitch1_Ctor, nullptr, 0, {1, 1, 0, true}},
    {"Dswitch", "Dswitch_Ctor", sizeof(SwitchState), Dswitch_Ctor, nullptr, 0, {1, 1, 0, true}},
    {"Dstutter", "Dstutter_Ctor", sizeof(StutterState), Dstutter_Ctor, nullptr, 0, {2, 1, 0, true}},
    {"Ddup", "Dstutter_Ctor", sizeof(StutterState), Dstutter_Ctor, nullptr, 0, {2, 1, 0, true}},
    {"Dconst", "Dconst_Ctor", sizeof(ConstState), Dconst_Ctor, nullptr, 0, {3, 1, 0, true}},
    {"Dreset", "Dreset_Ctor", sizeof(ResetState), Dreset_Ctor, nullptr, 0, {2, 1, 0, true}},
    {"Dpoll", "Dpoll_Ctor", sizeof(PollState), Dpoll_Ctor, Dpoll_Dtor, 0, {4, 1, 0, true}},
};
constexpr size_t kNumRows = std::size(kRows);
static_assert(kNumRows == 25);

// What is registered for row I: the state cleared (so a destructor finds no
// stale pointer when the unit was refused), the family's admission check,
// then the unit's own constructor.
template <size_t I>
void Admitted_Ctor(Unit* unit) {
  const Row& row = kRows[I];
  std::memset(reinterpret_cast<char*>(unit) + sizeof(Unit), 0, row.size - sizeof(Unit));
  if (Unit_Admit(unit, row.ctorName, row.needs)) row.ctor(unit);
}

template <size_t... I>
constexpr std::array<UnitCtorFunc, sizeof...(I)> AdmittedCtors(std::index_sequence<I...>) {
  return {Admitted_Ctor<I>...};
}

constexpr std::array<UnitCtorFunc, kNumRows> kCtors = AdmittedCtors(std::make_index_sequence<kNumRows>{});

}  // namespace

void DemandUnits_Load(PluginInterface* table) {
  demand::ft = table;
  for (size_t i = 0; i < kNumRows; ++i) {
    const Row& row = kRows[i];
    table->registerUnit(row.name, row.size, kCtors[i], row.dtor, row.flags);
    if (table->setUnitMinIO)
      table->setUnitMinIO(row.name, static_cast<int32_t>(row.needs.minInputs),
                          static_cast<int32_t>(row.needs.minOutputs));
  }
}

}  // namespace orvane
