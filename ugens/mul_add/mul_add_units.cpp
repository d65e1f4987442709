// The multiply-add family's registration table.
#include "ugens/mul_add/mul_add_units.h"

#include "server/plugin_interface.h"
#include "ugens/mul_add/mul_add.h"
#include "ugens/mul_add/sum_units.h"

namespace orvane {

namespace mul_add {
PluginInterface* ft = nullptr;
}  // namespace mul_add

namespace {

struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  int32_t minInputs;  // every input the unit reads
};

// Registration order.
const Entry kUnits[] = {
    {"MulAdd", sizeof(MulAddState), MulAdd_Ctor, 3},
    {"Sum3", sizeof(SumState), Sum3_Ctor, 3},
    {"Sum4", sizeof(SumState), Sum4_Ctor, 4},
};

}  // namespace

void MulAddUnits_Load(PluginInterface* table) {
  mul_add::ft = table;
  for (const Entry& e : kUnits) {
    if (table->registerUnit(e.name, e.size, e.ctor, nullptr, 0) && table->setUnitMinIO)
      table->setUnitMinIO(e.name, e.minInputs, 1);
  }
}

}  // namespace orvane
