// The reverb family's registration table.
#include "ugens/reverb/reverb_units.h"

#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/reverb/free_verb.h"
#include "ugens/reverb/g_verb.h"

namespace orvane {

namespace {

using namespace reverb;

// The signals are read sample by sample, the parameters once per block.
constexpr UnitRow kRows[] = {
    {"FreeVerb", "FreeVerb_Ctor", sizeof(FreeVerbState), FreeVerb_Ctor, {4, 1, Unit_BlockIn(0), false}},
    {"FreeVerb2",
     "FreeVerb2_Ctor",
     sizeof(FreeVerb2State),
     FreeVerb2_Ctor,
     {5, 2, Unit_BlockIn(0) | Unit_BlockIn(1), false}},
    {"GVerb", "GVerb_Ctor", sizeof(GVerbState), GVerb_Ctor, {10, 2, Unit_BlockIn(0), false}, GVerb_Dtor},
};

}  // namespace

void ReverbUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
