// The input/output family, rendered offline: the 64-sample, multiple-of-16,
// plain and sub-block forms agree; bus stamps (first writer replaces, later
// writers mix); controls set, mapped and lagged; local buses; allocation
// failures and definitions the units cannot work with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "ugens/io/io_units.h"
#include "ugens/test_units.h"

namespace orvane::test {
namespace {

SynthDefInput K(SynthDefBuilder& d, float v) { return d.constant(v); }

// A synth writing TestRamp (offset `offset`), or another test source, with
// `outUnit` to `bus`.
SynthDefBuilder RampTo(const std::string& name, const std::string& outUnit, float bus, float offset = 0.f,
                       const std::string& source = "TestRamp") {
  SynthDefBuilder d(name);
  const int ramp = d.addUnit(source, Rate::Audio, {K(d, offset)}, 1);
  d.addUnit(outUnit, Rate::Audio, {K(d, bus), d.output(ramp)}, 0);
  return d;
}

// "XOut" of TestRamp, or another test source, at a constant level.
SynthDefBuilder XOutRamp(const std::string& name, float bus, float level, float offset,
                         const std::string& source = "TestRamp") {
  SynthDefBuilder d(name);
  const int ramp = d.addUnit(source, Rate::Audio, {K(d, offset)}, 1);
  d.addUnit("XOut", Rate::Audio, {K(d, bus), K(d, level), d.output(ramp)}, 0);
  return d;
}

// Reads audio bus `from` with `inUnit` and writes it to `to`.
SynthDefBuilder Copy(const std::string& name, const std::string& inUnit, float from, float to) {
  SynthDefBuilder d(name);
  const int in = d.addUnit(inUnit, Rate::Audio, {K(d, from)}, 1);
  d.addUnit("Out", Rate::Audio, {K(d, to), d.output(in)}, 0);
  return d;
}

class IoUnits : public ::testing::Test {
 protected:
  std::unique_ptr<RenderHarness> Make(int32_t blockSize = 64) {
    auto h = std::make_unique<RenderHarness>(blockSize);
    RegisterTestUnits();
    return h;
  }
  static void Install(RenderHarness& h, const SynthDefBuilder& d, int version = 2) {
    if (sSubBlocks) {
      // Every definition runs in sub-blocks of 16 samples.
      SynthDefBuilder sub = d;
      sub.setTiming(16, 0, 1.f, 0);
      ASSERT_TRUE(h.AddDef(sub, 3)) << d.name();
      return;
    }
    ASSERT_TRUE(h.AddDef(d, version)) << d.name();
  }
  static inline bool sSubBlocks = false;
  static void New(RenderHarness& h, const std::string& def, int32_t id, const std::vector<ControlSetting>& c = {}) {
    ASSERT_EQ(h.NewSynth(def, id, c), 0) << def;
  }
};

// ---------------------------------------------------------------------------
// The forms agree: every case renders the same samples at world block sizes
// 64 (the unrolled form), 48 (multiple of 16), 10 and 1 (plain loops), and in
// synths that run in sub-blocks of 16 or upsampled where the case says so.
// The sources are TestWave, whose samples use the whole mantissa: sums and
// products round, so forms that computed in another order would differ.

// How the forms of a case agree.
enum class Agreement {
  kBitExact,
  // "XOut" mixing into a bus already written keeps two formulas: the vector
  // form (block lengths that are multiples of 16) computes
  // bus (1 - l) + in l, the plain and sub-block forms (in - bus) l + bus.
  // Each group agrees to the bit; the two groups agree to a few roundings.
  kPerFormula,
};

struct FormCase {
  const char* what;
  std::function<void(RenderHarness&)> setUp;
  uint32_t bus;  // the bus compared
  Agreement agreement = Agreement::kBitExact;
};

TEST_F(IoUnits, FormsAgreeAcrossBlockSizes) {
  const std::string W = "TestWave";
  const std::vector<FormCase> cases = {
      {"Out",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "Out", 4, 0, W));
         New(h, "a", 1);
       },
       4},
      {"two Outs mix",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "Out", 4, 0, W));
         Install(h, RampTo("b", "Out", 4, 37, W));
         New(h, "a", 1);
         New(h, "b", 2);
       },
       4},
      {"ReplaceOut after Out",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "Out", 4, 0, W));
         Install(h, RampTo("b", "ReplaceOut", 4, 37, W));
         New(h, "a", 1);
         New(h, "b", 2);
       },
       4},
      {"XOut 0.3 on an unwritten bus",
       [&](RenderHarness& h) {
         Install(h, XOutRamp("c", 6, 0.3f, 11, W));
         Install(h, Copy("d", "In", 6, 4));
         New(h, "c", 1);
         New(h, "d", 2);
       },
       4},
      {"XOut 1 and XOut 0",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "Out", 4, 0, W));
         Install(h, XOutRamp("b", 4, 1.f, 37, W));
         Install(h, XOutRamp("c", 4, 0.f, 11, W));
         New(h, "a", 1);
         New(h, "b", 2);
         New(h, "c", 3);
       },
       4},
      {"XOut 0.3 over Out",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "Out", 4, 0, W));
         Install(h, XOutRamp("b", 4, 0.3f, 37, W));
         New(h, "a", 1);
         New(h, "b", 2);
       },
       4, Agreement::kPerFormula},
      {"In of a bus written earlier in the block",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "Out", 4, 0, W));
         Install(h, Copy("b", "In", 4, 5));
         New(h, "a", 1);
         New(h, "b", 2);
       },
       5},
      {"InFeedback of a bus written earlier in the block",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "Out", 4, 0, W));
         Install(h, Copy("b", "InFeedback", 4, 5));
         New(h, "a", 1);
         New(h, "b", 2);
       },
       5},
      {"OffsetOut at offset 0",
       [&](RenderHarness& h) {
         Install(h, RampTo("a", "OffsetOut", 4, 0, W));
         New(h, "a", 1);
       },
       4},
      {"LocalOut before LocalIn",
       [&](RenderHarness& h) {
         SynthDefBuilder d("a");
         const int wave = d.addUnit(W, Rate::Audio, {K(d, 5.f)}, 1);
         d.addUnit("LocalOut", Rate::Audio, {d.output(wave)}, 0);
         const int in = d.addUnit("LocalIn", Rate::Audio, {K(d, 0.f)}, 1);
         d.addUnit("Out", Rate::Audio, {K(d, 4.f), d.output(in)}, 0);
         Install(h, d);
         New(h, "a", 1);
       },
       4},
      {"AudioControl of its own value",
       [](RenderHarness& h) {
         SynthDefBuilder d("a");
         d.addControl("level", 0.3f);
         d.controlUnit("AudioControl", Rate::Audio);
         d.addUnit("Out", Rate::Audio, {K(d, 4.f), d.control(0)}, 0);
         Install(h, d);
         New(h, "a", 1);
       },
       4},
      {"sub-blocks of 16: Out, In, ReplaceOut",
       [&](RenderHarness& h) {
         SynthDefBuilder a = RampTo("a", "Out", 4, 0, W);
         a.setTiming(16, 0, 1.f, 0);
         Install(h, a, 3);
         SynthDefBuilder b("b");
         const int in = b.addUnit("In", Rate::Audio, {K(b, 4.f)}, 1);
         b.addUnit("ReplaceOut", Rate::Audio, {K(b, 5.f), b.output(in)}, 0);
         b.setTiming(16, 0, 1.f, 0);
         Install(h, b, 3);
         New(h, "a", 1);
         New(h, "b", 2);
       },
       5},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The first render of each formula group is the group's reference.
    std::vector<float> reference[2];
    for (int32_t block : {64, 48, 10, 1, -64, -48}) {  // negative: the synths run in sub-blocks of 16
      SCOPED_TRACE(std::string("block size ").append(std::to_string(block)));
      sSubBlocks = block < 0;
      block = block < 0 ? -block : block;
      const int group =
          c.agreement == Agreement::kPerFormula && (sSubBlocks || block % 16 != 0) ? 1 : 0;  // 1: the plain formula
      auto h = Make(block);
      c.setUp(*h);
      const std::vector<float> got = h->RenderBus(c.bus, 960 / block);
      ASSERT_EQ(got.size(), 960u);
      EXPECT_TRUE(h->TakeLog().empty() || block < 16);  // own block size 16 > world block: a warning only
      if (sSubBlocks) {
        EXPECT_GT(h->Synth(1)->mSubBlockCount, 1);
      }
      if (reference[group].empty()) {
        reference[group] = got;
        // Something was rendered at all.
        EXPECT_NE(std::count(got.begin(), got.end(), 0.f), 960);
      } else {
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], reference[group][i]) << "sample " << i;
      }
    }
    sSubBlocks = false;
    if (c.agreement == Agreement::kPerFormula) {
      ASSERT_EQ(reference[1].size(), reference[0].size());
      size_t differing = 0;
      for (size_t i = 0; i < reference[0].size(); ++i) {
        // Samples of at most 1.5 in magnitude: a few roundings of 2^-24 each.
        ASSERT_NEAR(reference[1][i], reference[0][i], 4e-7f) << "sample " << i;
        if (reference[1][i] != reference[0][i]) ++differing;
      }
      // The two formulas do round differently on this source; were the
      // source coarse enough to hide that, the bit-exact rows would prove
      // nothing either.
      EXPECT_GT(differing, 0u);
    }
  }
}

// The eight-float (AVX2) forms give the same bits as the four-float ones.
TEST_F(IoUnits, WideAndNarrowFormsGiveTheSameBits) {
  if (!IoUnits_UseWideVectors(true)) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<std::vector<float>> renders;
  for (bool wide : {false, true}) {
    IoUnits_UseWideVectors(wide);
    auto h = Make(64);
    SynthDefBuilder sine("sine");
    const int osc = sine.addUnit("SinOsc", Rate::Audio, {K(sine, 431.7f), K(sine, 0.3f)}, 1);
    sine.addUnit("Out", Rate::Audio, {K(sine, 4.f), sine.output(osc), sine.output(osc)}, 0);
    Install(*h, sine);
    Install(*h, RampTo("ramp", "Out", 4, 13));
    New(*h, "sine", 1);  // first writer: copies
    New(*h, "ramp", 2);  // mixes
    New(*h, "sine", 3);  // mixes again, both channels
    const std::vector<std::vector<float>> got = h->RenderBuses({4, 5}, 20);
    renders.push_back(got[0]);
    renders.back().insert(renders.back().end(), got[1].begin(), got[1].end());
  }
  IoUnits_UseWideVectors(true);
  ASSERT_EQ(renders[0].size(), renders[1].size());
  EXPECT_EQ(0, std::memcmp(renders[0].data(), renders[1].data(), renders[0].size() * sizeof(float)));
  EXPECT_NE(renders[0][100], 0.f);
}

// The expected samples of the simplest cases, so agreement is agreement on
// the right thing.
TEST_F(IoUnits, BusContentsAreTheRightSamples) {
  auto h = Make(64);
  Install(*h, RampTo("a", "Out", 4, 0));
  Install(*h, RampTo("b", "Out", 4, 37));
  Install(*h, XOutRamp("c", 6, 0.5f, 11));
  New(*h, "a", 1);
  New(*h, "b", 2);
  New(*h, "c", 3);
  for (int block = 0; block < 3; ++block) {
    h->RenderBlock();
    const std::vector<float> bus4 = h->AudioBus(4), bus6 = h->AudioBus(6);
    for (uint32_t j = 0; j < 64; ++j) {
      const uint32_t s = static_cast<uint32_t>(block) * 64 + j;
      ASSERT_EQ(bus4[j], TestRampValue(s) + TestRampValue(s, 37)) << s;
      ASSERT_EQ(bus6[j], TestRampValue(s, 11) * 0.5f) << s;
    }
  }
}

// ---------------------------------------------------------------------------
// Stamps

TEST_F(IoUnits, FirstWriterReplacesLaterWritersMixReadersSeeOnlyThisBlock) {
  auto h = Make(64);
  Install(*h, RampTo("out", "Out", 4));
  Install(*h, Copy("in", "In", 4, 5));
  Install(*h, Copy("fb", "InFeedback", 4, 6));
  Install(*h, XOutRamp("x0", 4, 0.f, 3));
  // The readers run first, the writer after them.
  New(*h, "in", 10);
  New(*h, "fb", 11);
  New(*h, "out", 12);
  New(*h, "x0", 13);  // level 0: writes nothing, stamps nothing

  h->RenderBlock();
  const int32_t C = h->world()->mBlockCount;
  EXPECT_EQ(h->AudioBusStamp(4), C);
  EXPECT_EQ(h->AudioBus(4)[0], TestRampValue(0));
  // "In" before the writer: nothing written yet this block, so silence (and
  // no stamp on its own output bus beyond its own write).
  EXPECT_EQ(h->AudioBus(5), std::vector<float>(64, 0.f));
  EXPECT_EQ(h->AudioBus(6), std::vector<float>(64, 0.f));

  h->RenderBlock();
  // "InFeedback" reads the block the later synth wrote last time, once.
  std::vector<float> previous(64);
  for (uint32_t j = 0; j < 64; ++j) previous[j] = TestRampValue(j);
  EXPECT_EQ(h->AudioBus(6), previous);
  EXPECT_EQ(h->AudioBus(5), std::vector<float>(64, 0.f));

  // The writer stops: the stale data on bus 4 is never read as fresh.
  ASSERT_EQ(h->Free(12), 0);
  h->RenderBlock();  // InFeedback still sees the previous block (written one block ago), once
  EXPECT_EQ(h->AudioBus(6)[0], TestRampValue(64));
  h->RenderBlock();
  EXPECT_EQ(h->AudioBus(5), std::vector<float>(64, 0.f));
  EXPECT_EQ(h->AudioBus(6), std::vector<float>(64, 0.f));
  EXPECT_NE(h->AudioBusStamp(4), h->world()->mBlockCount);
}

TEST_F(IoUnits, OffsetOutDelaysBySampleOffset) {
  auto h = Make(64);
  Install(*h, RampTo("off", "OffsetOut", 4));
  Install(*h, RampTo("bed", "Out", 5, 0));
  Install(*h, RampTo("mix", "OffsetOut", 5, 7));
  New(*h, "bed", 1);
  h->world()->mSampleOffset = 10;  // as a timed command due at sample 10 sets it
  New(*h, "off", 2);
  New(*h, "mix", 3);  // mixes into a bus already written this block
  h->world()->mSampleOffset = 0;

  const std::vector<std::vector<float>> got = h->RenderBuses({4, 5}, 3);
  for (uint32_t s = 0; s < 192; ++s) {
    const float delayed = s < 10 ? 0.f : TestRampValue(s - 10);
    ASSERT_EQ(got[0][s], delayed) << s;
    const float delayed7 = s < 10 ? 0.f : TestRampValue(s - 10, 7);
    ASSERT_EQ(got[1][s], TestRampValue(s) + delayed7) << s;
  }

  // Freed between blocks, the synth still delivers the tail of its last
  // block (input samples 182..191), into the block it wrote last.
  ASSERT_EQ(h->Free(2), 0);
  const std::vector<float> bus4 = h->AudioBus(4);
  for (uint32_t j = 0; j < 64; ++j) {
    const float tail = j < 10 ? TestRampValue(182 + j) : 0.f;
    ASSERT_EQ(bus4[j], TestRampValue(118 + j) + tail) << j;
  }
}

TEST_F(IoUnits, XOutFadesWhenItsLevelChanges) {
  auto h = Make(64);
  SynthDefBuilder d("fade");
  d.addControl("level", 0.f);
  d.controlUnit();
  const int ramp = d.addUnit("TestRamp", Rate::Audio, {K(d, 0.f)}, 1);
  d.addUnit("XOut", Rate::Audio, {K(d, 4.f), d.control(0), d.output(ramp)}, 0);
  Install(*h, d);
  New(*h, "fade", 1);
  h->RenderBlock();
  EXPECT_NE(h->AudioBusStamp(4), h->world()->mBlockCount);  // level 0: untouched
  ASSERT_EQ(h->Set(1, "level", 1.f), 0);
  h->RenderBlock();
  const std::vector<float> bus = h->AudioBus(4);
  float level = 0.f;
  for (uint32_t j = 0; j < 64; ++j) {
    ASSERT_EQ(bus[j], level * TestRampValue(64 + j)) << j;
    level += 1.f / 64.f;
  }
  h->RenderBlock();  // level 1 from now on: a plain copy
  EXPECT_EQ(h->AudioBus(4)[5], TestRampValue(133));
}

// ---------------------------------------------------------------------------
// Controls

// A definition whose control unit `controlClass` feeds Out.kr to control buses 0...
SynthDefBuilder ControlsToBuses(const std::string& name, const std::string& controlClass,
                                std::initializer_list<float> defaults) {
  SynthDefBuilder d(name);
  d.addControls("c", defaults);
  d.controlUnit(controlClass);
  std::vector<SynthDefInput> in = {d.constant(0.f)};
  for (size_t i = 0; i < defaults.size(); ++i) in.push_back(d.control(static_cast<int>(i)));
  d.addUnit("Out", Rate::Control, in, 0);
  return d;
}

TEST_F(IoUnits, ControlsFollowSettingsAndMappings) {
  auto h = Make(64);
  Install(*h, ControlsToBuses("ctl", "Control", {1.f, 2.f}));
  New(*h, "ctl", 1, {{"c", 5.f}});
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), 5.f);
  EXPECT_EQ(h->ControlBus(1), 2.f);
  EXPECT_EQ(h->ControlBusStamp(0), h->world()->mBlockCount);

  ASSERT_EQ(h->Set(1, 1, 7.f), 0);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(1), 7.f);

  // Mapped to control bus 20, the control reads the bus every block.
  ASSERT_EQ(h->SetControlBus(20, 0.5f), 0);
  ASSERT_EQ(h->MapToControlBus(1, "c", 20), 0);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), 0.5f);
  ASSERT_EQ(h->SetControlBus(20, 0.75f), 0);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), 0.75f);
  // Setting a value removes the mapping.
  ASSERT_EQ(h->Set(1, "c", 3.f), 0);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), 3.f);
}

TEST_F(IoUnits, TrigControlGivesOneBlockTriggers) {
  auto h = Make(64);
  Install(*h, ControlsToBuses("trig", "TrigControl", {0.f}));
  New(*h, "trig", 1);
  std::vector<float> seen;
  for (int b = 0; b < 5; ++b) {
    if (b == 2) {
      ASSERT_EQ(h->Set(1, "c", 1.f), 0);
    }
    h->RenderBlock();
    seen.push_back(h->ControlBus(0));
  }
  EXPECT_EQ(seen, (std::vector<float>{0.f, 0.f, 1.f, 0.f, 0.f}));
}

TEST_F(IoUnits, LagControlSmoothsOncePerWorldBlock) {
  for (int32_t ownBlock : {0, 16}) {
    SCOPED_TRACE(ownBlock);
    auto h = Make(64);
    SynthDefBuilder d("lag");
    d.addControls("c", {0.f, 0.f});
    const int lag = d.addUnit("LagControl", Rate::Control, {K(d, 0.1f), K(d, 0.f)}, 2);
    d.addUnit("Out", Rate::Control, {K(d, 0.f), d.output(lag, 0), d.output(lag, 1)}, 0);
    if (ownBlock) d.setTiming(ownBlock, 0, 1.f, 0);
    Install(*h, d, 3);
    New(*h, "lag", 1);
    ASSERT_EQ(h->Set(1, 0, 1.f), 0);
    ASSERT_EQ(h->Set(1, 1, 1.f), 0);
    const float b = static_cast<float>(std::exp(-6.907755278982137 / (static_cast<double>(0.1f) * 750.0)));
    float y = 0.f;
    for (int block = 0; block < 20; ++block) {
      h->RenderBlock();
      y = (y - 1.f) * b + 1.f;
      ASSERT_EQ(h->ControlBus(0), y) << block;
      ASSERT_EQ(h->ControlBus(1), 1.f);  // lag time 0 follows at once
    }
  }
}

TEST_F(IoUnits, LagValuesFlushToZero) {
  auto h = Make(64);
  SynthDefBuilder d("lag");
  d.addControl("c", 1.f);
  const int lag = d.addUnit("LagControl", Rate::Control, {K(d, 0.01f)}, 1);
  d.addUnit("Out", Rate::Control, {K(d, 0.f), d.output(lag)}, 0);
  Install(*h, d);
  New(*h, "lag", 1);
  ASSERT_EQ(h->Set(1, 0, 0.f), 0);
  float last = 1.f;
  int block = 0;
  for (; block < 1000 && last != 0.f; ++block) {
    h->RenderBlock();
    const float v = h->ControlBus(0);
    ASSERT_TRUE(v == 0.f || std::fabs(static_cast<double>(v)) > 1e-15) << v;
    last = v;
  }
  EXPECT_EQ(last, 0.f);
}

TEST_F(IoUnits, AudioControlFollowsAudioAndControlBuses) {
  auto h = Make(64);
  SynthDefBuilder reader("reader");
  reader.addControl("sig", 0.f);
  reader.controlUnit("AudioControl", Rate::Audio);
  reader.addUnit("Out", Rate::Audio, {K(reader, 5.f), reader.control(0)}, 0);
  Install(*h, reader);
  Install(*h, RampTo("early", "Out", 4, 0));
  Install(*h, RampTo("late", "Out", 6, 9));

  New(*h, "early", 1);
  New(*h, "reader", 2);
  New(*h, "late", 3);

  // Mapped to a bus an earlier synth writes: the same block.
  ASSERT_EQ(h->MapToAudioBus(2, "sig", 4), 0);
  h->RenderBlock();
  EXPECT_EQ(h->AudioBus(5), h->AudioBus(4));

  // Mapped to a bus a later synth writes: one block late, each block once.
  ASSERT_EQ(h->MapToAudioBus(2, "sig", 6), 0);
  std::vector<float> lastLate = h->AudioBus(6);
  for (int b = 0; b < 3; ++b) {
    h->RenderBlock();
    EXPECT_EQ(h->AudioBus(5), lastLate) << b;
    lastLate = h->AudioBus(6);
  }
  // The later synth stops writing: after its last block has been read once,
  // silence.
  ASSERT_EQ(h->Free(3), 0);
  h->RenderBlock();
  EXPECT_EQ(h->AudioBus(5), lastLate);
  h->RenderBlock();
  EXPECT_EQ(h->AudioBus(5), std::vector<float>(64, 0.f));

  // Mapped to a control bus: a change from 0 to 1 ramps over the next block.
  ASSERT_EQ(h->SetControlBus(3, 0.f), 0);
  ASSERT_EQ(h->MapToControlBus(2, "sig", 3), 0);
  h->RenderBlock();
  h->RenderBlock();
  ASSERT_EQ(h->SetControlBus(3, 1.f), 0);
  h->RenderBlock();
  const std::vector<float> ramp = h->AudioBus(5);
  float v = ramp[0];
  for (uint32_t j = 0; j < 64; ++j) {
    ASSERT_EQ(ramp[j], v) << j;
    v += 1.f / 64.f;
  }
  EXPECT_NEAR(ramp[0], 0.f, 1e-6);
  EXPECT_NEAR(ramp[63], 63.f / 64.f, 1e-5);
}

// ---------------------------------------------------------------------------
// Local buses

TEST_F(IoUnits, LocalBusFeedsBackOneBlockAndOneSubBlockLater) {
  for (int32_t ownBlock : {0, 16}) {
    SCOPED_TRACE(ownBlock);
    auto h = Make(64);
    SynthDefBuilder d("fb");
    const int in = d.addUnit("LocalIn", Rate::Audio, {K(d, -100.f)}, 1);
    const int ramp = d.addUnit("TestRamp", Rate::Audio, {K(d, 0.f)}, 1);
    d.addUnit("LocalOut", Rate::Audio, {d.output(ramp)}, 0);
    d.addUnit("LocalOut", Rate::Audio, {d.output(ramp)}, 0);  // two writers: their sum
    d.addUnit("Out", Rate::Audio, {K(d, 4.f), d.output(in)}, 0);
    if (ownBlock) d.setTiming(ownBlock, 0, 1.f, 0);
    Install(*h, d, 3);
    New(*h, "fb", 1);
    const std::vector<float> got = h->RenderBus(4, 3);
    const uint32_t delay = ownBlock ? static_cast<uint32_t>(ownBlock) : 64u;
    for (uint32_t s = 0; s < got.size(); ++s) {
      const float want = s < delay ? -100.f : 2.f * TestRampValue(s - delay);
      ASSERT_EQ(got[s], want) << s;
    }
  }
}

TEST_F(IoUnits, MismatchedOrSecondLocalBusesStaySilent) {
  auto h = Make(64);
  SynthDefBuilder d("bad");
  const int in = d.addUnit("LocalIn", Rate::Audio, {K(d, 3.f), K(d, 4.f)}, 2);
  const int in2 = d.addUnit("LocalIn", Rate::Audio, {K(d, 9.f)}, 1);  // a second one: silent
  const int ramp = d.addUnit("TestRamp", Rate::Audio, {K(d, 0.f)}, 1);
  d.addUnit("LocalOut", Rate::Audio, {d.output(ramp), d.output(ramp), d.output(ramp)}, 0);  // 3 != 2
  d.addUnit("Out", Rate::Audio, {K(d, 4.f), d.output(in, 0), d.output(in, 1), d.output(in2)}, 0);
  Install(*h, d);
  New(*h, "bad", 1);
  for (int b = 0; b < 2; ++b) {
    h->RenderBlock();
    EXPECT_EQ(h->AudioBus(4), std::vector<float>(64, 3.f));
    EXPECT_EQ(h->AudioBus(5), std::vector<float>(64, 4.f));
    EXPECT_EQ(h->AudioBus(6), std::vector<float>(64, 0.f));
  }
}

// ---------------------------------------------------------------------------
// Sub-blocks and upsampling

TEST_F(IoUnits, SubBlockBusReading) {
  auto h = Make(64);
  Install(*h, RampTo("src", "Out", 4));
  // Upsampled by 2: "In" repeats each world sample, "Out" keeps every second.
  SynthDefBuilder up = Copy("up", "In", 4, 5);
  up.setTiming(0, 0, 2.f, 0);
  Install(*h, up, 3);
  // Upsampled TestRamp through Out: every second synth sample.
  SynthDefBuilder upRamp = RampTo("upRamp", "Out", 6);
  upRamp.setTiming(0, 0, 2.f, 0);
  Install(*h, upRamp, 3);
  New(*h, "src", 1);
  New(*h, "up", 2);
  New(*h, "upRamp", 3);
  EXPECT_EQ(h->Synth(2)->mSubBlockCount, 2);
  const std::vector<std::vector<float>> got = h->RenderBuses({4, 5, 6}, 2);
  for (uint32_t s = 0; s < 128; ++s) {
    ASSERT_EQ(got[1][s], got[0][s]) << s;
    ASSERT_EQ(got[2][s], TestRampValue(2 * s)) << s;
  }
}

// ---------------------------------------------------------------------------
// Failures

void* FailingAlloc(World*, size_t) { return nullptr; }

struct AllocCase {
  const char* ctor;
  std::function<SynthDefBuilder()> def;
  int version;
};

TEST_F(IoUnits, AllocationFailureGivesTheMessageAndSilence) {
  const std::vector<AllocCase> cases = {
      {"LocalIn_Ctor",
       [] {
         SynthDefBuilder d("f");
         const int in = d.addUnit("LocalIn", Rate::Audio, {d.constant(5.f)}, 1);
         d.addUnit("Out", Rate::Audio, {d.constant(4.f), d.output(in)}, 0);
         return d;
       },
       2},
      {"LagControl_Ctor",
       [] {
         SynthDefBuilder d("f");
         d.addControl("c", 5.f);
         const int lag = d.addUnit("LagControl", Rate::Control, {d.constant(0.1f)}, 1);
         d.addUnit("Out", Rate::Control, {d.constant(0.f), d.output(lag)}, 0);
         const int ramp = d.addUnit("TestRamp", Rate::Audio, {d.constant(0.f)}, 1);
         d.addUnit("Out", Rate::Audio, {d.constant(4.f), d.output(ramp)}, 0);
         return d;
       },
       2},
      {"AudioControl_Ctor",
       [] {
         SynthDefBuilder d("f");
         d.addControl("c", 5.f);
         d.controlUnit("AudioControl", Rate::Audio);
         d.addUnit("Out", Rate::Audio, {d.constant(4.f), d.control(0)}, 0);
         return d;
       },
       2},
      {"OffsetOut_Ctor", [] { return RampTo("f", "OffsetOut", 4); },  // created at offset 10 below
       2},
      {"In_Ctor",
       [] {
         SynthDefBuilder d = Copy("f", "In", 8, 4);
         d.setTiming(16, 0, 1.f, 0);
         return d;
       },
       3},
      {"InFeedback_Ctor",
       [] {
         SynthDefBuilder d = Copy("f", "InFeedback", 8, 4);
         d.setTiming(16, 0, 1.f, 0);
         return d;
       },
       3},
  };
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(c.ctor);
    auto h = Make(64);
    Install(*h, c.def(), c.version);
    Install(*h, RampTo("writer", "Out", 8, 3));
    New(*h, "writer", 1);
    h->TakeLog();
    PluginInterface* table = PluginInterface_Get();
    auto* const realAlloc = table->rtAlloc;
    table->rtAlloc = FailingAlloc;  // the pool is exhausted for the units
    h->world()->mSampleOffset = 10;
    const int32_t err = h->NewSynth("f", 2);
    h->world()->mSampleOffset = 0;
    table->rtAlloc = realAlloc;
    ASSERT_EQ(err, 0);
    const std::string want =
        std::string(c.ctor) + ": alloc failed, increase server's RT memory (e.g. via the -m option)\n";
    const std::vector<std::string> log = h->TakeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << (log.empty() ? "" : log[0]);
    for (int b = 0; b < 3; ++b) {
      h->RenderBlock();
      const std::vector<float> bus = h->AudioBus(4);
      // The failed unit is silent: bus 4 carries only what the rest of the
      // synth wrote (TestRamp in the LagControl case).
      if (std::string(c.ctor) == "LagControl_Ctor") {
        EXPECT_EQ(bus[0], TestRampValue(static_cast<uint32_t>(b) * 64));
        EXPECT_EQ(h->ControlBus(0), 0.f);
      } else {
        EXPECT_EQ(bus, std::vector<float>(64, 0.f));
      }
    }
    EXPECT_NE(h->Synth(2), nullptr);  // the synth runs on
  }
}

TEST_F(IoUnits, DefinitionsTheUnitsCannotWorkWithAreSilentOrRefused) {
  auto h = Make(64);
  // Too few inputs for what the unit reads: refused by the loader.
  for (const auto& [unit, inputs] :
       std::vector<std::pair<std::string, int>>{{"Out", 0}, {"XOut", 1}, {"LagIn", 1}, {"In", 0}, {"OffsetOut", 0}}) {
    SynthDefBuilder d("short_" + unit);
    std::vector<SynthDefInput> in;
    for (int i = 0; i < inputs; ++i) in.push_back(d.constant(0.f));
    d.addUnit(unit, Rate::Control, in, unit == "In" || unit == "LagIn" ? 1 : 0);
    EXPECT_FALSE(h->AddDef(d)) << unit;
  }
  h->TakeLog();

  // Control-rate signals into audio-rate writers, controls the synth does
  // not have, more lag outputs than lag times, more local channels than
  // defaults: silence or best effort, never a crash.
  SynthDefBuilder d("odd");
  d.addControl("c", 2.f);
  d.controlUnit();
  d.addUnit("Control", Rate::Control, {}, 3, 5);  // controls 5..7 of a one-control synth
  const int lag = d.addUnit("LagControl", Rate::Control, {}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(4.f), d.control(0)}, 0);
  d.addUnit("XOut", Rate::Audio, {d.constant(4.f), d.constant(0.5f), d.control(0)}, 0);
  d.addUnit("OffsetOut", Rate::Audio, {d.constant(4.f), d.control(0)}, 0);
  d.addUnit("LocalOut", Rate::Audio, {d.control(0)}, 0);
  const int sig = d.addUnit("TestRamp", Rate::Audio, {d.constant(0.f)}, 1);
  d.addUnit("OffsetOut", Rate::Control, {d.constant(4.f), d.output(sig)}, 0);  // an offset needs audio blocks
  const int local = d.addUnit("LocalIn", Rate::Audio, {}, 2);
  d.addUnit("Out", Rate::Control, {d.constant(1.f), d.output(lag)}, 0);
  const int ramp = d.addUnit("TestRamp", Rate::Audio, {d.constant(0.f)}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(5.f), d.output(local, 0), d.output(local, 1), d.output(ramp)}, 0);
  Install(*h, d);
  New(*h, "odd", 1);
  for (int b = 0; b < 2; ++b) {
    h->RenderBlock();
    EXPECT_EQ(h->AudioBus(4), std::vector<float>(64, 0.f));
    EXPECT_EQ(h->AudioBus(5), std::vector<float>(64, 0.f));
    EXPECT_EQ(h->AudioBus(7)[0], TestRampValue(static_cast<uint32_t>(b) * 64));
    EXPECT_EQ(h->ControlBus(1), 2.f);  // the lag without a lag time follows its control
  }
  const std::vector<std::string> log = h->TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "Control_Ctor: controls out of range\n"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Out_Ctor: signal inputs are not audio rate\n"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "OffsetOut_Ctor: audio rate only\n"), log.end());
}

// ---------------------------------------------------------------------------
// Bus positions

TEST_F(IoUnits, BusNumbersOutOfRangeKeepThePosition) {
  auto h = Make(64);  // 32 audio buses
  SynthDefBuilder d("pos");
  d.addControl("bus", 4.f);
  d.controlUnit();
  const int ramp = d.addUnit("TestRamp", Rate::Audio, {d.constant(0.f)}, 1);
  d.addUnit("Out", Rate::Audio, {d.control(0), d.output(ramp), d.output(ramp), d.output(ramp)}, 0);
  Install(*h, d);
  New(*h, "pos", 1);
  h->RenderBlock();
  EXPECT_EQ(h->AudioBusStamp(4), h->world()->mBlockCount);
  EXPECT_EQ(h->AudioBusStamp(6), h->world()->mBlockCount);
  for (float bus : {30.f, -1.f, 1e10f, std::nanf("")}) {
    SCOPED_TRACE(bus);
    ASSERT_EQ(h->Set(1, "bus", bus), 0);
    h->RenderBlock();
    // Three channels do not fit at 30: the unit stays on bus 4; the channels
    // whose own number would pass the last bus are skipped.
    EXPECT_EQ(h->AudioBusStamp(4), h->world()->mBlockCount);
    EXPECT_NE(h->AudioBusStamp(30), h->world()->mBlockCount);
  }
  ASSERT_EQ(h->Set(1, "bus", 29.f), 0);
  h->RenderBlock();
  EXPECT_EQ(h->AudioBusStamp(31), h->world()->mBlockCount);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// ---------------------------------------------------------------------------
// Control-rate bus units

TEST_F(IoUnits, ControlRateReadersAndWriters) {
  auto h = Make(64);
  // Writer: Out.kr of control "v" to bus 10, ReplaceOut.kr of "v" to bus 11, XOut.kr at 0.5 to bus 11.
  SynthDefBuilder w("writer");
  w.addControl("v", 4.f);
  w.controlUnit();
  w.addUnit("Out", Rate::Control, {K(w, 10.f), w.control(0)}, 0);
  w.addUnit("Out", Rate::Control, {K(w, 11.f), w.control(0)}, 0);
  w.addUnit("ReplaceOut", Rate::Control, {K(w, 11.f), w.control(0)}, 0);
  w.addUnit("XOut", Rate::Control, {K(w, 11.f), K(w, 0.5f), K(w, 2.f)}, 0);
  Install(*h, w);
  // Reader: InTrig(10) and In.kr(10, 2 channels) to buses 0..2.
  SynthDefBuilder r("reader");
  const int trig = r.addUnit("InTrig", Rate::Control, {K(r, 10.f)}, 1);
  const int in = r.addUnit("In", Rate::Control, {K(r, 10.f)}, 2);
  r.addUnit("Out", Rate::Control, {K(r, 0.f), r.output(trig), r.output(in, 0), r.output(in, 1)}, 0);
  Install(*h, r);
  New(*h, "writer", 1);
  New(*h, "reader", 2);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(10), 4.f);
  EXPECT_EQ(h->ControlBus(11), 3.f);  // replaced by 4, then (2 - 4) * 0.5 + 4
  EXPECT_EQ(h->ControlBus(0), 4.f);   // written in this block
  EXPECT_EQ(h->ControlBus(1), 4.f);
  EXPECT_EQ(h->ControlBus(2), 3.f);
  ASSERT_EQ(h->Free(1), 0);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), 0.f);  // InTrig: nothing written this block
  EXPECT_EQ(h->ControlBus(1), 4.f);  // In.kr reads the value whatever its stamp
}

TEST_F(IoUnits, LagInSmoothsSixteenChannels) {
  auto h = Make(64);
  SynthDefBuilder d("lagin");
  const int lag = d.addUnit("LagIn", Rate::Control, {K(d, 20.f), K(d, 0.1f)}, 20);
  std::vector<SynthDefInput> outs = {K(d, 40.f)};
  for (int i = 0; i < 20; ++i) outs.push_back(d.output(lag, i));
  d.addUnit("Out", Rate::Control, outs, 0);
  Install(*h, d);
  New(*h, "lagin", 1);
  for (int32_t i = 20; i < 40; ++i) ASSERT_EQ(h->SetControlBus(i, 1.f), 0);
  const float b = static_cast<float>(std::exp(-6.907755278982137 / (static_cast<double>(0.1f) * 750.0)));
  float y = 0.f;
  for (int block = 0; block < 4; ++block) {
    h->RenderBlock();
    y = (y - 1.f) * b + 1.f;
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(h->ControlBus(40 + i), i < 16 ? y : 0.f) << i;
  }
}

TEST_F(IoUnits, ControlRateLocalBus) {
  auto h = Make(64);
  SynthDefBuilder d("klocal");
  const int in = d.addUnit("LocalIn", Rate::Control, {K(d, -1.f)}, 1);
  d.addUnit("LocalOut", Rate::Control, {K(d, 5.f)}, 0);
  d.addUnit("LocalOut", Rate::Control, {K(d, 2.f)}, 0);
  d.addUnit("Out", Rate::Control, {K(d, 0.f), d.output(in)}, 0);
  Install(*h, d);
  New(*h, "klocal", 1);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), -1.f);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), 7.f);
}

TEST_F(IoUnits, SharedControls) {
  auto h = Make(64);
  SynthDefBuilder d("shared");
  d.addUnit("SharedOut", Rate::Control, {K(d, 2.f), K(d, 0.5f), K(d, 0.25f)}, 0);
  const int in = d.addUnit("SharedIn", Rate::Control, {K(d, 2.f)}, 2);
  d.addUnit("Out", Rate::Control, {K(d, 0.f), d.output(in, 0), d.output(in, 1)}, 0);
  Install(*h, d);
  // The engine gives the World no shared controls: nothing is written, 0 is read.
  New(*h, "shared", 1);
  h->RenderBlock();
  EXPECT_EQ(h->ControlBus(0), 0.f);
  EXPECT_EQ(h->ControlBus(1), 0.f);
  // A World that has them.
  std::vector<float> shared(8, 0.f);
  h->world()->mSharedControlValues = shared.data();
  h->world()->mNumSharedControlValues = 8;
  New(*h, "shared", 2);
  h->RenderBlock();
  EXPECT_EQ(shared[2], 0.5f);
  EXPECT_EQ(shared[3], 0.25f);
  EXPECT_EQ(h->ControlBus(0), 0.5f);
  EXPECT_EQ(h->ControlBus(1), 0.25f);
  ASSERT_EQ(h->Free(1), 0);
  ASSERT_EQ(h->Free(2), 0);
  h->world()->mSharedControlValues = nullptr;
  h->world()->mNumSharedControlValues = 0;
}

}  // namespace
}  // namespace orvane::test
