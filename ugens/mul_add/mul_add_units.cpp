// The multiply-add family's registration table.
#include "ugens/mul_add/mul_add_units.h"

#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/mul_add/mul_add.h"
#include "ugens/mul_add/sum_units.h"

namespace orvane {

namespace {

// Registration order.
constexpr UnitRow kUnits[] = {
    {"MulAdd", "MulAdd_Ctor", sizeof(MulAddState), MulAdd_Ctor, {3, 1}},
    {"Sum3", "Sum3_Ctor", sizeof(SumState), Sum3_Ctor, {3, 1}},
    {"Sum4", "Sum4_Ctor", sizeof(SumState), Sum4_Ctor, {4, 1}},
};

}  // namespace

void MulAddUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  // The row array is itself the template argument, so it has to stay constexpr with static
  // storage. A unit added to kUnits is registered without any change here, and Sum3 and Sum4 rows
  // share one state type.
  UnitTable_Register<kUnits>(table);
}

}  // namespace orvane
