// The reverb family's registration table.
#include "ugens/reverb/reverb_units.h"

#include "ugens/admitted_units.h"
#include "ugens/reverb/free_verb.h"
#include "ugens/reverb/g_verb.h"

namespace orvane {

namespace {

using namespace reverb;

// The signals are read sample by sample, the parameters once per block.
constexpr UnitRow kRows[] = {
    {"FreeVerb", "FreeVerb_Ctor", sizeof(FreeVerbState), FreeVerb_Ctor, nullptr, {4, 1, Unit_BlockIn(0), false}},
    {"FreeVerb2", "FreeVerb2_Ctor", sizeof(FreeVerb2State), FreeVerb2_Ctor, nullptr,
     {5, 2, Unit_BlockIn(0) | Unit_BlockIn(1), false}},
    {"GVerb", "GVerb_Ctor", sizeof(GVerbState), GVerb_Ctor, GVerb_Dtor, {10, 2, Unit_BlockIn(0), false}},
};

}  // namespace

void ReverbUnits_Load(PluginInterface* table) { RegisterUnitRows<kRows>(table); }

}  // namespace orvane
