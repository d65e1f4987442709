// The filter family's registration table.
#include "ugens/filter/filter_units.h"

#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/filter/biquad_units.h"
#include "ugens/filter/dynamics_units.h"
#include "ugens/filter/filter_shared.h"
#include "ugens/filter/fixed_units.h"
#include "ugens/filter/hilbert_ladder_units.h"
#include "ugens/filter/lag_units.h"
#include "ugens/filter/one_pole_units.h"
#include "ugens/filter/resonant_units.h"
#include "ugens/filter/resonator_units.h"

namespace orvane {

namespace {

using namespace filter;

// Registration order. Limiter and Normalizer alone have a destructor; Hilbert
// alone two outputs.
constexpr UnitRow kRows[] = {
    {"Ramp", "Ramp_Ctor", sizeof(RampState), Ramp_Ctor, {2, 1, kBlockIn0}},
    {"Lag", "Lag_Ctor", sizeof(LagState<1>), Lag_Ctor, {2, 1, kBlockIn0}},
    {"Lag2", "Lag2_Ctor", sizeof(LagState<2>), Lag2_Ctor, {2, 1, kBlockIn0}},
    {"Lag3", "Lag3_Ctor", sizeof(LagState<3>), Lag3_Ctor, {2, 1, kBlockIn0}},
    {"LagUD", "LagUD_Ctor", sizeof(LagUDState<1>), LagUD_Ctor, {3, 1, kBlockIn0}},
    {"Lag2UD", "Lag2UD_Ctor", sizeof(LagUDState<2>), Lag2UD_Ctor, {3, 1, kBlockIn0}},
    {"Lag3UD", "Lag3UD_Ctor", sizeof(LagUDState<3>), Lag3UD_Ctor, {3, 1, kBlockIn0}},
    // VarLag reads the first sample of each of its inputs only.
    {"VarLag", "VarLag_Ctor", sizeof(VarLagState), VarLag_Ctor, {3, 1, 0}},
    {"OnePole", "OnePole_Ctor", sizeof(OnePoleState), OnePole_Ctor, {2, 1, kBlockIn0}},
    {"OneZero", "OneZero_Ctor", sizeof(OnePoleState), OneZero_Ctor, {2, 1, kBlockIn0}},
    {"TwoPole", "TwoPole_Ctor", sizeof(RingzState), TwoPole_Ctor, {3, 1, kBlockIn0}},
    {"TwoZero", "TwoZero_Ctor", sizeof(RingzState), TwoZero_Ctor, {3, 1, kBlockIn0}},
    {"Decay", "Decay_Ctor", sizeof(DecayState), Decay_Ctor, {2, 1, kBlockIn0}},
    {"Decay2", "Decay2_Ctor", sizeof(Decay2State), Decay2_Ctor, {3, 1, kBlockIn0}},
    {"Flip", "Flip_Ctor", sizeof(Unit), Flip_Ctor, {1, 1, kBlockIn0}},
    {"Delay1", "Delay1_Ctor", sizeof(Delay1State), Delay1_Ctor, {2, 1, kBlockIn0}},
    {"Delay2", "Delay2_Ctor", sizeof(Delay2State), Delay2_Ctor, {3, 1, kBlockIn0}},
    {"Integrator", "Integrator_Ctor", sizeof(OnePoleState), Integrator_Ctor, {2, 1, kBlockIn0}},
    {"LeakDC", "LeakDC_Ctor", sizeof(LeakDCState), LeakDC_Ctor, {2, 1, kBlockIn0}},
    {"LPZ1", "LPZ1_Ctor", sizeof(Zero1State), LPZ1_Ctor, {1, 1, kBlockIn0}},
    {"HPZ1", "HPZ1_Ctor", sizeof(Zero1State), HPZ1_Ctor, {1, 1, kBlockIn0}},
    {"LPZ2", "LPZ2_Ctor", sizeof(Zero2State), LPZ2_Ctor, {1, 1, kBlockIn0}},
    {"HPZ2", "HPZ2_Ctor", sizeof(Zero2State), HPZ2_Ctor, {1, 1, kBlockIn0}},
    {"BPZ2", "BPZ2_Ctor", sizeof(Zero2State), BPZ2_Ctor, {1, 1, kBlockIn0}},
    {"BRZ2", "BRZ2_Ctor", sizeof(Zero2State), BRZ2_Ctor, {1, 1, kBlockIn0}},
    {"APF", "APF_Ctor", sizeof(APFState), APF_Ctor, {3, 1, kBlockIn0}},
    {"LPF", "LPF_Ctor", sizeof(LPFState), LPF_Ctor, {2, 1, kBlockIn0}},
    {"HPF", "HPF_Ctor", sizeof(LPFState), HPF_Ctor, {2, 1, kBlockIn0}},
    {"BPF", "BPF_Ctor", sizeof(BPFState), BPF_Ctor, {3, 1, kBlockIn0}},
    {"BRF", "BRF_Ctor", sizeof(BPFState), BRF_Ctor, {3, 1, kBlockIn0}},
    {"RLPF", "RLPF_Ctor", sizeof(BPFState), RLPF_Ctor, {3, 1, kBlockIn0}},
    {"RHPF", "RHPF_Ctor", sizeof(BPFState), RHPF_Ctor, {3, 1, kBlockIn0}},
    {"Slew", "Slew_Ctor", sizeof(SlewState), Slew_Ctor, {3, 1, kBlockIn0}},
    {"Slope", "Slope_Ctor", sizeof(Zero1State), Slope_Ctor, {1, 1, kBlockIn0}},
    {"MidEQ", "MidEQ_Ctor", sizeof(MidEQState), MidEQ_Ctor, {4, 1, kBlockIn0}},
    // Median's signal is its input 1.
    {"Median", "Median_Ctor", sizeof(MedianState), Median_Ctor, {2, 1, kBlockIn1}},
    {"Resonz", "Resonz_Ctor", sizeof(ResonzState), Resonz_Ctor, {3, 1, kBlockIn0}},
    {"Ringz", "Ringz_Ctor", sizeof(RingzState), Ringz_Ctor, {3, 1, kBlockIn0}},
    {"Formlet", "Formlet_Ctor", sizeof(FormletState), Formlet_Ctor, {4, 1, kBlockIn0}},
    {"FOS", "FOS_Ctor", sizeof(FOSState), FOS_Ctor, {4, 1, kBlockIn0}},
    {"SOS", "SOS_Ctor", sizeof(SOSState), SOS_Ctor, {6, 1, kBlockIn0}},
    // Compander follows its control signal (input 1) sample by sample.
    {"Compander", "Compander_Ctor", sizeof(CompanderState), Compander_Ctor, {7, 1, kBlockIn0 | kBlockIn1}},
    {"Limiter", "Limiter_Ctor", sizeof(LimiterState), Limiter_Ctor, {3, 1, kBlockIn0}, Limiter_Dtor},
    {"Normalizer", "Normalizer_Ctor", sizeof(LimiterState), Normalizer_Ctor, {3, 1, kBlockIn0}, Limiter_Dtor},
    {"Amplitude", "Amplitude_Ctor", sizeof(AmplitudeState), Amplitude_Ctor, {3, 1, kBlockIn0}},
    {"DetectSilence", "DetectSilence_Ctor", sizeof(DetectSilenceState), DetectSilence_Ctor, {4, 1, kBlockIn0}},
    {"Hilbert", "Hilbert_Ctor", sizeof(HilbertState), Hilbert_Ctor, {1, 2, kBlockIn0}},
    {"FreqShift", "FreqShift_Ctor", sizeof(FreqShiftState), FreqShift_Ctor, {3, 1, kBlockIn0}},
    {"MoogFF", "MoogFF_Ctor", sizeof(MoogFFState), MoogFF_Ctor, {4, 1, kBlockIn0}},
    // The biquads' audio form reads its parameters per group only when they
    // are all audio rate; it checks that itself.
    {"BLowPass", "BLowPass_Ctor", sizeof(BiquadState<2>), BLowPass_Ctor, {3, 1, kBlockIn0}},
    {"BHiPass", "BHiPass_Ctor", sizeof(BiquadState<2>), BHiPass_Ctor, {3, 1, kBlockIn0}},
    {"BBandPass", "BBandPass_Ctor", sizeof(BiquadState<2>), BBandPass_Ctor, {3, 1, kBlockIn0}},
    {"BBandStop", "BBandStop_Ctor", sizeof(BiquadState<2>), BBandStop_Ctor, {3, 1, kBlockIn0}},
    {"BPeakEQ", "BPeakEQ_Ctor", sizeof(BiquadState<3>), BPeakEQ_Ctor, {4, 1, kBlockIn0}},
    {"BAllPass", "BAllPass_Ctor", sizeof(BiquadState<2>), BAllPass_Ctor, {3, 1, kBlockIn0}},
    {"BLowShelf", "BLowShelf_Ctor", sizeof(BiquadState<3>), BLowShelf_Ctor, {4, 1, kBlockIn0}},
    {"BHiShelf", "BHiShelf_Ctor", sizeof(BiquadState<3>), BHiShelf_Ctor, {4, 1, kBlockIn0}},
};

}  // namespace

// Runs before any unit of the family can be built by name: the rows above are only constant data
// until this call hands them over. The two steps pass the same table on, first to the place where
// running units look it up, then to the registration. Nothing is returned, so a caller learns
// nothing here about a row that was not accepted. A new unit needs a row in kRows and the header
// that declares its state and constructor; this body stays as it is.
void FilterUnits_Load(PluginInterface* table) {
  // Done first, so that the table is in place before a constructor can run. FreqShift depends on
  // it: its constructor takes sineTableSize through UnitInterface_Get() to derive the phase mask
  // and both phase scales, and its calculation fetches sineWavetable again in every block. What
  // UnitInterface_Get() returns must therefore stay valid as long as such a unit runs, not just
  // during loading. For a table size of 8192 the mask becomes 8 × 8191 = 65528, the byte offset of
  // the last pair of floats.
  UnitInterface_Set(table);
  // The rows are a template argument, which works because kRows is a constexpr array at namespace
  // scope; its length is not repeated here. Each row must agree with its constructor: the size is
  // that of the state the constructor casts to (Slope uses Zero1State, Flip keeps nothing beyond
  // Unit), and the input count covers the highest index read (Delay2 reads inputs 0, 1 and 2,
  // hence 3). The mask has bit i for input i, so Compander's is 1 | 2 = 3. FreqShift lists only
  // input 0, since its constructor checks the rates of inputs 1 and 2 itself.
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
