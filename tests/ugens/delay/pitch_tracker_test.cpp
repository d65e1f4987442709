// "Pitch": the analysis sizes taken from its inputs, a 440 Hz sine found
// within 1 %, silence, and frequencies that cannot be sized.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/delay/pitch_tracker.h"

namespace orvane::test {
namespace {

using delay::PitchState;

// Runs Pitch on sines from a looping table and compares its state and its two outputs, the
// frequency and a found flag or clarity, with values worked out by hand. These defaults are the
// baseline of the tests: a case copies them and changes only the fields it is about, so altering
// one here shifts expected sizes throughout. PitchDef turns the fields into the unit's inputs by
// position, Start creates the synth, and the state is then read through LastUnit or the outputs
// through RenderOutputs, which gives one value per block for this control-rate unit.
struct PitchArgs {
  float initial = 440.f, minimum = 60.f, maximum = 4000.f, execution = 100.f, bins = 16.f, median = 7.f,
        amplitude = 0.02f, peak = 0.5f, downSample = 1.f, clarity = 0.f;
};

// Pitch at control rate on an audio TestSeq (table 1), or on a control.
SynthDefBuilder PitchDef(const PitchArgs& a, bool audioInput = true, const std::string& name = "pitch") {
  // Inputs are matched by position, so this order must stay that of the unit. All but the signal
  // are constants; the 2 is the number of outputs.
  return OneUnit(
      "Pitch", Rate::Control,
      {audioInput ? Seq(1) : Ctl(0.f), Const(a.initial), Const(a.minimum), Const(a.maximum), Const(a.execution),
       Const(a.bins), Const(a.median), Const(a.amplitude), Const(a.peak), Const(a.downSample), Const(a.clarity)},
      2, name);
}

// One second of a sine at `hz` (a whole number of cycles, so the table loops
// without a seam).
std::vector<float> Sine(double hz, float amplitude = 1.f) {
  std::vector<float> t(48000);
  for (size_t k = 0; k < t.size(); ++k)
    t[k] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(k) / 48000.0));
  return t;
}

// Periods are the analysis rate over a frequency, with the fraction dropped: 48000 / 4000 = 12,
// 48000 / 60 = 800 and 48000 / 100 = 480. The size is twice the longest period, 1600. Sixteen bins
// per octave take 4 bits.
TEST(Pitch, AnalysisSizesFromTheInputs) {
  struct Case {
    const char* why;
    PitchArgs args;
    bool audioInput;
    int32_t minPeriod, maxPeriod, executionPeriod, size, downSample, octaveBits, median;
    float analysisRate;
  };
  PitchArgs base;
  PitchArgs ds2 = base;
  ds2.downSample = 2.f;
  PitchArgs fastExec = base;
  fastExec.execution = 5000.f;
  PitchArgs medians = base;
  medians.median = 40.f;
  medians.bins = 1.f;
  PitchArgs dsHuge = base;
  dsHuge.downSample = 1000.f;
  // The execution period and the size do not go below 64. With down-sampling held at 64 the rate
  // is 48000 / 64 = 750, so the longest period is 12 (from 12.5), the shortest 0, and both 7 and 2
  // × 12 = 24 become 64. A control-rate input starts from 750 values a second, which down-sampling
  // by 2 makes 375: 375 / 60 gives 6.
  const Case cases[] = {
      {"audio at 48 kHz", base, true, 12, 800, 480, 1600, 1, 4, 7, 48000.f},
      {"down-sampling 2 halves the rate and the periods", ds2, true, 6, 400, 240, 800, 2, 4, 7, 24000.f},
      {"an execution frequency above the maximum is clamped (then raised to a block)", fastExec, true, 12, 800, 64,
       1600, 1, 4, 7, 48000.f},
      {"a median of 40 is 32; one bin per octave", medians, true, 12, 800, 480, 1600, 1, 0, 32, 48000.f},
      {"down-sampling is at most a block at audio rate", dsHuge, true, 0, 12, 64, 64, 64, 4, 7, 750.f},
      {"a control-rate input counts blocks", ds2, false, 0, 6, 64, 64, 2, 4, 7, 375.f},
  };
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {0.f};
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Earlier synths are not freed, so each case needs its own definition name and node id.
    ASSERT_TRUE(Start(h, PitchDef(c.args, c.audioInput, std::string("pitch").append(std::to_string(id))), id));
    const auto* s = static_cast<const PitchState*>(LastUnit(h, id));
    EXPECT_EQ(s->analysisRate, c.analysisRate);
    EXPECT_EQ(s->minPeriod, c.minPeriod);
    EXPECT_EQ(s->maxPeriod, c.maxPeriod);
    EXPECT_EQ(s->executionPeriod, c.executionPeriod);
    EXPECT_EQ(s->size, c.size);
    EXPECT_EQ(s->downSample, c.downSample);
    EXPECT_EQ(s->octaveBits, c.octaveBits);
    EXPECT_EQ(s->medianLength, c.median);
    ++id;
  }
}

// The first analysis after 1600 samples (the initial frequency until then),
// later ones every 480; 440 Hz within 1 %, found (1) or with a clarity above
// 0.99. Down-sampled by 2 it still finds it.
TEST(Pitch, FindsA440HzSine) {
  for (const auto& [clarity, downSample] : {std::pair{0.f, 1.f}, std::pair{1.f, 1.f}, std::pair{0.f, 2.f}}) {
    SCOPED_TRACE(std::string("clarity ").append(std::to_string(clarity)) +
                 std::string(", down-sampling ").append(std::to_string(downSample)));
    RenderHarness h(64);
    RegisterTestSeq();
    SeqTables()[1] = Sine(440.0);
    PitchArgs a;
    // Well away from 440, so that the initial value still being held cannot pass for a detected
    // pitch.
    a.initial = 100.f;
    a.clarity = clarity;
    a.downSample = downSample;
    ASSERT_TRUE(Start(h, PitchDef(a), kId));
    const Outputs early = RenderOutputs(h, kId, 24);  // 24 blocks: 1536 samples
    EXPECT_EQ(early[0].back(), 100.f);
    EXPECT_EQ(early[1].back(), 0.f);
    // 224 blocks in all are 14336 samples, room for about 27 analyses. That is well over the
    // median length of 7, so early values no longer decide the result.
    const Outputs later = RenderOutputs(h, kId, 200);
    EXPECT_NEAR(later[0].back(), 440.f, 4.4f);
    // With clarity on, the second output is a measure close to 1 for a clean sine; with it off, it
    // is exactly 0 or 1.
    if (clarity > 0.f)
      EXPECT_GT(later[1].back(), 0.99f);
    else
      EXPECT_EQ(later[1].back(), 1.f);
  }
}

TEST(Pitch, SilenceKeepsTheInitialFrequency) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = Sine(440.0, 0.01f);  // below the amplitude threshold
  ASSERT_TRUE(Start(h, PitchDef(PitchArgs{}), kId));
  // 300 blocks are 19200 samples, far beyond the 1600 needed for a first analysis, so the
  // threshold of 0.02 is really put to use. The 0 in the second output tells a held initial
  // frequency from a detected one.
  const Outputs out = RenderOutputs(h, kId, 300);
  for (size_t k = 0; k < out[0].size(); ++k) {
    ASSERT_EQ(out[0][k], 440.f) << k;
    ASSERT_EQ(out[1][k], 0.f) << k;
  }
}

// Frequencies that are 0, negative, not numbers or infinite, and periods too
// long to size, fail as the pool failing would: the message, silence, done.
TEST(Pitch, FrequenciesThatCannotBeSized) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = Sine(440.0);
  // Each case starts from the defaults and spoils one field, so a failure points to that input
  // alone.
  const std::vector<std::pair<const char*, PitchArgs>> cases = [] {
    std::vector<std::pair<const char*, PitchArgs>> v;
    auto add = [&](const char* why, auto change) {
      PitchArgs a;
      change(a);
      v.push_back({why, a});
    };
    add("minimum 0", [](PitchArgs& a) { a.minimum = 0.f; });
    add("minimum negative", [](PitchArgs& a) { a.minimum = -60.f; });
    add("minimum not a number", [](PitchArgs& a) { a.minimum = kNaN; });
    add("maximum not a number", [](PitchArgs& a) { a.maximum = kNaN; });
    add("maximum infinite", [](PitchArgs& a) { a.maximum = kInf; });
    add("execution not a number", [](PitchArgs& a) { a.execution = kNaN; });
    add("a period of 4.8e13 samples", [](PitchArgs& a) { a.minimum = 1e-9f; });
    // 48000 / 0.01 is a period of 4.8 million samples and a size of 9.6 million: it fits in 32
    // bits, so here it is the allocation that fails. The case before it is too long even to be
    // expressed as an int32_t.
    add("a buffer the pool cannot hold", [](PitchArgs& a) { a.minimum = 0.01f; });
    return v;
  }();
  int32_t id = kId;
  for (const auto& [why, args] : cases) {
    SCOPED_TRACE(why);
    ASSERT_TRUE(Start(h, PitchDef(args, true, std::string("bad").append(std::to_string(id))), id));
    EXPECT_EQ(LastUnit(h, id)->mDone, 1);
    // The input is a full-level sine and the initial frequency is 440, so zeros on the first
    // output can only come from the failed unit.
    const Outputs out = RenderOutputs(h, id, 4);
    EXPECT_EQ(out[0], std::vector<float>(4, 0.f));
    EXPECT_EQ(
        CountLines(h.TakeLog(), "Pitch_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"), 1);
    ++id;
  }
}

}  // namespace
}  // namespace orvane::test
