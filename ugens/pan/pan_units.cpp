// The pan family's registration table.
#include "ugens/pan/pan_units.h"

#include <array>
#include <cstddef>
#include <utility>

#include "server/plugin_interface.h"
#include "ugens/pan/ambisonic_units.h"
#include "ugens/pan/multi_units.h"
#include "ugens/pan/pan_shared.h"
#include "ugens/pan/stereo_units.h"

namespace orvane {

namespace {

using namespace pan;

struct Row {
  const char* name;
  const char* ctorName;
  size_t size;
  UnitCtorFunc ctor;
  uint32_t minInputs;
  uint32_t minOutputs;
  // 1: the outputs get buffers of their own, never one of the unit's inputs
  // (units that write one output before they read the input of another).
  int32_t flags;
  UnitDtorFunc dtor = nullptr;
};

// Registration order (later families may replace units by name, so the order
// is part of what a definition plays).
constexpr Row kRows[] = {
    {"Pan2", "Pan2_Ctor", sizeof(StereoPanState), Pan2_Ctor, 3, 2, 0},
    {"Pan4", "Pan4_Ctor", sizeof(Pan4State), Pan4_Ctor, 4, 4, 0},
    {"LinPan2", "LinPan2_Ctor", sizeof(StereoPanState), LinPan2_Ctor, 3, 2, 0},
    {"Balance2", "Balance2_Ctor", sizeof(StereoPanState), Balance2_Ctor, 4, 2, 1},
    {"Rotate2", "Rotate2_Ctor", sizeof(RotateState), Rotate2_Ctor, 3, 2, 0},
    {"XFade2", "XFade2_Ctor", sizeof(StereoPanState), XFade2_Ctor, 4, 1, 0},
    {"LinXFade2", "LinXFade2_Ctor", sizeof(LinXFadeState), LinXFade2_Ctor, 3, 1, 0},
    {"PanB", "PanB_Ctor", sizeof(AmbiPanState), PanB_Ctor, 4, 4, 0},
    {"PanB2", "PanB2_Ctor", sizeof(AmbiPanState), PanB2_Ctor, 3, 3, 1},
    {"BiPanB2", "BiPanB2_Ctor", sizeof(AmbiPanState), BiPanB2_Ctor, 4, 3, 0},
    {"PanAz", "PanAz_Ctor", sizeof(PanAzState), PanAz_Ctor, 5, 1, 1, PanAz_Dtor},
    {"DecodeB2", "DecodeB2_Ctor", sizeof(DecodeB2State), DecodeB2_Ctor, 4, 1, 1},
};
constexpr size_t kNumRows = std::size(kRows);
static_assert(kNumRows == 12);

// What is registered for row I: the family's admission check, then the
// unit's own constructor. A refused PanAz holds no gains for its destructor.
template <size_t I>
void Admitted_Ctor(Unit* unit) {
  const Row& row = kRows[I];
  if (row.dtor != nullptr) static_cast<PanAzState*>(unit)->mGains = nullptr;
  if (Unit_Admit(unit, row.ctorName, UnitNeeds{row.minInputs, row.minOutputs, 0, false})) row.ctor(unit);
}

template <size_t... I>
constexpr std::array<UnitCtorFunc, sizeof...(I)> AdmittedCtors(std::index_sequence<I...>) {
  return {Admitted_Ctor<I>...};
}

constexpr std::array<UnitCtorFunc, kNumRows> kCtors = AdmittedCtors(std::make_index_sequence<kNumRows>{});

}  // namespace

void PanUnits_Load(PluginInterface* table) {
  pan::ft = table;
  for (size_t i = 0; i < kNumRows; ++i) {
    const Row& row = kRows[i];
    table->registerUnit(row.name, row.size, kCtors[i], row.dtor, row.flags);
    if (table->setUnitMinIO)
      table->setUnitMinIO(row.name, static_cast<int32_t>(row.minInputs), static_cast<int32_t>(row.minOutputs));
  }
}

}  // namespace orvane
