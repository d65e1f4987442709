// "PitchShift": the sizes and the first grain it takes from its inputs,
// unwritten memory, a steady sine's level and frequency against the grains'
// rule, and windows that cannot be sized.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/delay/pitch_shift.h"

namespace orvane::test {
namespace {

using delay::PitchShiftState;

// ---------------------------------------------------------------------------
// PitchShift

// Inputs: signal, window, ratio, pitch dispersion, time dispersion.
SynthDefBuilder PitchShiftDef(float window, float ratio, const std::string& name = "pitchshift") {
  return OneUnit("PitchShift", Rate::Audio, {Seq(1), Ctl(window), Ctl(ratio), Ctl(0.f), Ctl(0.f)}, 1, name);
}

// A window of 0.2 s at 48 kHz: memory 32,768, frames of 9600, a grain every
// 2400 samples; ratio 2 starts grains at 9602 with step -1.
TEST(PitchShift, SizesAndTheFirstGrain) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {0.f};
  ASSERT_TRUE(Start(h, PitchShiftDef(0.2f, 2.f), kId));
  auto* s = static_cast<PitchShiftState*>(LastUnit(h, kId));
  EXPECT_EQ(s->length, 32768u);
  EXPECT_EQ(s->frameSize, 9600);
  EXPECT_EQ(s->counter, 2400);
  EXPECT_EQ(s->slope, 2.f / 9600.f);
  RenderOutputs(h, kId, 38 * 64);  // the first grain started 32 samples ago
  EXPECT_EQ(s->stage, 0);
  EXPECT_EQ(s->grains[0].step, -1.f);
  EXPECT_EQ(s->grains[0].position, 9602.f - 32.f);
  EXPECT_EQ(s->counter, 2400 - 32);
}

// Memory not yet written reads as silence: from memory full of loud garbage
// the output never leaves the input's range, through the warm-up and after.
TEST(PitchShift, UnwrittenMemoryIsSilence) {
  for (float ratio : {0.5f, 1.f, 1.5f, 4.f}) {
    SCOPED_TRACE(ratio);
    RenderHarness h(64);
    RegisterTestSeq();
    SeqTables()[1] = std::vector<float>(1000);
    for (size_t k = 0; k < 1000; ++k) SeqTables()[1][k] = 0.75f * std::sin(0.05f * static_cast<float>(k));
    DirtyRealTimeMemory(h.world());
    ASSERT_TRUE(Start(h, PitchShiftDef(0.05f, ratio), kId));
    const Outputs out = RenderOutputs(h, kId, 12000);  // memory 8192
    for (size_t k = 0; k < out[0].size(); ++k) ASSERT_LE(std::fabs(out[0][k]), 0.7501f) << k;
  }
}

// A steady sine through a fixed ratio, once the warm-up is over: each grain
// reads the input at `ratio` samples per sample, so it plays a sine of
// ratio × f at the input's level; the grains start a quarter frame (2400
// samples) apart, each reading ratio - 1 times that further back, and with f
// chosen so that f × |ratio - 1| × 2400 samples is a whole number of periods
// they are all in phase. Their windows sum to 2 and the output is half the
// sum: one sine of ratio × f at the input's own amplitude. Fitted here by
// least squares over a whole number of its periods: the level a halved output
// would miss by half, and a residue that a wrong frequency would fill.
TEST(PitchShift, SteadySineComesOutAtRatioTimesItsFrequencyAndItsOwnLevel) {
  struct Shift {
    float ratio;
    double inHz;
  };
  constexpr double kRate = 48000.0;
  constexpr double kAmplitude = 0.5;
  constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
  for (const Shift& c : {Shift{1.f, 220.0}, Shift{2.f, 220.0}, Shift{0.5f, 440.0}, Shift{1.5f, 440.0}}) {
    SCOPED_TRACE(std::to_string(c.ratio) + std::string(" × ").append(std::to_string(c.inHz)) + " Hz");
    RenderHarness h(64);
    RegisterTestSeq();
    // 2400 samples hold 11 periods of 220 Hz and 22 of 440 Hz: the table
    // repeats without a seam.
    SeqTables()[1] = std::vector<float>(2400);
    for (size_t k = 0; k < 2400; ++k)
      SeqTables()[1][k] = static_cast<float>(kAmplitude * std::sin(kTwoPi * c.inHz * static_cast<double>(k) / kRate));
    ASSERT_TRUE(Start(h, PitchShiftDef(0.2f, c.ratio), kId));  // memory 32768, frames of 9600
    const Outputs out = RenderOutputs(h, kId, 48000);

    // The last 9600 samples: past the warm-up and the first frame after it,
    // and a whole number of periods of 220, 440 and 660 Hz.
    const double w = kTwoPi * static_cast<double>(c.ratio) * c.inHz / kRate;
    constexpr size_t kFirst = 38400, kCount = 9600;
    double sinPart = 0, cosPart = 0, power = 0;
    for (size_t k = kFirst; k < kFirst + kCount; ++k) {
      const double y = out[0][k], t = static_cast<double>(k);
      sinPart += y * std::sin(w * t);
      cosPart += y * std::cos(w * t);
      power += y * y;
    }
    sinPart *= 2.0 / kCount;
    cosPart *= 2.0 / kCount;
    const double level = std::hypot(sinPart, cosPart);
    EXPECT_NEAR(level, kAmplitude, 0.002 * kAmplitude) << "the sine of ratio × f";
    EXPECT_NEAR(std::sqrt(power / kCount), kAmplitude / std::sqrt(2.0), 0.002 * kAmplitude) << "RMS";
    double worst = 0;
    for (size_t k = kFirst; k < kFirst + kCount; ++k) {
      const double t = static_cast<double>(k);
      worst = std::max(worst, std::fabs(out[0][k] - (sinPart * std::sin(w * t) + cosPart * std::cos(w * t))));
    }
    EXPECT_LT(worst, 0.002 * kAmplitude) << "nothing but the sine of ratio × f";
  }
}

TEST(PitchShift, WindowsThatCannotBeSized) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {0.5f};
  int32_t id = kId;
  for (float window : {kNaN, kInf, -kInf, 1e9f, 3600.f * 24.f}) {
    SCOPED_TRACE(window);
    ASSERT_TRUE(Start(h, PitchShiftDef(window, 1.f, std::string("w").append(std::to_string(id))), id));
    EXPECT_EQ(LastUnit(h, id)->mDone, 1);
    EXPECT_TRUE(Silent(RenderOutputs(h, id, 128)[0]));
    EXPECT_EQ(CountLines(h.TakeLog(),
                         "PitchShift_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
              1);
    ++id;
  }
  // The shortest window (three samples) works.
  ASSERT_TRUE(Start(h, PitchShiftDef(-1.f, 1.f, "shortest"), id));
  EXPECT_EQ(static_cast<PitchShiftState*>(LastUnit(h, id))->frameSize, 4);
  EXPECT_EQ(LastUnit(h, id)->mDone, 0);
}

}  // namespace
}  // namespace orvane::test
