// The table-lookup and selection units: the cases of each buffer unit in its
// three forms at every block length, Shaper on a "cheby" wavetable, Select's
// choices, and TWindex's odds.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/unit_render.h"

namespace orvane {
namespace {

using test::Rate;
using test::Rendered;
using test::RenderHarness;
using test::SynthDefBuilder;
using test::SynthDefInput;

using ::orvane::test::kNaN;

// Tables, each in its own buffer (made with "b_alloc" and "b_setn").
enum TableId : int32_t { kEight = 1, kFour, kScale, kSteps, kOne, kCheby, kOdd, kWide };

void MakeTables(RenderHarness& h) {
  test::BufTable(h, kEight, {10.f, 11.f, 12.f, 13.f, 14.f, 15.f, 16.f, 17.f});
  test::BufTable(h, kFour, {0.f, 1.f, 2.f, 3.f});
  test::BufTable(h, kScale, {0.f, 2.f, 4.f, 5.f, 7.f, 9.f, 11.f});
  test::BufTable(h, kSteps, {0.f, 10.f, 20.f});
  test::BufTable(h, kOne, {42.f});
  // 2x^2 from -1 to 1 as a wavetable of 256 points: T2(x) + 1.
  ASSERT_EQ(test::BufAlloc(h, kCheby, 512), 0);
  ASSERT_EQ(test::BufGen(h, kCheby, "cheby", 6, {0.f, 1.f}), 0);
  // A wavetable of two points (a = 1, 3, then 5) and an odd sample after it.
  test::BufTable(h, kOdd, {-1.f, 2.f, 1.f, 2.f, 1000.f});
  // 131072 samples (65536 points) of the wavetable of x: a(j) = j.
  std::vector<float> wide(131072);
  for (size_t j = 0; j < wide.size(); j += 2) {
    wide[j] = static_cast<float>(j / 2) - 1.f;
    wide[j + 1] = 1.f;
  }
  test::BufTable(h, kWide, wide);
}

// Forms: block length 1 ("1"), input 1 at audio rate ("a"), at control rate ("k").
enum Form { kOne1, kAudio, kControl };

struct Row {
  std::string unit;
  int32_t table;
  float x;
  float one;    // expected in the one-sample form
  float block;  // expected in the other two
  float tolerance = 0.f;
};

std::vector<Row> Rows() {
  return {
      // Index clips to the table.
      {"Index", kEight, -3.f, 10.f, 10.f},
      {"Index", kEight, 13.f, 17.f, 17.f},
      {"Index", kEight, 2.9f, 12.f, 12.f},
      {"Index", kEight, kNaN, 10.f, 10.f},
      {"Index", kEight, 1e30f, 10.f, 10.f},  // beyond 32 bits: the conversion's INT32_MIN, clipped to 0
      // IndexL interpolates, its upper neighbour clipped.
      {"IndexL", kEight, 1.25f, 11.25f, 11.25f},
      {"IndexL", kEight, 7.f, 17.f, 17.f},
      {"IndexL", kEight, 9.5f, 17.f, 17.f},
      // FoldIndex on 4: 0 1 2 3 2 1 0 1 ...
      {"FoldIndex", kFour, 4.f, 2.f, 2.f},
      {"FoldIndex", kFour, 6.f, 0.f, 0.f},
      {"FoldIndex", kFour, 7.f, 1.f, 1.f},
      {"FoldIndex", kFour, -1.f, 1.f, 1.f},
      {"FoldIndex", kOne, 5.f, 42.f, 42.f},
      // WrapIndex floors in the one-sample form, truncates in the others.
      {"WrapIndex", kEight, -1.f, 17.f, 17.f},
      {"WrapIndex", kEight, -0.5f, 17.f, 10.f},
      {"WrapIndex", kEight, 9.f, 11.f, 11.f},
      {"WrapIndex", kEight, kNaN, 10.f, 10.f},
      // DegreeToKey on a major scale, 12 steps an octave.
      {"DegreeToKey", kScale, 7.f, 12.f, 12.f},
      {"DegreeToKey", kScale, -1.f, -1.f, -1.f},
      {"DegreeToKey", kScale, -7.f, -12.f, -12.f},
      {"DegreeToKey", kScale, 15.f, 26.f, 26.f},
      {"DegreeToKey", kScale, 2.5f, 4.f, 4.f},
      // NaN: degree INT32_MIN, octave count (INT32_MIN + 1) / 7 - 1, key 5.
      {"DegreeToKey", kScale, kNaN, 9.f + static_cast<float>(int64_t{12} * -306783379),
       9.f + static_cast<float>(int64_t{12} * -306783379)},
      // DetectIndex: exact equality, or -1.
      {"DetectIndex", kScale, 5.f, 3.f, 3.f},
      {"DetectIndex", kScale, 6.f, -1.f, -1.f},
      {"DetectIndex", kScale, kNaN, -1.f, -1.f},
      // IndexInBetween on 0, 10, 20.
      {"IndexInBetween", kSteps, 15.f, 1.5f, 1.5f},
      {"IndexInBetween", kSteps, 25.f, 2.f, 2.f},
      {"IndexInBetween", kSteps, -5.f, 0.f, 0.f},
      {"IndexInBetween", kSteps, 10.f, 1.f, 1.f},
      // Shaper through 2x^2: clipped at 1 (the last point's end), 2 x^2 inside.
      {"Shaper", kCheby, 2.f, 2.f, 2.f, 1e-4f},
      {"Shaper", kCheby, 0.5f, 0.5f, 0.5f, 1e-4f},
      {"Shaper", kCheby, -1.f, 2.f, 2.f, 1e-4f},
      {"Shaper", kCheby, kNaN, 2.f, 2.f, 1e-4f},  // NaN reads point 0: x = -1
      // Two points from an odd table: the fifth sample is never read.
      {"Shaper", kOdd, 1.f, 5.f, 5.f, 2e-3f},
      {"Shaper", kOdd, 0.f, 3.f, 3.f},
      // A table of one sample has no point: silent.
      {"Shaper", kOne, 0.5f, 0.f, 0.f},
      // 65536 points: the end of the last point is still inside the table.
      {"Shaper", kWide, 1.f, 65536.f, 65536.f, 0.01f},
  };
}

// The unit under test, input 1 from a control of value x at the form's rate.
SynthDefBuilder LookupDef(const std::string& name, const Row& row, Form form) {
  SynthDefBuilder d(name);
  d.addControl("x", row.x);
  if (form == kAudio)
    d.controlUnit("AudioControl", Rate::Audio);
  else
    d.controlUnit();
  std::vector<SynthDefInput> in{d.constant(static_cast<float>(row.table)), d.control(0)};
  if (row.unit == "DegreeToKey") in.push_back(d.constant(12.f));
  d.addUnit(row.unit, Rate::Audio, in, 1);
  return d;
}

TEST(LookupUnits, CasesInEveryFormAndBlockLength) {
  const std::vector<Row> rows = Rows();
  for (int32_t block : {1, 10, 48, 64}) {
    RenderHarness h(block);
    test::EnsureOscUnits();
    MakeTables(h);
    int32_t id = 1000;
    for (const Row& row : rows) {
      const std::vector<Form> forms = block == 1 ? std::vector<Form>{kOne1} : std::vector<Form>{kAudio, kControl};
      for (Form form : forms) {
        SCOPED_TRACE(row.unit + std::string(" x = ").append(std::to_string(row.x)) +
                     std::string(" at block length ").append(std::to_string(block)) +
                     (form == kAudio     ? " (audio)"
                      : form == kControl ? " (control)"
                                         : ""));
        // One definition name, replaced by each row: the World holds 64.
        const Rendered r = test::RenderIn(h, LookupDef("lookup", row, form), id, 128);
        EXPECT_EQ(h.Free(id), 0);
        ++id;
        ASSERT_EQ(r.samples.size(), 128u);
        const float expected = form == kOne1 ? row.one : row.block;
        for (size_t k = 0; k < r.samples.size(); ++k) {
          if (row.tolerance == 0.f)
            ASSERT_EQ(r.samples[k], expected) << k;
          else
            ASSERT_NEAR(r.samples[k], expected, row.tolerance) << k;
        }
      }
    }
  }
}

TEST(LookupUnits, ABufferWithoutDataIsSilentAndAChangedNumberIsFollowed) {
  RenderHarness h(64);
  test::EnsureOscUnits();
  MakeTables(h);
  SynthDefBuilder d("follow");
  d.addControl("buf", 12.f);  // no data
  d.addControl("x", 2.f);
  d.controlUnit();
  d.addUnit("Index", Rate::Audio, {d.control(0), d.control(1)}, 1);
  const Rendered r = test::RenderIn(h, d, 1000, 64 * 4, [&](Graph*, int block) {
    if (block == 1) {
      ASSERT_EQ(h.Set(1000, "buf", static_cast<float>(kEight)), 0);
    }
    if (block == 2) {
      ASSERT_EQ(test::BufFree(h, kEight), 0);
    }
    if (block == 3) {
      ASSERT_EQ(h.Set(1000, "buf", static_cast<float>(kFour)), 0);
    }
  });
  for (int k = 0; k < 64; ++k) ASSERT_EQ(r.samples[k], 0.f) << k;
  for (int k = 64; k < 128; ++k) ASSERT_EQ(r.samples[k], 12.f) << k;
  for (int k = 128; k < 192; ++k) ASSERT_EQ(r.samples[k], 0.f) << k;  // freed while read
  for (int k = 192; k < 256; ++k) ASSERT_EQ(r.samples[k], 2.f) << k;
}

TEST(LookupUnits, ShaperGlidesToANewControlValueOverTheBlock) {
  // Through the wavetable of x (65536 points, a(j) = j), input x reads
  // 32768 (x + 1): a change from 0 to 0.5 moves by 1/64 of it per sample.
  RenderHarness h(64);
  test::EnsureOscUnits();
  MakeTables(h);
  SynthDefBuilder d("glide");
  d.addControl("x", 0.f);
  d.controlUnit();
  d.addUnit("Shaper", Rate::Audio, {d.constant(static_cast<float>(kWide)), d.control(0)}, 1);
  const Rendered r = test::RenderIn(h, d, 1000, 64 * 3, [&](Graph*, int block) {
    if (block == 1) {
      ASSERT_EQ(h.Set(1000, "x", 0.5f), 0);
    }
  });
  for (int k = 0; k < 64; ++k) ASSERT_NEAR(r.samples[k], 32768.f, 0.01f) << k;
  for (int k = 0; k < 64; ++k) ASSERT_NEAR(r.samples[64 + k], 32768.f * (1.f + 0.5f * k / 64.f), 0.01f) << k;
  for (int k = 128; k < 192; ++k) ASSERT_NEAR(r.samples[k], 49152.f, 0.01f) << k;
}

TEST(LookupUnits, SelectChoosesAnInputAndHoldsOneThatIsNotAudio) {
  // Inputs: 1 an audio control (value 5), 2 a constant 7, 3 a control-rate
  // value 9. A selector is clipped to the choices.
  struct Case {
    float selector;
    bool audioSelector;
    float expected;
  };
  const std::vector<Case> cases = {
      {-1.f, false, 5.f}, {0.f, false, 5.f}, {1.f, false, 7.f}, {2.9f, false, 9.f},  {40.f, false, 9.f},
      {kNaN, false, 5.f}, {1.f, true, 7.f},  {2.f, true, 9.f},  {-1e30f, true, 5.f},
  };
  for (int32_t block : {64, 10, 1}) {
    RenderHarness h(block);
    test::EnsureOscUnits();
    int32_t id = 1000;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("selector ").append(std::to_string(c.selector)) + (c.audioSelector ? " (audio)" : "") +
                   " at block " + std::to_string(block));
      SynthDefBuilder d("select");
      d.addControl("five", 5.f);
      d.addControl("selector", c.selector);
      const int audio = d.controlUnit("AudioControl", Rate::Audio);
      d.addControl("nine", 9.f);
      d.addControl("selector2", c.selector);
      const int control = d.controlUnit();
      (void)control;
      const SynthDefInput selector = c.audioSelector ? SynthDefBuilder::output(audio, 1) : d.control(3);
      d.addUnit("Select", Rate::Audio, {selector, SynthDefBuilder::output(audio, 0), d.constant(7.f), d.control(2)}, 1);
      const Rendered r = test::RenderIn(h, d, id, 128);
      EXPECT_EQ(h.Free(id), 0);
      ++id;
      ASSERT_EQ(r.samples.size(), 128u);
      for (size_t k = 0; k < r.samples.size(); ++k) ASSERT_EQ(r.samples[k], c.expected) << k;
    }
  }
}

// The share of each index TWindex draws over `triggers` triggers, an
// audio-rate trigger rising every fourth sample (SinOsc at a quarter of the
// sample rate, phase pi/4: +, +, -, -).
std::map<int, double> TWindexShares(float normalize, int triggers) {
  RenderHarness h(64);
  test::EnsureOscUnits();
  SynthDefBuilder d("draw");
  const int trig = d.addUnit("SinOsc", Rate::Audio, {d.constant(12000.f), d.constant(0.7853982f)}, 1);
  d.addUnit("TWindex", Rate::Audio, {d.output(trig), d.constant(normalize), d.constant(0.2f), d.constant(0.3f)}, 1);
  const Rendered r = test::RenderIn(h, d, 1000, 4 * (triggers + 1));
  std::map<int, double> shares;
  for (int m = 1; m <= triggers; ++m) shares[static_cast<int>(r.samples[static_cast<size_t>(4 * m)])] += 1.0 / triggers;
  return shares;
}

TEST(LookupUnits, TWindexDrawsByItsWeights) {
  // Not normalised: the weights against 1, and past them the input count (4).
  std::map<int, double> plain = TWindexShares(0.f, 10000);
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_NEAR(plain[0], 0.2, 0.02);
  EXPECT_NEAR(plain[1], 0.3, 0.02);
  EXPECT_NEAR(plain[4], 0.5, 0.02);
  // Normalised (flag exactly 1): against their sum.
  std::map<int, double> normal = TWindexShares(1.f, 10000);
  EXPECT_EQ(normal.size(), 2u);
  EXPECT_NEAR(normal[0], 0.4, 0.02);
  EXPECT_NEAR(normal[1], 0.6, 0.02);
}

TEST(LookupUnits, TWindexAtControlRateDrawsOnRisingTriggersOnly) {
  // Weights 1 and 1, normalised: each draw gives 0 or 1. The trigger control
  // alternates 0 and 1 by block: a block whose trigger fell keeps the index.
  RenderHarness h(64);
  test::EnsureOscUnits();
  SynthDefBuilder d("drawk");
  d.addControl("trig", 0.f);
  d.controlUnit();
  d.addUnit("TWindex", Rate::Audio, {d.control(0), d.constant(1.f), d.constant(1.f), d.constant(1.f)}, 1);
  constexpr int kBlocks = 200;
  const Rendered r = test::RenderIn(h, d, 1000, 64 * kBlocks, [&](Graph*, int block) {
    ASSERT_EQ(h.Set(1000, "trig", static_cast<float>(block % 2)), 0);
  });
  int changes = 0;
  for (int b = 0; b < kBlocks; ++b) {
    const float index = r.samples[static_cast<size_t>(64 * b)];
    ASSERT_TRUE(index == 0.f || index == 1.f) << index;
    for (int k = 1; k < 64; ++k) ASSERT_EQ(r.samples[static_cast<size_t>(64 * b + k)], index) << b;
    if (b > 0 && index != r.samples[static_cast<size_t>(64 * b - 1)]) {
      ++changes;
      ASSERT_EQ(b % 2, 1) << "a draw without a rising trigger at block " << b;
    }
  }
  EXPECT_GT(changes, 20);  // about half of the 100 rising triggers
}

}  // namespace
}  // namespace orvane
