// Information units: constants of the server, the synth and buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "server/world.h"
#include "test-tools/render_harness.h"
#include "ugens/test_units.h"

namespace orvane::test {
namespace {

// Checks the units that report constants by rendering small synths whose outputs Out writes to
// buses, then reading those buses back. The order of this list matters: a unit's position is both
// the control bus it is written to and its index in each case's expected values, so an entry added
// or moved here needs the same change in every TimingCase. The later tests build their own
// definitions and look at when a value is taken, once at creation or again while running. Buses
// are filled during rendering, so a RenderBlock comes before the checks.
const std::vector<std::string> kServerUnits = {"ControlRate",      "ControlDur",    "SampleRate",      "SampleDur",
                                               "RadiansPerSample", "BlockSize",     "SubsampleOffset", "NumInputBuses",
                                               "NumOutputBuses",   "NumAudioBuses", "NumControlBuses", "NumBuffers",
                                               "NumRunningSynths", "NodeID"};

// Every server unit at the initialisation rate, written to control buses 0.. by Out.kr.
SynthDefBuilder AllServerUnits(const std::string& name) {
  SynthDefBuilder d(name);
  std::vector<SynthDefInput> outs = {d.constant(0.f)};
  for (const std::string& u : kServerUnits) {
    std::vector<SynthDefInput> in;
    // The only entry here that is given an input; the others are added with an empty input list.
    if (u == "NumRunningSynths") in.push_back(d.constant(0.f));
    outs.push_back(d.output(d.addUnit(u, Rate::Scalar, in, 1)));
  }
  d.addUnit("Out", Rate::Control, outs, 0);
  return d;
}

struct TimingCase {
  const char* what;
  // 0 keeps the World's block of 64, as the first and third cases expect.
  int32_t blockSize;
  // Multiplies the synth's sample rate: 2 turns 48000 into 96000.
  float resample;
  std::vector<float> want;  // in kServerUnits order
};

TEST(InfoUnits, ServerAndSynthConstants) {
  const double twoPi = 2.0 * std::acos(-1.0);
  // ControlRate is the synth's own sample rate over its own block size: 48000 / 64 = 750, 48000 /
  // 16 = 3000 and 96000 / 64 = 1500. The bus and buffer counts and the node number stay the same
  // whatever the timing.
  const std::vector<TimingCase> cases = {
      {"world timing",
       0,
       1.f,
       {750.f, static_cast<float>(64.0 / 48000.0), 48000.f, static_cast<float>(1.0 / 48000.0),
        static_cast<float>(twoPi / 48000.0), 64.f, 0.f, 2.f, 2.f, 32.f, 64.f, 16.f, 1.f, 1000.f}},
      {"block size 16",
       16,
       1.f,
       {3000.f, static_cast<float>(16.0 / 48000.0), 48000.f, static_cast<float>(1.0 / 48000.0),
        static_cast<float>(twoPi / 48000.0), 16.f, 0.f, 2.f, 2.f, 32.f, 64.f, 16.f, 1.f, 1000.f}},
      {"upsampled by 2",
       0,
       2.f,
       {1500.f, static_cast<float>(64.0 / 96000.0), 96000.f, static_cast<float>(1.0 / 96000.0),
        static_cast<float>(twoPi / 96000.0), 64.f, 0.f, 2.f, 2.f, 32.f, 64.f, 16.f, 1.f, 1000.f}},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness for each case lets the name "info" and node 1000 be used again, and keeps
    // NumRunningSynths at 1.
    RenderHarness h(64);
    SynthDefBuilder d = AllServerUnits("info");
    d.setTiming(c.blockSize, 0, c.resample, 0);
    ASSERT_TRUE(h.AddDef(d, 3));
    ASSERT_EQ(h.NewSynth("info", 1000), 0);
    h.RenderBlock();
    for (size_t i = 0; i < kServerUnits.size(); ++i)
      EXPECT_FLOAT_EQ(h.ControlBus(static_cast<uint32_t>(i)), c.want[i]) << kServerUnits[i];
    // Bus 4 is RadiansPerSample. EXPECT_FLOAT_EQ above accepts a difference of up to 4 units in
    // the last place, which would hide a second rounding.
    EXPECT_EQ(h.ControlBus(4), c.want[4]);  // exact: rounded once from double
  }
}

TEST(InfoUnits, SubsampleOffsetAndRunningSynths) {
  RenderHarness h(64);
  RegisterTestUnits();
  SynthDefBuilder d("count");
  d.addControl("x", 0.f);
  d.controlUnit();
  // At scalar rate the count is taken when the synth is created, and it includes the synth itself,
  // hence 1 on bus 0 throughout.
  const int fixed = d.addUnit("NumRunningSynths", Rate::Scalar, {d.constant(0.f)}, 1);
  const int follows = d.addUnit("NumRunningSynths", Rate::Control, {d.control(0)}, 1);
  const int sub = d.addUnit("SubsampleOffset", Rate::Scalar, {}, 1);
  d.addUnit("Out", Rate::Control, {d.constant(0.f), d.output(fixed), d.output(follows), d.output(sub)}, 0);
  ASSERT_TRUE(h.AddDef(d));
  SynthDefBuilder other("other");
  // The ramp goes nowhere; these synths exist only to be counted.
  other.addUnit("TestRamp", Rate::Audio, {}, 1);
  ASSERT_TRUE(h.AddDef(other));

  h.world()->mSubsampleOffset = 0.25f;  // as a timed command sets it
  ASSERT_EQ(h.NewSynth("count", 1), 0);
  // Cleared before the first render: bus 2 can still show 0.25 only if the unit took the offset
  // while its synth was being created.
  h.world()->mSubsampleOffset = 0.f;
  ASSERT_EQ(h.NewSynth("other", 2), 0);
  ASSERT_EQ(h.NewSynth("other", 3), 0);
  h.RenderBlock();
  EXPECT_EQ(h.ControlBus(0), 1.f);
  EXPECT_EQ(h.ControlBus(1), 3.f);
  EXPECT_EQ(h.ControlBus(2), 0.25f);
  // Three synths become two. The control-rate unit on bus 1 follows, while bus 0 keeps its first
  // value.
  ASSERT_EQ(h.Free(3), 0);
  h.RenderBlock();
  EXPECT_EQ(h.ControlBus(0), 1.f);
  EXPECT_EQ(h.ControlBus(1), 2.f);
}

// At audio rate the value fills every block, although other synths reuse the
// same wire buffers in between.
TEST(InfoUnits, AudioRateValuesHoldEveryBlock) {
  RenderHarness h(64);
  RegisterTestUnits();
  SynthDefBuilder d("sr");
  const int sr = d.addUnit("SampleRate", Rate::Audio, {}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(4.f), d.output(sr)}, 0);
  ASSERT_TRUE(h.AddDef(d));
  SynthDefBuilder other("other");
  const int ramp = other.addUnit("TestRamp", Rate::Audio, {}, 1);
  // Writes to bus 5, so that the ramp is not mixed into bus 4, which is the one checked.
  other.addUnit("Out", Rate::Audio, {other.constant(5.f), other.output(ramp)}, 0);
  ASSERT_TRUE(h.AddDef(other));
  ASSERT_EQ(h.NewSynth("sr", 1), 0);
  ASSERT_EQ(h.NewSynth("other", 2), 0);
  // One block would not be enough: a value filled in only at creation could pass the first block
  // and be lost once the ramp has used the wire.
  for (int b = 0; b < 3; ++b) {
    h.RenderBlock();
    EXPECT_EQ(h.AudioBus(4), std::vector<float>(64, 48000.f));
  }
}

TEST(InfoUnits, BufferProperties) {
  RenderHarness h(64);
  World* w = h.world();
  // One channel of 88200 frames at 44100 Hz lasts 2 s, and its rate scale against the 48000 Hz
  // server is 44100 / 48000 = 0.91875. Buffer 0 differs in every property, so a fallback to it
  // cannot be mistaken for buffer 1.
  ASSERT_EQ(SoundBuffer_AllocData(&w->mBuffers[1], 1, 88200, 44100.0), 0);
  ASSERT_EQ(SoundBuffer_AllocData(&w->mBuffers[0], 2, 100, 48000.0), 0);

  const std::vector<std::string> units = {"BufSampleRate", "BufRateScale", "BufSamples",
                                          "BufFrames",     "BufChannels",  "BufDur"};
  SynthDefBuilder d("buf");
  d.addControl("b", 1.f);
  d.controlUnit();
  std::vector<SynthDefInput> outs = {d.constant(0.f)};
  for (const std::string& u : units) outs.push_back(d.output(d.addUnit(u, Rate::Control, {d.control(0)}, 1)));
  d.addUnit("Out", Rate::Control, outs, 0);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("buf", 1), 0);

  struct Step {
    float bufferNumber;
    std::vector<float> want;
  };
  // The values are in the order of the units list. The last step goes back to buffer 1 to show
  // that falling back to buffer 0 does not stick.
  const std::vector<Step> steps = {
      {1.f, {44100.f, 0.91875f, 88200.f, 88200.f, 1.f, 2.f}},
      {-3.f, {48000.f, 1.f, 200.f, 100.f, 2.f, static_cast<float>(100.0 / 48000.0)}},  // negative: buffer 0
      {1e9f, {48000.f, 1.f, 200.f, 100.f, 2.f, static_cast<float>(100.0 / 48000.0)}},  // none such: buffer 0
      {1.f, {44100.f, 0.91875f, 88200.f, 88200.f, 1.f, 2.f}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bufferNumber);
    ASSERT_EQ(h.Set(1, "b", s.bufferNumber), 0);
    h.RenderBlock();
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(h.ControlBus(static_cast<uint32_t>(i)), s.want[i]) << units[i];
  }
  // Reallocated under the same number: the new size is reported at once.
  ASSERT_EQ(SoundBuffer_AllocData(&w->mBuffers[1], 2, 10, 44100.0), 0);
  // "b" is still 1 and is not set again, so a unit that looked the buffer up only when its number
  // changed would fail here. 2 channels of 10 frames give 20 samples.
  h.RenderBlock();
  EXPECT_EQ(h.ControlBus(2), 20.f);
  EXPECT_EQ(h.ControlBus(4), 2.f);
}

}  // namespace
}  // namespace orvane::test
