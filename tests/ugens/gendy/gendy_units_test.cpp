// The dynamic stochastic oscillators: the step distributions and the fold,
// "Gendy3"'s exact period and its zero breakpoints, a fixed wave with zero
// scales, memory sizes that are too small or more than the pool can give
// (the alloc-failed path, and every array obtained returned at the end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "server/world.h"
#include "ugens/gendy/gendy_units.h"
#include "ugens/noise_render.h"
#include "ugens/unit_render.h"

namespace orvane::test {
namespace {

// Sweeps selectors on both sides of 1 .. 6 and parameters 0 and 2, which lie outside the clamp of
// 0.0001 .. 1 in the reference formulas. An unclamped 0 would divide by zero in several of them.
TEST(GendyUnits, DistributionsMapIntoTheUnitRange) {
  for (int32_t which = -1; which <= 8; ++which) {
    for (float a : {0.f, 0.0001f, 0.5f, 1.f, 2.f}) {
      for (float f : {0.f, 0.5f, 0.999f}) {
        const float v = Gendy_Distribution(which, a, f);
        // Within single-precision rounding of the ends.
        EXPECT_GE(v, -1.f - 1e-6f) << which << " a " << a << " f " << f;
        EXPECT_LE(v, 1.f + 1e-6f) << which << " a " << a << " f " << f;
      }
    }
  }
  // Outside 1 .. 6 the linear distribution; 6 the parameter itself.
  EXPECT_EQ(Gendy_Distribution(0, 0.3f, 0.75f), 0.5f);
  // Selector 7 takes the linear form just as 0 does: 2 × 0.75 - 1 = 0.5, with the parameter 0.3
  // ignored.
  EXPECT_EQ(Gendy_Distribution(7, 0.3f, 0.75f), 0.5f);
  // Here the roles swap: 2 × 0.75 - 1 = 0.5 comes from the parameter, and the random number 0.1
  // has no effect.
  EXPECT_EQ(Gendy_Distribution(6, 0.75f, 0.1f), 0.5f);
}

// The step distributions and the fold written again from their formulas,
// in single precision.
float RefDistribution(int32_t which, float a, float f) {
  // The lower bound keeps the divisors below away from zero: at a = 0, cases 1 to 5 would all
  // divide by 0. The upper bound keeps the logarithms and tangents finite.
  a = std::max(std::min(a, 1.f), 0.0001f);
  switch (which) {
    // The scaling pins the ends: f = 0 gives tan(-atan(10a)) = -10a, and dividing by a and by 10
    // leaves -1. f = 0.5 gives 0.
    case 1: return std::tan(std::atan(10.f * a) * (2.f * f - 1.f)) * (1.f / a) * 0.1f;
    // With a = 1 and f = 0, b is 0.001 and c is 0.999, so the result is log(999) / log(1/999) =
    // -1. The factors 0.998 and 0.499 keep b and c off 0 and 1, where the logarithm is infinite.
    case 2: {
      const float b = (f - 0.5f) * 0.998f * a + 0.5f, c = 0.499f * a + 0.5f;
      return std::log((1.f - b) / b) / std::log((1.f - c) / c);
    }
    // This one falls as f rises: f = 0 leaves log(0.001), which scales to about +1, while f = 1
    // leaves log(1) = 0 and so -1. The 0.001 offset keeps the logarithm finite at f = 0, and k
    // stays just under pi/2 so the tangent is finite at a = 1.
    case 3: {
      const float k = 1.5692255f;
      return std::log(std::tan(k * a * f) / std::tan(k * a) * 0.999f + 0.001f) * -0.1447648f * 2.f - 1.f;
    }
    case 4: {
      const float pi = static_cast<float>(M_PI);
      return std::sin((f - 0.5f) * pi * a) / std::sin(a * (pi / 2.f));
    }
    // f = 0 gives log(1) = 0 and so -1, and f = 1 makes the quotient 1 and so +1. The factor 0.999
    // keeps both logarithms finite when a is 1.
    case 5: return std::log(1.f - f * 0.999f * a) / std::log(1.f - 0.999f * a) * 2.f - 1.f;
    case 6: return 2.f * a - 1.f;
    default: return 2.f * f - 1.f;
  }
}

// Folds x by reflection at both bounds, which repeats every 2r. For -1 .. 1 and x = 1.5, p is 2.5,
// past r = 2 by 0.5, so the result is 1 - 0.5 = 0.5. A value outside needs upper > lower, since
// fmod by 0 is NaN.
float RefMirror(float lower, float upper, float x) {
  // Values already inside, bounds included, come back untouched, free of the rounding that
  // subtracting and adding the lower bound could bring.
  if (x >= lower && x <= upper) return x;
  const float r = upper - lower;
  float p = std::fmod(x - lower, 2.f * r);
  // fmod keeps the sign of x - lower, so a value below the range needs one more period: for 0 .. 1
  // and -3.25, p is -1.25, then 0.75.
  if (p < 0.f) p += 2.f * r;
  return p <= r ? lower + p : upper - (p - r);
}

// The tolerance is relative above magnitude 1 and absolute below it. Parameter 3 goes through the
// clamp and must behave as 1.
TEST(GendyUnits, DistributionsOneToFiveFollowTheirFormulas) {
  for (int32_t which = 1; which <= 5; ++which) {
    for (float a : {0.05f, 0.3f, 0.8f, 1.f, 3.f}) {
      for (float f : {0.f, 0.1f, 0.37f, 0.5f, 0.9f, 0.999f}) {
        const float want = RefDistribution(which, a, f);
        EXPECT_NEAR(Gendy_Distribution(which, a, f), want, 1e-5f * std::max(1.f, std::fabs(want)))
            << which << " a " << a << " f " << f;
      }
    }
  }
}

// The expected values are exact: -3.25 in 0 .. 1 reflects to 0.75, and the last case checks that
// the upper bound itself counts as inside.
TEST(GendyUnits, MirrorFoldsIntoTheRange) {
  EXPECT_EQ(Gendy_Mirror(-1.f, 1.f, 1.5f), 0.5f);
  EXPECT_EQ(Gendy_Mirror(-1.f, 1.f, -1.5f), -0.5f);
  EXPECT_EQ(Gendy_Mirror(-1.f, 1.f, 0.25f), 0.25f);
  EXPECT_EQ(Gendy_Mirror(0.f, 1.f, 2.5f), 0.5f);
  EXPECT_EQ(Gendy_Mirror(0.f, 1.f, -3.25f), 0.75f);
  EXPECT_EQ(Gendy_Mirror(0.01f, 1.f, 1.f), 1.f);
}

// At 65536 Hz the sample duration is 2^-16, so phases add up exactly.
constexpr double kExactRate = 65536.0;

TEST(GendyUnits, Gendy3PeriodIsOneOverItsFrequency) {
  // 512 Hz: 128 samples per period; breakpoint 0 starts each period at 0.
  RenderHarness h(64, kExactRate);
  RegisterTestUnits();
  SynthDefBuilder d("g3");
  const int u = d.addUnit("Gendy3", Rate::Audio,
                          {d.constant(1.f), d.constant(1.f), d.constant(1.f), d.constant(1.f), d.constant(512.f),
                           d.constant(0.5f), d.constant(0.5f), d.constant(12.f), d.constant(12.f)},
                          1);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("g3", 1000), 0);
  Unit* unit = h.Synth(1000)->mUnits[u];
  std::vector<float> out;
  for (int b = 0; b < 20; ++b) {
    h.RenderBlock();
    out.insert(out.end(), unit->mOutBuf[0], unit->mOutBuf[0] + 64);
  }
  // Guards against a silent unit, which would satisfy the zero checks at every 128th sample
  // without running a wave at all.
  bool moves = false;
  for (size_t s = 0; s < out.size(); ++s) {
    if (s % 128 == 0) {
      EXPECT_EQ(out[s], 0.f) << s;
    }
    // Only finiteness is asked for, not a range: a segment shorter than the phase step can be
    // extrapolated beyond its end amplitudes, as the Gendy3 model below shows.
    EXPECT_TRUE(std::isfinite(out[s])) << s;
    moves = moves || out[s] != 0.f;
  }
  EXPECT_TRUE(moves);
  EXPECT_TRUE(h.TakeLog().empty());
}

TEST(GendyUnits, Gendy3NeverAimsPastItsBreakpointList) {
  // Many breakpoints at control rate (a sample is 1/750 of a second): most
  // are shorter than a sample and dropped, so the kept segments end well
  // before 1 and the phase spends samples in the gap. There the segment is
  // the list's last entry and its target amplitude 0.
  NoiseRig rig(64);
  // 2000 breakpoints share one period, so the average share is 1/2000, well under the 1/750 sample
  // duration. The last input, 0, puts the whole memory in use.
  SynthDefBuilder d("g3k");
  const int u = d.addUnit("Gendy3", Rate::Control,
                          {d.constant(1.f), d.constant(3.f), d.constant(1.f), d.constant(1.f), d.constant(37.f),
                           d.constant(1.f), d.constant(1.f), d.constant(2000.f), d.constant(0.f)},
                          1);
  ASSERT_TRUE(rig.Start(d));
  auto* s = static_cast<Gendy3State*>(rig.unit(u));
  int inGap = 0;
  for (int b = 0; b < 2000; ++b) {
    const float v = rig.Collect(rig.unit(u), 1)[0];
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(s->mIndex, 0);
    ASSERT_LE(s->mIndex, s->mListLast);
    ASSERT_LT(s->mListLast, 2000);
    if (s->mIndex == s->mListLast) {
      ++inGap;
      ASSERT_EQ(s->mNextAmp, 0.f) << b;
    }
  }
  // Without at least one visit to the last entry, the amplitude check inside the loop would never
  // have run and the test would prove nothing about the gap.
  EXPECT_GT(inGap, 0);
}

TEST(GendyUnits, ZeroScalesRepeatAFixedWave) {
  // Equal frequency bounds: every segment lasts 1 / (512 × 4) s = 32
  // samples, four breakpoints make a period of 128.
  for (const char* name : {"Gendy1", "Gendy2"}) {
    RenderHarness h(64, kExactRate);
    RegisterTestUnits();
    SynthDefBuilder d("g");
    std::vector<SynthDefInput> in = {d.constant(1.f),   d.constant(1.f),   d.constant(1.f), d.constant(1.f),
                                     d.constant(512.f), d.constant(512.f), d.constant(0.f), d.constant(0.f),
                                     d.constant(4.f),   d.constant(0.f)};
    if (std::string(name) == "Gendy2") {
      in.push_back(d.constant(1.17f));
      in.push_back(d.constant(0.31f));
    }
    const int u = d.addUnit(name, Rate::Audio, in, 1);
    ASSERT_TRUE(h.AddDef(d));
    // Copied before the synth exists, because construction already draws from this generator.
    const RGen before = h.world()->mRandomGenerators[0];
    ASSERT_EQ(h.NewSynth("g", 1000), 0);
    Unit* unit = h.Synth(1000)->mUnits[u];
    std::vector<float> out;
    for (int b = 0; b < 12; ++b) {
      h.RenderBlock();
      out.insert(out.end(), unit->mOutBuf[0], unit->mOutBuf[0] + 64);
    }
    // The first period is left out because it starts its first segment from amplitude 0. One
    // period later the same segment starts from breakpoint 0's own amplitude, and from there on
    // samples repeat exactly: the phase step 1/32 adds up without rounding.
    for (size_t s = 128; s + 128 < out.size(); ++s) ASSERT_EQ(out[s], out[s + 128]) << name << " at " << s;
    // The walks still draw, whatever the scale.
    EXPECT_FALSE(RefTaus(before).Same(h.world()->mRandomGenerators[0]));
  }
}

// "Gendy1" and "Gendy2" walked from the synth's generator: construction's
// draws, then at every breakpoint the steps, the folds and the new speed.
struct GendyWalk {
  bool second;  // Gendy2
  RefTaus g;
  int32_t ampDist, durDist;
  float ampParam, durParam, minFreq, maxFreq, ampScale, durScale, mapA, mapC;
  int32_t used;
  std::vector<float> amp{}, dur{}, ampStep{}, durStep{};
  // Starting at 1 makes the first Step take a breakpoint at once, so the speed of 100 is replaced
  // before it is ever added to the phase.
  double phase = 1.0;
  float factor = static_cast<float>(1.0 / kExactRate), cur = 0.f, next = 0.f, speed = 100.f;
  int32_t index = 0;

  // Folds into -1 .. 1 with period 4: 1.5 becomes 0.5, 3.5 becomes -0.5, and -1.5 becomes 2.5 and
  // then -0.5. Only one period is added to negative values, so v must not be below -5; with scales
  // up to 1 the sums passed in stay within about ±2.
  float Fold1(float v) const {
    if (v > 1.f || v < -1.f) {
      if (v < 0.f) v += 4.f;
      v = std::fmod(v, 4.f);
      if (v > 1.f) v = v < 3.f ? 2.f - v : v - 4.f;
    }
    return v;
  }
  float Step() {
    if (phase >= 1.0) {
      phase -= 1.0;
      const int32_t size = static_cast<int32_t>(amp.size());
      // A used count of 0 or one larger than the memory means the whole memory: 6 with 4 used
      // walks 4 breakpoints, 5 with 0 used walks all 5.
      const int32_t n = used >= 1 && used <= size ? used : size;
      // The index moves before it is used, so a walk with several breakpoints starts at breakpoint
      // 1, not 0.
      index = (index + 1) % n;
      float v, d;
      if (!second) {
        // The amplitude takes its random number before the duration does. Swapping the two would
        // hand each the other's number and break the match with the unit.
        v = Fold1(RefDistribution(ampDist, ampParam, g.Uniform()) * ampScale + amp[size_t(index)]);
        amp[size_t(index)] = v;
        d = RefDistribution(durDist, durParam, g.Uniform()) * durScale + dur[size_t(index)];
        // Reflects the duration into 0 .. 1: 1.3 becomes 0.7, and -0.3 becomes 2 - 1.7 = 0.3.
        if (d > 1.f)
          d = 2.f - std::fmod(d, 2.f);
        else if (d < 0.f)
          d = 2.f - std::fmod(d + 2.f, 2.f);
        dur[size_t(index)] = d;
      } else {
        // Gendy2's amplitude number comes from the segment start amplitude rather than the
        // generator, so each breakpoint draws only once, for the duration. The first breakpoint
        // has cur = 0 and mapC = 0.31, hence m = 0.31. cur must be read here, before it is
        // replaced below.
        const float m = std::fabs(std::fmod(cur * mapA + mapC, 1.f));
        // The walk has two levels: the distribution moves a stored step, folded into ±1, and the
        // scaled step then moves the amplitude. Both are kept for the breakpoint's next visit.
        float step = RefMirror(-1.f, 1.f, RefDistribution(ampDist, ampParam, m) + ampStep[size_t(index)]);
        ampStep[size_t(index)] = step;
        v = RefMirror(-1.f, 1.f, step * ampScale + amp[size_t(index)]);
        amp[size_t(index)] = v;
        step = RefMirror(-1.f, 1.f, RefDistribution(durDist, durParam, g.Uniform()) + durStep[size_t(index)]);
        durStep[size_t(index)] = step;
        d = RefMirror(0.f, 1.f, step * durScale + dur[size_t(index)]);
        dur[size_t(index)] = d;
      }
      // A larger d makes the segment faster, not longer. With 300 .. 2000 Hz, d = 0.5 and 12
      // breakpoints, the speed is 1150 × 12 / 65536, about 0.21 per sample, or roughly five
      // samples.
      speed = ((maxFreq - minFreq) * d + minFreq) * factor * static_cast<float>(n);
      // The old target becomes the new start, which keeps the wave continuous across breakpoints.
      cur = next;
      next = v;
    }
    const float out = static_cast<float>((1.0 - phase) * cur + phase * next);
    phase += speed;
    return out;
  }
};

TEST(GendyUnits, WalksWithNonZeroScalesFollowTheirModel) {
  struct Row {
    const char* name;
    int32_t ampDist, durDist;
    float ampParam, durParam, ampScale, durScale;
    int32_t memory, used;
  };
  const std::vector<Row> rows = {
      {"Gendy1", 1, 2, 0.5f, 0.7f, 0.3f, 0.4f, 12, 12}, {"Gendy1", 3, 4, 0.9f, 0.2f, 0.8f, 0.9f, 6, 4},
      {"Gendy1", 5, 0, 0.4f, 1.f, 1.f, 1.f, 5, 0},      {"Gendy2", 1, 2, 0.5f, 0.7f, 0.3f, 0.4f, 12, 12},
      {"Gendy2", 4, 5, 0.6f, 0.8f, 0.9f, 0.25f, 7, 3},  {"Gendy2", 3, 1, 1.f, 0.3f, 0.5f, 0.7f, 8, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.ampDist) + "/" + std::to_string(row.durDist));
    const bool second = std::string(row.name) == "Gendy2";
    RenderHarness h(64, kExactRate);
    SynthDefBuilder d("g");
    std::vector<float> values = {
        float(row.ampDist), float(row.durDist), row.ampParam,      row.durParam,   300.f, 2000.f,
        row.ampScale,       row.durScale,       float(row.memory), float(row.used)};
    // Gendy2 takes two more inputs, the same 1.17 and 0.31 that the model receives as mapA and
    // mapC.
    if (second) values.insert(values.end(), {1.17f, 0.31f});
    std::vector<SynthDefInput> in;
    for (float v : values) in.push_back(d.constant(v));
    const int u = d.addUnit(row.name, Rate::Audio, in, 1);
    ASSERT_TRUE(h.AddDef(d));
    // The model's generator has to be copied before NewSynth, so that it can replay the
    // construction draws from the same state.
    GendyWalk w{second,       RefTaus(h.world()->mRandomGenerators[0]),
                row.ampDist,  row.durDist,
                row.ampParam, row.durParam,
                300.f,        2000.f,
                row.ampScale, row.durScale,
                1.17f,        0.31f,
                row.used};
    // Replays construction breakpoint by breakpoint: amplitude, duration, then for Gendy2 the two
    // steps. Filling one whole array before the next would give the values to the wrong
    // breakpoints.
    for (int32_t i = 0; i < row.memory; ++i) {
      w.amp.push_back(2.f * w.g.Uniform() - 1.f);
      w.dur.push_back(w.g.Uniform());
      if (second) {
        w.ampStep.push_back(2.f * w.g.Uniform() - 1.f);
        w.durStep.push_back(2.f * w.g.Uniform() - 1.f);
      }
    }
    ASSERT_EQ(h.NewSynth("g", 1000), 0);
    Unit* unit = h.Synth(1000)->mUnits[u];
    for (int b = 0; b < 40; ++b) {
      h.RenderBlock();
      for (int i = 0; i < 64; ++i) {
        const float want = w.Step();
        ASSERT_NEAR(unit->mOutBuf[0][i], want, 1e-5f) << "at " << b * 64 + i;
      }
    }
    // Equal generator states show that the unit drew exactly as many numbers as the model, which
    // the output comparison alone may not reveal.
    EXPECT_TRUE(w.g.Same(h.world()->mRandomGenerators[0]));
  }
}

// "Gendy3" walked from the synth's generator: every breakpoint moved once a
// period, the ones shorter than a sample dropped, then the segments.
struct Gendy3Walk {
  RefTaus g;
  int32_t ampDist, durDist;
  float ampParam, durParam, freq, ampScale, durScale;
  int32_t used;
  std::vector<float> amp{}, dur{}, listAmp{};
  std::vector<double> listShare{};
  double phase = 1.0, nextPos = 0.0, prevPos = 0.0;
  float factor = static_cast<float>(1.0 / kExactRate), prevAmp = 0.f, nextAmp = 0.f, interp = 1.f;
  int32_t segment = 0;

  float Step() {
    if (phase >= 1.0) {
      phase -= 1.0;
      const int32_t size = static_cast<int32_t>(amp.size());
      const int32_t n = used >= 1 && used <= size ? used : size;
      float sum = 0.f;
      for (int32_t j = 0; j < n; ++j) {
        // Breakpoint 0 draws no amplitude number and keeps its 0, so n breakpoints cost 2n - 1
        // draws per period.
        if (j >= 1)
          amp[size_t(j)] =
              RefMirror(-1.f, 1.f, RefDistribution(ampDist, ampParam, g.Uniform()) * ampScale + amp[size_t(j)]);
        // The lower bound 0.01 keeps the sum above zero, so the division that turns durations into
        // shares stays finite.
        dur[size_t(j)] =
            RefMirror(0.01f, 1.f, RefDistribution(durDist, durParam, g.Uniform()) * durScale + dur[size_t(j)]);
        sum += dur[size_t(j)];
      }
      // The shares in single precision, kept as doubles.
      const float scale = 1.f / sum;
      listAmp.clear();
      listShare.clear();
      for (int32_t j = 0; j < n; ++j) {
        const float share = scale * dur[size_t(j)];
        if (share >= factor) {
          listAmp.push_back(amp[size_t(j)]);
          listShare.push_back(share);
        }
      }
      // The closing entry gives the last kept segment its target, 0, matching breakpoint 0 at the
      // start of the next period. Its share of 2 reaches past the end of the period even when
      // dropped breakpoints leave the kept shares short of 1.
      listAmp.push_back(0.f);
      listShare.push_back(2.0);
      // With segment -1 and nextPos 0 the test below succeeds on this same sample and opens
      // segment 0 from the first listed amplitude.
      segment = -1;
      nextPos = 0.0;
      nextAmp = listAmp[0];
    }
    // At most one segment is entered per sample, so the phase may already be past its end. With
    // two leading shares of 0.001, the second sample at phase 1/128 gives t = 6.8 in segment 1, an
    // extrapolation that can leave ±1.
    if (phase >= nextPos) {
      ++segment;
      prevPos = nextPos;
      nextPos += listShare[size_t(segment)];
      prevAmp = nextAmp;
      // Reads one entry ahead, so segment must stop before the closing entry. It does for the rows
      // below: no share is small enough to be dropped, their sum is about 1, and the phase peaks
      // at 127/128.
      nextAmp = listAmp[size_t(segment) + 1];
      interp = static_cast<float>(1.0 / (nextPos - prevPos));
    }
    const double t = (phase - prevPos) * interp;
    const float out = static_cast<float>((1.0 - t) * prevAmp + t * nextAmp);
    phase += double(factor * freq);
    return out;
  }
};

TEST(GendyUnits, Gendy3WalksWithNonZeroScalesFollowTheirModel) {
  struct Row {
    int32_t ampDist, durDist;
    float ampParam, durParam, ampScale, durScale;
    int32_t memory, used;
  };
  const std::vector<Row> rows = {
      {1, 2, 0.5f, 0.7f, 0.3f, 0.4f, 12, 12},
      {3, 4, 0.9f, 0.2f, 0.8f, 0.9f, 6, 4},
      {5, 0, 0.4f, 1.f, 1.f, 0.5f, 8, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.ampDist) + "/" + std::to_string(row.durDist));
    RenderHarness h(64, kExactRate);
    SynthDefBuilder d("g3");
    std::vector<SynthDefInput> in;
    for (float v : {float(row.ampDist), float(row.durDist), row.ampParam, row.durParam, 512.f, row.ampScale,
                    row.durScale, float(row.memory), float(row.used)})
      in.push_back(d.constant(v));
    const int u = d.addUnit("Gendy3", Rate::Audio, in, 1);
    ASSERT_TRUE(h.AddDef(d));
    Gendy3Walk w{RefTaus(h.world()->mRandomGenerators[0]),
                 row.ampDist,
                 row.durDist,
                 row.ampParam,
                 row.durParam,
                 512.f,
                 row.ampScale,
                 row.durScale,
                 row.used};
    for (int32_t i = 0; i < row.memory; ++i) {
      w.amp.push_back(2.f * w.g.Uniform() - 1.f);
      w.dur.push_back(w.g.Uniform());
      w.g.Uniform();  // the breakpoint list's amplitude, replaced at the first period
    }
    // The number for breakpoint 0's amplitude is still drawn above, to stay in step with the
    // generator, and only then replaced by 0.
    w.amp[0] = 0.f;
    ASSERT_EQ(h.NewSynth("g3", 1000), 0);
    Unit* unit = h.Synth(1000)->mUnits[u];
    for (int b = 0; b < 20; ++b) {
      h.RenderBlock();
      for (int i = 0; i < 64; ++i) {
        const float want = w.Step();
        // The tolerance grows with the expected value because extrapolated short segments can
        // exceed 1.
        ASSERT_NEAR(unit->mOutBuf[0][i], want, 1e-5f * std::max(1.f, std::fabs(want))) << "at " << b * 64 + i;
      }
    }
    EXPECT_TRUE(w.g.Same(h.world()->mRandomGenerators[0]));
  }
}

// Builds the constant inputs for any of the three units with the given memory size. Gendy3 has a
// single frequency instead of two bounds, which moves its memory input from 8 to 7. Gendy1 uses
// just the first ten defaults.
std::vector<SynthDefInput> GendyInputs(SynthDefBuilder& d, const std::string& name, float memory) {
  std::vector<SynthDefInput> in;
  const size_t count = name == "Gendy1" ? 10 : name == "Gendy2" ? 12 : 9;
  const size_t memoryAt = name == "Gendy3" ? 7 : 8;
  const float defaults[12] = {1.f, 1.f, 1.f, 1.f, 440.f, 660.f, 0.5f, 0.5f, 12.f, 12.f, 1.17f, 0.31f};
  const float defaults3[9] = {1.f, 1.f, 1.f, 1.f, 440.f, 0.5f, 0.5f, 12.f, 12.f};
  for (size_t i = 0; i < count; ++i)
    in.push_back(d.constant(i == memoryAt ? memory : (name == "Gendy3" ? defaults3[i] : defaults[i])));
  return in;
}

// Sizes 0 and -1 must still give a working unit with one breakpoint, while 1e9 floats, about 4 GB,
// must fail to allocate and leave a silent, finished unit.
TEST(GendyUnits, MemorySizesTooSmallOrTooLarge) {
  for (const char* name : {"Gendy1", "Gendy2", "Gendy3"}) {
    for (float memory : {0.f, -1.f, 1e9f}) {
      SCOPED_TRACE(std::string(name) + std::string(" ").append(std::to_string(memory)));
      RenderHarness h(64, 48000.0);
      SynthDefBuilder d("g");
      const int u = d.addUnit(name, Rate::Audio, GendyInputs(d, name, memory), 1);
      // Played out, so the synth lives while its output is read: alone, a
      // unit that is done at once ends its synth in the first block, and the
      // output read after that is memory nobody writes.
      d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(u)}, 0);
      ASSERT_TRUE(h.AddDef(d));
      // Measured once the definition is in place, so that only the synth's own memory enters the
      // comparison at the end.
      const size_t freeBefore = World_FreeRtMemory(h.world());
      ASSERT_EQ(h.NewSynth("g", 1000), 0);
      Unit* unit = h.Synth(1000)->mUnits[u];
      std::vector<float> out;
      for (int b = 0; b < 4; ++b) {
        h.RenderBlock();
        out.insert(out.end(), unit->mOutBuf[0], unit->mOutBuf[0] + 64);
      }
      const std::vector<std::string> log = h.TakeLog();
      if (memory > 1.f) {
        EXPECT_EQ(CountLines(log, std::string(name) +
                                      "_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
                  1);
        EXPECT_EQ(unit->mDone, 1);
        EXPECT_TRUE(Silent(out));
      } else {
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(unit->mDone, 0);
        for (float v : out) EXPECT_LE(std::fabs(v), 1.f);
        // One breakpoint: Gendy3's breakpoint 0 stays at 0.
        EXPECT_EQ(Silent(out), std::string(name) == "Gendy3");
      }
      // A synth whose every unit is done ends by itself.
      if (h.Synth(1000)) {
        ASSERT_EQ(h.Free(1000), 0);
      }
      h.RenderBlock();
      EXPECT_EQ(World_FreeRtMemory(h.world()), freeBefore);
    }
  }
}

TEST(GendyUnits, AFailureAfterTheFirstArrayReturnsWhatWasObtained) {
  // A memory size whose first array fits in the pool and whose second does
  // not.
  for (const char* name : {"Gendy1", "Gendy2", "Gendy3"}) {
    RenderHarness h(64, 48000.0);
    // 60 % of the largest free block: if that holds 250000 floats, the size is 150000. The first
    // array leaves about 100000, too few for the second.
    const auto floats = static_cast<float>(RtPool_LargestFree(h.world()) / sizeof(float) * 6 / 10);
    SynthDefBuilder d("g");
    const int u = d.addUnit(name, Rate::Audio, GendyInputs(d, name, floats), 1);
    ASSERT_TRUE(h.AddDef(d));
    const size_t freeBefore = World_FreeRtMemory(h.world());
    ASSERT_EQ(h.NewSynth("g", 1000), 0);
    // Read before any block is rendered, so the constructor itself must have marked the unit done,
    // and the synth is still there to inspect.
    EXPECT_EQ(h.Synth(1000)->mUnits[u]->mDone, 1) << name;
    // A drop of more than half an array shows that the first allocation succeeded and is still
    // held. Otherwise the failure could have come at the first array, and the return of a partial
    // set would go untested.
    EXPECT_LT(World_FreeRtMemory(h.world()), freeBefore - size_t(floats) * sizeof(float) / 2) << name;
    EXPECT_EQ(
        CountLines(h.TakeLog(),
                   std::string(name) + "_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
        1);
    if (h.Synth(1000)) {
      ASSERT_EQ(h.Free(1000), 0);
    }
    h.RenderBlock();
    EXPECT_EQ(World_FreeRtMemory(h.world()), freeBefore) << name;
  }
}

}  // namespace
}  // namespace orvane::test
