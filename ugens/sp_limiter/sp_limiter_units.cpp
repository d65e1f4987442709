// The look-ahead limiter family's registration table.
#include "ugens/sp_limiter/sp_limiter_units.h"

#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/sp_limiter/sp_limiter.h"

namespace orvane {

namespace {

using namespace splimiter;

// The signals are read sample by sample; threshold and release once per
// block, the look-ahead at construction.
constexpr UnitRow kRows[] = {
    {"SPLimiter",
     "SPLimiter_Ctor",
     sizeof(SPLimiterUnit),
     SPLimiter_Ctor,
     {4, 1, Unit_BlockIn(0), false},
     SPLimiter_Dtor},
    {"SPLimiter2",
     "SPLimiter2_Ctor",
     sizeof(SPLimiterUnit),
     SPLimiter2_Ctor,
     {5, 2, Unit_BlockIn(0) | Unit_BlockIn(1), false},
     SPLimiter_Dtor},
};

}  // namespace

void SPLimiterUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
