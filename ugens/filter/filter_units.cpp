// The filter family's registration table.
#include "ugens/filter/filter_units.h"

#include <array>
#include <cstddef>
#include <utility>

#include "server/plugin_interface.h"
#include "ugens/filter/biquad_units.h"
#include "ugens/filter/filter_shared.h"
#include "ugens/filter/lag_units.h"
#include "ugens/filter/resonant_units.h"
#include "ugens/filter/resonator_units.h"

namespace orvane {

namespace {

using namespace filter;

struct Row {
  const char* name;
  const char* ctorName;
  size_t size;
  UnitCtorFunc ctor;
  uint32_t minInputs;    // every unit has one output
  uint32_t blockInputs;  // read sample by sample at audio rate (bit per input)
};

// Registration order (later families may replace units by name, so the order
// is part of what a definition plays). The family's other units take the
// places named in parentheses.
constexpr Row kRows[] = {
    {"Ramp", "Ramp_Ctor", sizeof(RampState), Ramp_Ctor, 2, kBlockIn0},
    {"Lag", "Lag_Ctor", sizeof(LagState<1>), Lag_Ctor, 2, kBlockIn0},
    {"Lag2", "Lag2_Ctor", sizeof(LagState<2>), Lag2_Ctor, 2, kBlockIn0},
    {"Lag3", "Lag3_Ctor", sizeof(LagState<3>), Lag3_Ctor, 2, kBlockIn0},
    {"LagUD", "LagUD_Ctor", sizeof(LagUDState<1>), LagUD_Ctor, 3, kBlockIn0},
    {"Lag2UD", "Lag2UD_Ctor", sizeof(LagUDState<2>), Lag2UD_Ctor, 3, kBlockIn0},
    {"Lag3UD", "Lag3UD_Ctor", sizeof(LagUDState<3>), Lag3UD_Ctor, 3, kBlockIn0},
    // VarLag reads the first sample of each of its inputs only.
    {"VarLag", "VarLag_Ctor", sizeof(VarLagState), VarLag_Ctor, 3, 0},
    // (OnePole, OneZero)
    {"TwoPole", "TwoPole_Ctor", sizeof(RingzState), TwoPole_Ctor, 3, kBlockIn0},
    {"TwoZero", "TwoZero_Ctor", sizeof(RingzState), TwoZero_Ctor, 3, kBlockIn0},
    // (Decay, Decay2, Flip, Delay1, Delay2, Integrator, LeakDC, LPZ1, HPZ1, LPZ2, HPZ2, BPZ2, BRZ2)
    {"APF", "APF_Ctor", sizeof(APFState), APF_Ctor, 3, kBlockIn0},
    {"LPF", "LPF_Ctor", sizeof(LPFState), LPF_Ctor, 2, kBlockIn0},
    {"HPF", "HPF_Ctor", sizeof(LPFState), HPF_Ctor, 2, kBlockIn0},
    {"BPF", "BPF_Ctor", sizeof(BPFState), BPF_Ctor, 3, kBlockIn0},
    {"BRF", "BRF_Ctor", sizeof(BPFState), BRF_Ctor, 3, kBlockIn0},
    {"RLPF", "RLPF_Ctor", sizeof(BPFState), RLPF_Ctor, 3, kBlockIn0},
    {"RHPF", "RHPF_Ctor", sizeof(BPFState), RHPF_Ctor, 3, kBlockIn0},
    // (Slew, Slope)
    {"MidEQ", "MidEQ_Ctor", sizeof(MidEQState), MidEQ_Ctor, 4, kBlockIn0},
    // (Median)
    {"Resonz", "Resonz_Ctor", sizeof(ResonzState), Resonz_Ctor, 3, kBlockIn0},
    {"Ringz", "Ringz_Ctor", sizeof(RingzState), Ringz_Ctor, 3, kBlockIn0},
    {"Formlet", "Formlet_Ctor", sizeof(FormletState), Formlet_Ctor, 4, kBlockIn0},
    // (FOS, SOS, Compander, Limiter, Normalizer, Amplitude, DetectSilence, Hilbert, FreqShift, MoogFF)
    // The biquads' audio form reads its parameters per group only when they
    // are all audio rate; it checks that itself.
    {"BLowPass", "BLowPass_Ctor", sizeof(BiquadState<2>), BLowPass_Ctor, 3, kBlockIn0},
    {"BHiPass", "BHiPass_Ctor", sizeof(BiquadState<2>), BHiPass_Ctor, 3, kBlockIn0},
    {"BBandPass", "BBandPass_Ctor", sizeof(BiquadState<2>), BBandPass_Ctor, 3, kBlockIn0},
    {"BBandStop", "BBandStop_Ctor", sizeof(BiquadState<2>), BBandStop_Ctor, 3, kBlockIn0},
    {"BPeakEQ", "BPeakEQ_Ctor", sizeof(BiquadState<3>), BPeakEQ_Ctor, 4, kBlockIn0},
    {"BAllPass", "BAllPass_Ctor", sizeof(BiquadState<2>), BAllPass_Ctor, 3, kBlockIn0},
    {"BLowShelf", "BLowShelf_Ctor", sizeof(BiquadState<3>), BLowShelf_Ctor, 4, kBlockIn0},
    {"BHiShelf", "BHiShelf_Ctor", sizeof(BiquadState<3>), BHiShelf_Ctor, 4, kBlockIn0},
};
constexpr size_t kNumRows = std::size(kRows);

// What is registered for row I: the family's admission check, then the
// unit's own constructor.
template <size_t I>
void Admitted_Ctor(Unit* unit) {
  const Row& row = kRows[I];
  if (Filter_Admit(unit, row.ctorName, row.minInputs, row.blockInputs)) row.ctor(unit);
}

template <size_t... I>
constexpr std::array<UnitCtorFunc, sizeof...(I)> AdmittedCtors(std::index_sequence<I...>) {
  return {Admitted_Ctor<I>...};
}

constexpr std::array<UnitCtorFunc, kNumRows> kCtors = AdmittedCtors(std::make_index_sequence<kNumRows>{});

}  // namespace

void FilterUnits_Load(PluginInterface* table) {
  filter::ft = table;
  for (size_t i = 0; i < kNumRows; ++i) {
    const Row& row = kRows[i];
    table->registerUnit(row.name, row.size, kCtors[i], nullptr, 0);
    if (table->setUnitMinIO) table->setUnitMinIO(row.name, static_cast<int32_t>(row.minInputs), 1);
  }
}

}  // namespace orvane
