// The sample-based piano family's registration table.
#include "ugens/mda_piano/mda_piano_units.h"

#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/mda_piano/mda_piano.h"

namespace orvane {

namespace {

// Every input is read once per block.
constexpr UnitRow kRows[] = {
    {"MdaPiano",
     "MdaPiano_Ctor",
     sizeof(piano::MdaPianoState),
     piano::MdaPiano_Ctor,
     {15, 2, 0, false},
     piano::MdaPiano_Dtor},
};

}  // namespace

void MdaPianoUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
