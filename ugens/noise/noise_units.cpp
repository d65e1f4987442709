// The noise family's registration table.
#include "ugens/noise/noise_units.h"

#include <iterator>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/noise/lf_noise_units.h"
#include "ugens/noise/noise_generators.h"
#include "ugens/noise/noise_shared.h"
#include "ugens/noise/random_units.h"

namespace orvane {

namespace {

using namespace noise;

// Input masks for the rows below. An input is marked where the unit's loop indexes it sample by
// sample without looking at that wire's own rate: Hasher and MantissaMask read in[j] for all n
// samples, and RandSeed walks its trigger here. MantissaMask's bit count, input 1, is read once
// per call and stays unmarked.
constexpr uint32_t kIn0 = Unit_BlockIn(0);
// CoinGate's trigger; its probability, input 0, is read once per call.
constexpr uint32_t kIn1 = Unit_BlockIn(1);
// The trigger of TRand, TExpRand and TIRand. Their range inputs 0 and 1 are unmarked because the
// code checks those rates itself: the constructor takes the per-sample form only for an audio-rate
// input 0, and TRand_Run holds input 1 with a stride of 0 unless it is audio rate.
constexpr uint32_t kIn2 = Unit_BlockIn(2);

// Registration order. The units that compute one value per call below audio
// rate may run at demand rate; the others write as many samples as they are
// asked for.
constexpr UnitRow kRows[] = {
    {"WhiteNoise", "WhiteNoise_Ctor", sizeof(Unit), WhiteNoise_Ctor, {0, 1, 0, false}},
    {"GrayNoise", "GrayNoise_Ctor", sizeof(GrayNoiseState), GrayNoise_Ctor, {0, 1, 0, false}},
    {"ClipNoise", "ClipNoise_Ctor", sizeof(Unit), ClipNoise_Ctor, {0, 1, 0, false}},
    {"PinkNoise", "PinkNoise_Ctor", sizeof(PinkNoiseState), PinkNoise_Ctor, {0, 1, 0, false}},
    {"BrownNoise", "BrownNoise_Ctor", sizeof(BrownNoiseState), BrownNoise_Ctor, {0, 1, 0, false}},
    {"Dust", "Dust_Ctor", sizeof(DustState), Dust_Ctor, {1, 1, 0, false}},
    {"Dust2", "Dust2_Ctor", sizeof(DustState), Dust2_Ctor, {1, 1, 0, false}},
    {"Crackle", "Crackle_Ctor", sizeof(CrackleState), Crackle_Ctor, {1, 1, 0, false}},
    {"Logistic", "Logistic_Ctor", sizeof(LogisticState), Logistic_Ctor, {3, 1, 0, false}},
    {"Hasher", "Hasher_Ctor", sizeof(Unit), Hasher_Ctor, {1, 1, kIn0, false}},
    {"MantissaMask", "MantissaMask_Ctor", sizeof(Unit), MantissaMask_Ctor, {2, 1, kIn0, false}},
    {"LFClipNoise", "LFClipNoise_Ctor", sizeof(LFNoise0State), LFClipNoise_Ctor, {1, 1, 0, false}},
    {"LFNoise0", "LFNoise0_Ctor", sizeof(LFNoise0State), LFNoise0_Ctor, {1, 1, 0, false}},
    {"LFNoise1", "LFNoise1_Ctor", sizeof(LFNoise1State), LFNoise1_Ctor, {1, 1, 0, false}},
    {"LFNoise2", "LFNoise2_Ctor", sizeof(LFNoise2State), LFNoise2_Ctor, {1, 1, 0, false}},
    {"Rand", "Rand_Ctor", sizeof(RandState), Rand_Ctor, {2, 1, 0, true}},
    {"IRand", "IRand_Ctor", sizeof(RandState), IRand_Ctor, {2, 1, 0, true}},
    {"TRand", "TRand_Ctor", sizeof(TRandState), TRand_Ctor, {3, 1, kIn2, true}},
    {"TExpRand", "TExpRand_Ctor", sizeof(TRandState), TExpRand_Ctor, {3, 1, kIn2, true}},
    {"TIRand", "TIRand_Ctor", sizeof(TRandState), TIRand_Ctor, {3, 1, kIn2, true}},
    {"NRand", "NRand_Ctor", sizeof(RandState), NRand_Ctor, {3, 1, 0, true}},
    {"LinRand", "LinRand_Ctor", sizeof(RandState), LinRand_Ctor, {3, 1, 0, true}},
    {"ExpRand", "ExpRand_Ctor", sizeof(RandState), ExpRand_Ctor, {2, 1, 0, true}},
    {"CoinGate", "CoinGate_Ctor", sizeof(TriggerState), CoinGate_Ctor, {2, 1, kIn1, true}},
    {"RandSeed", "RandSeed_Ctor", sizeof(TriggerState), RandSeed_Ctor, {2, 1, kIn0, true}},
    {"RandID", "RandID_Ctor", sizeof(RandIDState), RandID_Ctor, {1, 1, 0, true}},
};
// Adding or dropping a row stops the build here until this count is changed too; the header states
// the same number.
static_assert(std::size(kRows) == 26);

}  // namespace

void NoiseUnits_Load(PluginInterface* table) {
  // Stored before any unit is registered, since CoinGate_Ctor fetches the table through
  // UnitInterface_Get to zero its output.
  UnitInterface_Set(table);
  // The rows are a template argument, so they must stay a compile-time constant.
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
