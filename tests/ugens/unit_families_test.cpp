// The unit families as the World loads them: every family in its fixed place,
// every unit name registered by the family that should, and every name
// resolving in the running World's registry to the unit of the first family
// that registered it (the registry keeps the first registration of a name,
// so the load order decides which unit a definition plays).
//
// The table of names is generated at run time (RecordFamilies). It is
// checked against the list kept here, so a unit that disappears, appears
// unlisted or moves to another family, and a family that moves, fails this
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/world_fixture.h"
#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/common/unit_interface.h"
#include "ugens/unit_families.h"
#include "ugens/unit_registrations.h"

namespace orvane {
namespace {

struct FamilyUnits {
  const char* family;
  std::vector<std::string> units;  // sorted
};

// clang-format off
const std::vector<FamilyUnits> kExpected = {
    {"IoUnits",
     {"AudioControl", "Control", "In", "InFeedback", "InTrig", "LagControl", "LagIn", "LocalIn", "LocalOut",
      "OffsetOut", "Out", "ReplaceOut", "SharedIn", "SharedOut", "TrigControl", "XOut"}},
    {"OscUnits",
     {"Blip", "COsc", "DegreeToKey", "DetectIndex", "FSinOsc", "FoldIndex", "Formant", "Index",
      "IndexInBetween", "IndexL", "Klang", "Klank", "Osc", "OscN", "PSinGrain", "Pulse", "Saw", "Select",
      "Shaper", "SinOsc", "SinOscFB", "TWindex", "VOsc", "VOsc3", "WrapIndex"}},
    {"DelayUnits",
     {"AllpassC", "AllpassL", "AllpassN", "AudioOut2", "BlockSize", "BufAllpassC", "BufAllpassL",
      "BufAllpassN", "BufChannels", "BufCombC", "BufCombL", "BufCombN", "BufDelayC", "BufDelayL", "BufDelayN",
      "BufDur", "BufFrames", "BufRateScale", "BufRd", "BufSampleRate", "BufSamples", "BufWr", "ClearBuf",
      "CombC", "CombL", "CombN", "ControlDur", "ControlRate", "DelTapRd", "DelTapWr", "DelayC", "DelayL",
      "DelayN", "LocalBuf", "MaxLocalBufs", "NodeID", "NumAudioBuses", "NumBuffers",
      "NumControlBuses", "NumInputBuses", "NumOutputBuses", "NumRunningSynths", "Pitch", "PitchShift",
      "PlayBuf", "Pluck", "RadiansPerSample", "RecordBuf", "SampleDur", "SampleRate", "ScopeOut", "ScopeOut2",
      "SetBuf", "SubsampleOffset"}},
    {"BinaryOpUnits",
     {"BinaryOpUGen"}},
    {"FilterUnits",
     {"APF", "Amplitude", "BAllPass", "BBandPass", "BBandStop", "BHiPass", "BHiShelf", "BLowPass", "BLowShelf",
      "BPF", "BPZ2", "BPeakEQ", "BRF", "BRZ2", "Compander", "Decay", "Decay2", "Delay1", "Delay2",
      "DetectSilence", "FOS", "Flip", "Formlet", "FreqShift", "HPF", "HPZ1", "HPZ2", "Hilbert", "Integrator",
      "LPF", "LPZ1", "LPZ2", "Lag", "Lag2", "Lag2UD", "Lag3", "Lag3UD", "LagUD", "LeakDC", "Limiter", "Median",
      "MidEQ", "MoogFF", "Normalizer", "OnePole", "OneZero", "RHPF", "RLPF", "Ramp", "Resonz", "Ringz", "SOS",
      "Slew", "Slope", "TwoPole", "TwoZero", "VarLag"}},
    {"GendyUnits",
     {"Gendy1", "Gendy2", "Gendy3"}},
    {"LfUnits",
     {"A2K", "AmpComp", "AmpCompA", "Clip", "DC", "EnvGen", "Fold", "IEnvGen", "Impulse", "InRange", "InRect",
      "K2A", "LFCub", "LFGauss", "LFPar", "LFPulse", "LFSaw", "LFTri", "LinExp", "Line", "Linen", "ModDif",
      "SyncSaw", "T2A", "T2K", "Unwrap", "VarSaw", "Vibrato", "Wrap", "XLine"}},
    {"NoiseUnits",
     {"BrownNoise", "ClipNoise", "CoinGate", "Crackle", "Dust", "Dust2", "ExpRand", "GrayNoise", "Hasher",
      "IRand", "LFClipNoise", "LFNoise0", "LFNoise1", "LFNoise2", "LinRand", "Logistic", "MantissaMask",
      "NRand", "PinkNoise", "Rand", "RandID", "RandSeed", "TExpRand", "TIRand", "TRand", "WhiteNoise"}},
    {"MulAddUnits",
     {"MulAdd", "Sum3", "Sum4"}},
    {"GrainUnits",
     {"GrainBuf", "GrainFM", "GrainIn", "GrainSin", "GrainTap", "TGrains", "Warp1"}},
    {"PanUnits",
     {"Balance2", "BiPanB2", "DecodeB2", "LinPan2", "LinXFade2", "Pan2", "Pan4", "PanAz", "PanB", "PanB2",
      "Rotate2", "XFade2"}},
    {"ReverbUnits",
     {"FreeVerb", "FreeVerb2", "GVerb"}},
    {"TriggerUnits",
     {"Done", "Free", "FreeSelf", "FreeSelfWhenDone", "Gate", "LastValue", "Latch", "LeastChange",
      "MostChange", "Pause", "PauseSelf", "PauseSelfWhenDone", "Peak", "PeakFollower", "Phasor", "Poll",
      "PulseCount", "PulseDivider", "RunningMax", "RunningMin", "Schmidt", "SendPeakRMS", "SendReply",
      "SendTrig", "SetResetFF", "Stepper", "Sweep", "TDelay", "Timer", "ToggleFF", "Trig", "Trig1",
      "ZeroCrossing"}},
    {"UnaryOpUnits",
     {"UnaryOpUGen"}},
    {"PhysicalModelUnits",
     {"Ball", "Spring", "TBall"}},
    {"TestUnits",
     {"CheckBadValues", "Sanitize"}},
    {"DemandUnits",
     {"Dbrown", "Dbufrd", "Dbufwr", "Dconst", "Ddup", "Demand", "DemandEnvGen", "Dgeom", "Dibrown", "Diwhite",
      "Dpoll", "Drand", "Dreset", "Dseq", "Dser", "Dseries", "Dshuf", "Dstutter", "Dswitch", "Dswitch1",
      "Duty", "Dwhite", "Dwrand", "Dxrand", "TDuty"}},
    {"LfdNoiseUnits",
     {"LFDClipNoise", "LFDNoise0", "LFDNoise1", "LFDNoise3"}},
    {"FftUnits",
     {"FFT", "FFTTrigger", "IFFT", "PV_Add", "PV_BinScramble", "PV_BinShift", "PV_BinWipe", "PV_BrickWall",
      "PV_Conj", "PV_Copy", "PV_CopyPhase", "PV_Diffuser", "PV_Div", "PV_LocalMax", "PV_MagAbove",
      "PV_MagBelow", "PV_MagClip", "PV_MagDiv", "PV_MagFreeze", "PV_MagMul", "PV_MagNoise", "PV_MagShift",
      "PV_MagSmear", "PV_MagSquared", "PV_Max", "PV_Min", "PV_Mul", "PV_PhaseShift", "PV_PhaseShift270",
      "PV_PhaseShift90", "PV_RandComb", "PV_RandWipe", "PV_RectComb", "PV_RectComb2", "PartConv"}},
    {"DistortionUnits",
     {"CrossoverDistortion", "Decimator", "Disintegrator", "SineShaper", "SmoothDecimator"}},
    {"MdaPianoUnits",
     {"MdaPiano"}},
    {"CommandDemoUnits",
     {"UnitCmdDemo"}},
    {"LinkUnits",
     {"LinkJump", "LinkPhase", "LinkTempo"}},
    {"SPLimiterUnits",
     {"SPLimiter", "SPLimiter2"}},
};
// clang-format on

using test::RecordFamilies;
using test::Registration;

// The generated table written as the list above, for a failure message.
std::string AsList(const std::vector<std::vector<Registration>>& table) {
  std::ostringstream out;
  for (size_t i = 0; i < table.size(); ++i) {
    std::set<std::string> names;
    for (const Registration& r : table[i]) names.insert(r.name);
    out << "{\"" << UnitFamilies()[i].name << "\", {";
    const char* sep = "";
    for (const std::string& n : names) {
      out << sep << '"' << n << '"';
      sep = ", ";
    }
    out << "}},\n";
  }
  return out.str();
}

TEST(UnitFamilies, LoadInTheFixedOrderAndRegisterEveryListedName) {
  test::WorldHarness harness;  // brings the World up, which loads the families
  ASSERT_NE(harness.world(), nullptr) << harness.error();

  const std::vector<std::vector<Registration>> table = RecordFamilies();
  const std::string generated = AsList(table);

  // The families, in order.
  ASSERT_EQ(UnitFamilies().size(), kExpected.size()) << generated;
  for (size_t i = 0; i < kExpected.size(); ++i)
    ASSERT_STREQ(UnitFamilies()[i].name, kExpected[i].family) << "family " << i << "\n" << generated;

  // Each family's names, exactly.
  for (size_t i = 0; i < kExpected.size(); ++i) {
    std::set<std::string> names;
    for (const Registration& r : table[i]) names.insert(r.name);
    const std::set<std::string> expected(kExpected[i].units.begin(), kExpected[i].units.end());
    EXPECT_EQ(names, expected) << kExpected[i].family << "\n" << generated;
  }

  // Every name resolves in the World's registry, to the unit of the first
  // family (in load order) that registers it.
  std::map<std::string, UnitCtorFunc> first;
  for (const std::vector<Registration>& family : table)
    for (const Registration& r : family) first.emplace(r.name, r.ctor);
  ASSERT_GT(first.size(), 0u);
  for (const auto& [name, ctor] : first) {
    const UnitType* type = UnitType_Find(name.c_str());
    ASSERT_NE(type, nullptr) << name << " does not resolve";
    EXPECT_EQ(type->mCtor, ctor) << name << " resolves to another family's unit";
  }

  // The recording left the families on the real table: units run through it
  // in every later test of this process.
  EXPECT_EQ(UnitInterface_Get(), PluginInterface_Get());
}

}  // namespace
}  // namespace orvane
