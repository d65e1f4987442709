// The pan family's registration table.
#include "ugens/pan/pan_units.h"

#include <iterator>

#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/pan/ambisonic_units.h"
#include "ugens/pan/multi_units.h"
#include "ugens/pan/pan_shared.h"
#include "ugens/pan/stereo_units.h"

namespace orvane {

namespace {

using namespace pan;

// Registration order.
// Flags 1: the outputs get buffers of their own, never one of the unit's
// inputs (units that write one output before they read the input of
// another).
constexpr UnitRow kRows[] = {
    {"Pan2", "Pan2_Ctor", sizeof(StereoPanState), Pan2_Ctor, {3, 2}, nullptr, 0},
    {"Pan4", "Pan4_Ctor", sizeof(Pan4State), Pan4_Ctor, {4, 4}, nullptr, 0},
    {"LinPan2", "LinPan2_Ctor", sizeof(StereoPanState), LinPan2_Ctor, {3, 2}, nullptr, 0},
    {"Balance2", "Balance2_Ctor", sizeof(StereoPanState), Balance2_Ctor, {4, 2}, nullptr, 1},
    {"Rotate2", "Rotate2_Ctor", sizeof(RotateState), Rotate2_Ctor, {3, 2}, nullptr, 0},
    {"XFade2", "XFade2_Ctor", sizeof(StereoPanState), XFade2_Ctor, {4, 1}, nullptr, 0},
    {"LinXFade2", "LinXFade2_Ctor", sizeof(LinXFadeState), LinXFade2_Ctor, {3, 1}, nullptr, 0},
    {"PanB", "PanB_Ctor", sizeof(AmbiPanState), PanB_Ctor, {4, 4}, nullptr, 0},
    {"PanB2", "PanB2_Ctor", sizeof(AmbiPanState), PanB2_Ctor, {3, 3}, nullptr, 1},
    {"BiPanB2", "BiPanB2_Ctor", sizeof(AmbiPanState), BiPanB2_Ctor, {4, 3}, nullptr, 0},
    {"PanAz", "PanAz_Ctor", sizeof(PanAzState), PanAz_Ctor, {5, 1}, PanAz_Dtor, 1},
    {"DecodeB2", "DecodeB2_Ctor", sizeof(DecodeB2State), DecodeB2_Ctor, {4, 1}, nullptr, 1},
};
static_assert(std::size(kRows) == 12);

}  // namespace

void PanUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
