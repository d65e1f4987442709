// The grain family's registration table.
#include "ugens/grain/grain_units.h"

#include <iterator>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/grain/grain_shared.h"
#include "ugens/grain/grain_tap.h"
#include "ugens/grain/grains.h"
#include "ugens/grain/tgrains.h"
#include "ugens/grain/warp1.h"

namespace orvane {

namespace {

using namespace grain;

constexpr int32_t kNoAlias = kUnitFlag_NoInputOutputAlias;

// Registration order. The triggered grains and Warp1 add into their outputs
// while they read their inputs, so no output may share an input's buffer;
// TGrains likewise. GrainTap reads only single-value inputs.
constexpr UnitRow kUnits[] = {
    {"GrainIn", "GrainIn_Ctor", sizeof(GrainInState), GrainIn_Ctor, {6, 1}, GrainIn_Dtor, kNoAlias},
    {"GrainSin", "GrainSin_Ctor", sizeof(GrainSinState), GrainSin_Ctor, {6, 1}, GrainSin_Dtor, kNoAlias},
    {"GrainFM", "GrainFM_Ctor", sizeof(GrainFMState), GrainFM_Ctor, {8, 1}, GrainFM_Dtor, kNoAlias},
    {"GrainBuf", "GrainBuf_Ctor", sizeof(GrainBufState), GrainBuf_Ctor, {9, 1}, GrainBuf_Dtor, kNoAlias},
    {"Warp1", "Warp1_Ctor", sizeof(Warp1State), Warp1_Ctor, {8, 1}, nullptr, kNoAlias},
    {"GrainTap", "GrainTap_Ctor", sizeof(GrainTapState), GrainTap_Ctor, {6, 1}},
    {"TGrains", "TGrains_Ctor", sizeof(TGrainsState), TGrains_Ctor, {8, 1}, nullptr, kNoAlias},
};
static_assert(std::size(kUnits) == 7);

}  // namespace

void GrainUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kUnits>(table);
}

}  // namespace orvane
