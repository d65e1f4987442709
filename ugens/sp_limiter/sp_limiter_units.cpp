// The look-ahead limiter family's registration table.
#include "ugens/sp_limiter/sp_limiter_units.h"

#include "ugens/admitted_units.h"
#include "ugens/sp_limiter/sp_limiter.h"

namespace orvane {

namespace {

using namespace splimiter;

// The signals are read sample by sample; threshold and release once per
// block, the look-ahead at construction.
constexpr UnitRow kRows[] = {
    {"SPLimiter", "SPLimiter_Ctor", sizeof(SPLimiterUnit), SPLimiter_Ctor, SPLimiter_Dtor,
     {4, 1, Unit_BlockIn(0), false}},
    {"SPLimiter2", "SPLimiter2_Ctor", sizeof(SPLimiterUnit), SPLimiter2_Ctor, SPLimiter_Dtor,
     {5, 2, Unit_BlockIn(0) | Unit_BlockIn(1), false}},
};

}  // namespace

void SPLimiterUnits_Load(PluginInterface* table) { RegisterUnitRows<kRows>(table); }

}  // namespace orvane
