// Synths wired at random from the registered unit families' units, created,
// changed and rendered: no input may crash the server or read outside memory.
//
// The input is read as a recipe (bytes run out as zeros):
//   1 byte   timing: bits 0-1 own block size (none, 16, 8, 48), bits 2-3
//            resample factor (1, 2, 4, 0.5)
//   1 byte   number of controls (0-4); their defaults follow, one byte each
//   1 byte   number of units (1-12); then per unit: class, rate (0-3),
//            inputs (0-9), outputs (0-6), special index (-2..13; -1..50
//            for "BinaryOpUGen", -1..55 for "UnaryOpUGen"), one byte
//            per input (high bit: a constant from a table of awkward values,
//            else an earlier unit's output, the next byte picking which),
//            one byte of output rates
//   1 byte   sample offset of the synth (0-63)
//   then     up to 16 operations of 2 bytes: render a block, set a control,
//            map a control to a control or audio bus, write a control bus,
//            give the World shared controls or take them away
// The definition goes through the real reader, the synth through "s_new".
// Every input has a World of its own on a reset engine heap, so that a
// finding happens again when its input alone is run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "engine/services/ring.h"
#include "fuzz_world.h"
#include "server/graph_def.h"
#include "server/group.h"
#include "server/perform_osc.h"
#include "server/reply_route.h"
#include "server/world.h"
#include "ugens/mda_piano/mda_piano_table.h"
#include "ugens/unit_families.h"

using namespace orvane;

namespace {

// The World: one engine heap area; buffer 0 and the synth fit in it.
constexpr size_t kHeapBytes = size_t{1} << 20;

World* gWorld = nullptr;
float gShared[8];

const char* const kUnits[] = {
    // input/output family
    "OffsetOut", "LocalIn", "XOut", "LagControl", "AudioControl", "Control", "TrigControl", "ReplaceOut", "Out",
    "LocalOut", "In", "LagIn", "InFeedback", "InTrig", "SharedOut", "SharedIn",
    // information units
    "ControlRate", "SampleRate", "SampleDur", "ControlDur", "SubsampleOffset", "RadiansPerSample", "BlockSize",
    "NumInputBuses", "NumOutputBuses", "NumAudioBuses", "NumControlBuses", "NumBuffers", "NumRunningSynths", "NodeID",
    "BufSampleRate", "BufRateScale", "BufSamples", "BufFrames", "BufChannels", "BufDur",
    // oscillators
    "SinOsc", "SinOscFB", "Osc", "OscN", "COsc", "Formant", "FSinOsc", "PSinGrain", "Blip", "Saw", "Pulse", "Klang",
    "Klank", "VOsc", "VOsc3",
    // table lookup and selection
    "DegreeToKey", "Select", "TWindex", "Index", "IndexL", "FoldIndex", "WrapIndex", "IndexInBetween", "DetectIndex",
    "Shaper",
    // binary operators
    "BinaryOpUGen",
    // filters
    "Ramp", "Lag", "Lag2", "Lag3", "LagUD", "Lag2UD", "Lag3UD", "VarLag", "TwoPole", "TwoZero", "APF", "LPF", "HPF",
    "BPF", "BRF", "RLPF", "RHPF", "MidEQ", "Resonz", "Ringz", "Formlet", "BLowPass", "BHiPass", "BBandPass",
    "BBandStop", "BPeakEQ", "BAllPass", "BLowShelf", "BHiShelf", "OnePole", "OneZero", "Decay", "Decay2", "Flip",
    "Delay1", "Delay2", "Integrator", "LeakDC", "LPZ1", "HPZ1", "LPZ2", "HPZ2", "BPZ2", "BRZ2", "Slew", "Slope",
    "Median", "FOS", "SOS", "Compander", "Limiter", "Normalizer", "Amplitude", "DetectSilence", "Hilbert", "FreqShift",
    "MoogFF",
    // noise and random units
    "WhiteNoise", "GrayNoise", "ClipNoise", "PinkNoise", "BrownNoise", "Dust", "Dust2", "Crackle", "Logistic", "Hasher",
    "MantissaMask", "LFClipNoise", "LFNoise0", "LFNoise1", "LFNoise2", "Rand", "IRand", "TRand", "TExpRand", "TIRand",
    "NRand", "LinRand", "ExpRand", "CoinGate", "RandSeed", "RandID",
    // delay lines, buffer delay lines, plucked string, delay taps
    "DelayN", "DelayL", "DelayC", "CombN", "CombL", "CombC", "AllpassN", "AllpassL", "AllpassC", "BufDelayN",
    "BufDelayL", "BufDelayC", "BufCombN", "BufCombL", "BufCombC", "BufAllpassN", "BufAllpassL", "BufAllpassC", "Pluck",
    "DelTapWr", "DelTapRd",
    // lines, converters and envelopes
    "K2A", "A2K", "T2K", "T2A", "DC", "Line", "XLine", "EnvGen", "Linen", "IEnvGen",
    // low-frequency oscillators, range and conversion units
    "Vibrato", "LFPulse", "LFSaw", "LFPar", "LFCub", "LFTri", "LFGauss", "Impulse", "VarSaw", "SyncSaw", "Wrap", "Fold",
    "Clip", "Unwrap", "ModDif", "AmpComp", "AmpCompA", "InRange", "InRect", "LinExp",
    // dynamic stochastic oscillators, unary operators, dynamic noise
    "Gendy1", "Gendy2", "Gendy3", "UnaryOpUGen", "LFDNoise0", "LFDNoise1", "LFDNoise3", "LFDClipNoise",
    // multiply-add and sums
    "MulAdd", "Sum3", "Sum4",

    // buffer players and recorders, pitch tracker, granular delays, scope and
    // capture units, local buffers
    "PlayBuf", "RecordBuf", "BufRd", "BufWr", "Pitch", "PitchShift", "GrainTap", "TGrains", "ScopeOut", "ScopeOut2",
    "AudioOut2", "LocalBuf", "MaxLocalBufs", "SetBuf", "ClearBuf",
    // panners and ambisonics
    "Pan2", "Pan4", "LinPan2", "Balance2", "Rotate2", "XFade2", "LinXFade2", "PanB", "PanB2", "BiPanB2", "PanAz",
    "DecodeB2",
    // triggers, replies, node control, peaks
    "Trig1", "Trig", "SendTrig", "SendReply", "Poll", "ToggleFF", "SetResetFF", "Latch", "Gate", "Schmidt",
    "PulseDivider", "PulseCount", "Stepper", "TDelay", "ZeroCrossing", "Timer", "Sweep", "Phasor", "Peak", "RunningMin",
    "RunningMax", "PeakFollower", "MostChange", "LeastChange", "LastValue", "Done", "Pause", "FreeSelf", "PauseSelf",
    "Free", "FreeSelfWhenDone", "PauseSelfWhenDone", "SendPeakRMS",
    // reverbs, Link units, piano (over the table below), look-ahead limiters
    "FreeVerb", "FreeVerb2", "GVerb", "LinkTempo", "LinkPhase", "LinkJump", "MdaPiano", "SPLimiter", "SPLimiter2",
    // spectral units and partitioned convolution
    "FFT", "IFFT", "FFTTrigger", "PV_MagAbove", "PV_MagBelow", "PV_MagClip", "PV_MagMul", "PV_MagDiv", "PV_MagSquared",
    "PV_MagNoise", "PV_Copy", "PV_CopyPhase", "PV_PhaseShift", "PV_PhaseShift90", "PV_PhaseShift270", "PV_Min",
    "PV_Max", "PV_Mul", "PV_Div", "PV_Add", "PV_RectComb", "PV_RectComb2", "PV_BrickWall", "PV_BinWipe", "PV_LocalMax",
    "PV_Conj", "PV_BinScramble", "PV_MagSmear", "PV_MagShift", "PV_BinShift", "PV_RandWipe", "PV_Diffuser",
    "PV_RandComb", "PV_MagFreeze", "PartConv",
    // demand-rate units and their drivers
    "Demand", "Duty", "DemandEnvGen", "TDuty", "Dseries", "Dgeom", "Dwhite", "Dbrown", "Diwhite", "Dibrown", "Dseq",
    "Dser", "Dbufrd", "Dbufwr", "Drand", "Dwrand", "Dxrand", "Dshuf", "Dswitch1", "Dswitch", "Dstutter", "Ddup",
    "Dconst", "Dreset", "Dpoll",
    // distortion and the command demonstration unit
    "CrossoverDistortion", "SmoothDecimator", "Decimator", "SineShaper", "Disintegrator", "UnitCmdDemo",
    // grains, physical models, bad-value tests
    "GrainIn", "GrainSin", "GrainFM", "GrainBuf", "Warp1", "Spring", "Ball", "TBall", "CheckBadValues", "Sanitize"};
constexpr size_t kNumUnits = sizeof kUnits / sizeof kUnits[0];
static_assert(kNumUnits <= 65536, "a unit is picked by two bytes");

const float kConstants[16] = {0.f,
                              1.f,
                              -1.f,
                              0.5f,
                              2.f,
                              31.f,
                              32.f,
                              64.f,
                              1e9f,
                              -1e9f,
                              440.f,
                              1e-20f,
                              3.f,
                              16.f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity()};

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t next() { return p < end ? *p++ : 0; }
};

// Big-endian "HXgf" version 3 writer, enough for one definition.
struct Writer {
  std::vector<uint8_t> bytes;
  void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
  void i16(int32_t v) {
    u8(static_cast<uint32_t>(v) >> 8);
    u8(static_cast<uint32_t>(v));
  }
  void i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) u8(u >> s);
  }
  void f32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    i32(static_cast<int32_t>(u));
  }
  void pstring(const char* s) {
    const size_t n = std::strlen(s);
    u8(static_cast<uint32_t>(n));
    bytes.insert(bytes.end(), s, s + n);
  }
};

struct UnitSpec {
  const char* name;
  int32_t rate, special;
  std::vector<std::pair<int32_t, int32_t>> inputs;  // (unit or -1, output or constant)
  std::vector<int32_t> outputRates;
};

std::vector<uint8_t> BuildDef(Reader& r) {
  const uint8_t timing = r.next();
  static const int32_t kBlock[4] = {0, 16, 8, 48};
  static const float kResample[4] = {1.f, 2.f, 4.f, 0.5f};
  const uint32_t numControls = r.next() % 5;
  std::vector<float> defaults;
  for (uint32_t i = 0; i < numControls; ++i) defaults.push_back(kConstants[r.next() % 16]);
  const uint32_t numUnits = 1 + r.next() % 12;
  std::vector<UnitSpec> units;
  for (uint32_t k = 0; k < numUnits; ++k) {
    UnitSpec u;
    // Two bytes: the list has grown past what one byte can pick.
    const uint32_t pick = (uint32_t{r.next()} << 8) | r.next();
    u.name = kUnits[pick % kNumUnits];
    u.rate = r.next() % 4;
    const uint32_t nIn = r.next() % 10, nOut = r.next() % 7;
    // The operator units' special index is the operator: every code, and
    // the ones without an operator on either side.
    if (std::strcmp(u.name, "BinaryOpUGen") == 0)
      u.special = static_cast<int32_t>(r.next() % 52) - 1;
    else if (std::strcmp(u.name, "UnaryOpUGen") == 0)
      u.special = static_cast<int32_t>(r.next() % 57) - 1;
    else
      u.special = static_cast<int32_t>(r.next() % 16) - 2;
    for (uint32_t i = 0; i < nIn; ++i) {
      const uint8_t b = r.next();
      if ((b & 0x80) || k == 0) {
        u.inputs.push_back({-1, b & 15});
      } else {
        const int32_t from = b % static_cast<int32_t>(k);
        const int32_t outs = static_cast<int32_t>(units[static_cast<size_t>(from)].outputRates.size());
        if (outs == 0)
          u.inputs.push_back({-1, b & 15});
        else
          u.inputs.push_back({from, r.next() % outs});
      }
    }
    const uint8_t rates = r.next();
    for (uint32_t j = 0; j < nOut; ++j) u.outputRates.push_back((rates >> j) & 1 ? (rates >> 6) % 4 : u.rate);
    units.push_back(u);
  }

  Writer w;
  w.bytes = {'H', 'X', 'g', 'f'};
  w.i32(3);
  w.i16(1);
  Writer body;
  body.pstring("fz");
  body.i32(16);
  for (float c : kConstants) body.f32(c);
  body.i32(static_cast<int32_t>(numControls));
  for (float d : defaults) body.f32(d);
  body.i32(numControls > 0 ? 1 : 0);
  if (numControls > 0) {
    body.pstring("c");
    body.i32(0);
  }
  body.i32(static_cast<int32_t>(units.size()));
  for (const UnitSpec& u : units) {
    body.pstring(u.name);
    body.u8(static_cast<uint32_t>(u.rate));
    body.i32(static_cast<int32_t>(u.inputs.size()));
    body.i32(static_cast<int32_t>(u.outputRates.size()));
    body.i16(u.special);
    for (const auto& in : u.inputs) {
      body.i32(in.first);
      body.i32(in.second);
    }
    for (int32_t rate : u.outputRates) body.u8(static_cast<uint32_t>(rate));
  }
  body.i16(0);  // no variants
  body.i32(kBlock[timing & 3]);
  body.i32(0);
  body.f32(kResample[(timing >> 2) & 3]);
  body.i32(0);
  w.i32(static_cast<int32_t>(body.bytes.size() + 4));
  w.bytes.insert(w.bytes.end(), body.bytes.begin(), body.bytes.end());
  return w.bytes;
}

void DropReply(const ReplyRoute*, const char*, int32_t) {}

int32_t Perform(const osc::OutboundPacketStream& p) {
  const ReplyRoute route = ReplyRoute_ForClient(DropReply, 1);
  std::vector<char> bytes(p.Data(), p.Data() + p.Size());
  return PerformOSCMessage(gWorld, static_cast<int32_t>(bytes.size()), bytes.data(), &route);
}

void RenderBlock() {
  World_BeginBlock(gWorld);
  World_RunBlock(gWorld, 0);
  World_DrainFifos(gWorld);
  fuzz::DrainOutRing(false);
}

WorldConfig gConfig;
float gSine[1024];

void Init() {
  gConfig.unitFamilies = UnitFamilies();
  gConfig.numBuffers = 4;
  gConfig.maxClients = 2;
  gConfig.maxNodes = 64;
  gConfig.maxGraphDefs = 16;
  gConfig.maxWireBuffers = 24;
  gConfig.numAudioBuses = 32;
  gConfig.numInputs = 2;
  gConfig.numOutputs = 2;
  gConfig.numControlBuses = 64;
  gConfig.blockSize = 64;
  // Small enough for the sanitizer's allocator to reuse its memory from one
  // input to the next instead of mapping it anew; large enough for
  // "FreeVerb2", whose lines (about 100 KB) live in the unit itself.
  gConfig.realTimeMemoryKB = 256;
  gConfig.numRGens = 2;
  for (int32_t i = 0; i < 1024; ++i) gSine[i] = std::sin(i * 0.01f);
  // The piano's table at the least size it takes, full of large samples.
  static std::vector<int16_t> pianoTable(kMdaPianoMinTableSamples);
  for (size_t i = 0; i < pianoTable.size(); ++i) pianoTable[i] = static_cast<int16_t>(i * 7919u);
  MdaPiano_SetSampleTable(pianoTable.data(), pianoTable.size());
  fuzz::InitEngineThread();
}

void BeginInput() {
  fuzz::FreshHeap(kHeapBytes);
  gWorld = fuzz::BringUpWorld(gConfig, "fuzz_render_units");
  // A buffer with data for the units that read one; then one of a single
  // frame, one of two channels, and buffer 3 without data.
  SoundBuffer_AllocData(&gWorld->mBuffers[0], 1, 1024, 48000.0);
  std::memcpy(gWorld->mBuffers[0].mData, gSine, sizeof gSine);
  SoundBuffer_AllocData(&gWorld->mBuffers[1], 1, 1, 48000.0);
  SoundBuffer_AllocData(&gWorld->mBuffers[2], 2, 32, 48000.0);
  std::memcpy(gWorld->mBuffers[2].mData, gSine, 64 * sizeof(float));
  for (int32_t i = 0; i < 3; ++i) gWorld->mBufferMirror[i] = gWorld->mBuffers[i];
}

void EndInput() {
  World_Cleanup(gWorld, false);
  gWorld = nullptr;
  fuzz::DrainOutRing(false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
  Reader r{input, input + length};
  const std::vector<uint8_t> image = BuildDef(r);
  BeginInput();
  std::string error;
  GraphDef* list = GraphDef_Recv(gWorld, image.data(), image.size(), nullptr, &error);
  if (!list) {
    EndInput();
    return 0;
  }
  GraphDef_InstallList(gWorld, list);

  static char buffer[512];
  gWorld->mSampleOffset = r.next() % 64;
  {
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/s_new") << "fz" << 1000 << 0 << 0 << osc::EndMessage;
    Perform(p);
  }
  gWorld->mSampleOffset = 0;

  for (int op = 0; op < 16 && r.p < r.end; ++op) {
    const uint8_t kind = r.next();
    const uint8_t arg = r.next();
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    switch (kind % 6) {
      case 0: RenderBlock(); break;
      case 1:
        p << osc::BeginMessage("/n_set") << 1000 << static_cast<int32_t>(arg % 6) << kConstants[arg >> 4]
          << osc::EndMessage;
        Perform(p);
        break;
      case 2:
        p << osc::BeginMessage("/n_map") << 1000 << static_cast<int32_t>(arg % 6) << static_cast<int32_t>(arg >> 3) - 2
          << osc::EndMessage;
        Perform(p);
        break;
      case 3:
        p << osc::BeginMessage("/n_mapa") << 1000 << static_cast<int32_t>(arg % 6) << static_cast<int32_t>(arg >> 3) - 2
          << osc::EndMessage;
        Perform(p);
        break;
      case 4:
        p << osc::BeginMessage("/c_set") << static_cast<int32_t>(arg % 64) << kConstants[arg % 16] << osc::EndMessage;
        Perform(p);
        break;
      default:
        gWorld->mSharedControlValues = (arg & 1) ? gShared : nullptr;
        gWorld->mNumSharedControlValues = (arg & 1) ? 8 : 0;
        break;
    }
  }
  RenderBlock();
  RenderBlock();
  EndInput();
  return 0;
}
