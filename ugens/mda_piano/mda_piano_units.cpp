// The sample-based piano family's registration table.
#include "ugens/mda_piano/mda_piano_units.h"

#include "ugens/admitted_units.h"
#include "ugens/mda_piano/mda_piano.h"

namespace orvane {

namespace {

// Every input is read once per block.
constexpr UnitRow kRows[] = {
    {"MdaPiano", "MdaPiano_Ctor", sizeof(piano::MdaPianoState), piano::MdaPiano_Ctor, piano::MdaPiano_Dtor,
     {15, 2, 0, false}},
};

}  // namespace

void MdaPianoUnits_Load(PluginInterface* table) { RegisterUnitRows<kRows>(table); }

}  // namespace orvane
