// The range and conversion units rendered in synths: a table of values
// through each unit, a control bound that steps (plain forms store the
// ramp's accumulated end, Clip's vector forms the new value), and "Clip"
// with crossed bounds (clamped by the plain forms, lo from the vector ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ugens/lf/range_units.h"
#include "ugens/noise_render.h"
#include "ugens/test_units.h"
#include "ugens/unit_render.h"
#include "ugens/unit_signal_render.h"

namespace orvane::test {
namespace {

// `name` at audio rate on an audio-rate constant x (a TestLine), the other
// inputs constants; its first sample after one block.
float Through(const std::string& name, float x, const std::vector<float>& rest, int32_t block = 64) {
  NoiseRig rig(block);
  SynthDefBuilder d("r");
  const int line = d.addUnit("TestLine", Rate::Audio, {d.constant(x), d.constant(0.f)}, 1);
  std::vector<SynthDefInput> in = {SynthDefBuilder::output(line)};
  for (float v : rest) in.push_back(d.constant(v));
  const int u = d.addUnit(name, Rate::Audio, in, 1);
  EXPECT_TRUE(rig.Start(d));
  return rig.Collect(rig.unit(u), 1)[static_cast<size_t>(block) - 1];
}

TEST(RangeUnits, ValuesThroughEachUnit) {
  struct Row {
    const char* name;
    float x;
    std::vector<float> rest;
    float want;
    float tolerance;
  };
  const std::vector<Row> rows = {
      {"Wrap", 2.5f, {0.f, 1.f}, 0.5f, 0.f},
      {"Wrap", -0.25f, {0.f, 1.f}, 0.75f, 0.f},
      {"Wrap", 7.f, {0.5f, 0.5f}, 0.5f, 0.f},
      {"Wrap", -7.f, {0.5f, 0.5f}, 0.5f, 0.f},
      {"Wrap", 0.25f, {0.f, 1.f}, 0.25f, 0.f},
      {"Fold", 1.25f, {0.f, 1.f}, 0.75f, 0.f},
      {"Fold", 3.25f, {0.f, 1.f}, 0.75f, 0.f},
      {"Fold", -0.5f, {0.f, 1.f}, 0.5f, 0.f},
      {"ModDif", 0.1f, {0.9f, 1.f}, 0.2f, 1e-6f},
      {"ModDif", 0.9f, {0.1f, 1.f}, 0.2f, 1e-6f},
      {"Clip", 5.f, {-1.f, 1.f}, 1.f, 0.f},
      {"Clip", -5.f, {-1.f, 1.f}, -1.f, 0.f},
      {"InRange", 0.f, {0.f, 1.f}, 1.f, 0.f},
      {"InRange", 1.f, {0.f, 1.f}, 1.f, 0.f},
      {"InRange", 1.0000001f, {0.f, 1.f}, 0.f, 0.f},
      {"InRange", -1e-7f, {0.f, 1.f}, 0.f, 0.f},
      {"LinExp", 0.f, {0.f, 1.f, 20.f, 20000.f}, 20.f, 0.f},
      {"LinExp", 1.f, {0.f, 1.f, 20.f, 20000.f}, 20000.f, 0.02f},
      {"LinExp", 0.5f, {0.f, 1.f, 20.f, 20000.f}, 632.4555f, 0.01f},
      {"AmpComp", 300.f, {300.f, 0.3333f}, 1.f, 1e-6f},
      {"AmpComp", 2400.f, {300.f, 1.f / 3.f}, 0.5f, 1e-6f},
      {"AmpCompA", 340.f, {340.f, 0.32f, 1.f}, 1.f, 1e-6f},
      {"AmpCompA", 2512.f, {340.f, 0.32f, 1.f}, 0.32f, 1e-3f},
      {"Unwrap", 0.25f, {0.f, 1.f}, 0.25f, 0.f},
  };
  for (const Row& r : rows) {
    for (int32_t block : {64, 10, 1}) {
      const float got = Through(r.name, r.x, r.rest, block);
      if (r.tolerance == 0.f)
        EXPECT_EQ(got, r.want) << r.name << "(" << r.x << ") at " << block;
      else
        EXPECT_NEAR(got, r.want, r.tolerance) << r.name << "(" << r.x << ") at " << block;
    }
  }
  // The curve's lowest point, by its bits.
  EXPECT_NEAR(lf::AmpCompA_Curve(2512.0), -0.1575371167435, 1e-4);
  EXPECT_GT(lf::AmpCompA_Curve(2000.0), lf::AmpCompA_Curve(2512.0));
  EXPECT_GT(lf::AmpCompA_Curve(3000.0), lf::AmpCompA_Curve(2512.0));
}

TEST(RangeUnits, InRectAndUnwrap) {
  NoiseRig rig(64);
  SynthDefBuilder d("rect");
  const int x = d.addUnit("TestLine", Rate::Audio, {d.constant(-1.f), d.constant(0.05f)}, 1);
  const int y = d.addUnit("TestLine", Rate::Audio, {d.constant(0.5f), d.constant(0.f)}, 1);
  const int u = d.addUnit("InRect", Rate::Audio,
                          {SynthDefBuilder::output(x), SynthDefBuilder::output(y), d.constant(0.f), d.constant(0.f),
                           d.constant(1.f), d.constant(1.f)},
                          1);
  // A saw wrapped into [0, 1) unwraps to the line it came from.
  const int saw = d.addUnit("TestLine", Rate::Audio, {d.constant(0.f), d.constant(0.125f)}, 1);
  const int wrapped =
      d.addUnit("Wrap", Rate::Audio, {SynthDefBuilder::output(saw), d.constant(0.f), d.constant(1.f)}, 1);
  const int unwrapped =
      d.addUnit("Unwrap", Rate::Audio, {SynthDefBuilder::output(wrapped), d.constant(0.f), d.constant(1.f)}, 1);
  ASSERT_TRUE(rig.Start(d));
  const auto out = rig.Collect({rig.unit(u), rig.unit(unwrapped)}, 1);
  for (size_t i = 0; i < 64; ++i) {
    const float xi = -1.f + 0.05f * float(i);
    EXPECT_EQ(out[0][i], (xi >= 0.f && xi <= 1.f) ? 1.f : 0.f) << i;
    EXPECT_EQ(out[1][i], 0.125f * float(i)) << i;
  }
}

TEST(RangeUnits, UnwrapFollowsWrappedLinesUpAndDown) {
  // A line wrapped into [lo, hi) fed as a signal, unwrapped: each row's
  // output is modelled from the samples fed.
  struct Row {
    const char* name;
    float start, slope, lo, hi;
  };
  const std::vector<Row> rows = {
      {"rising", 0.f, 0.125f, 0.f, 1.f},
      {"falling", 0.f, -0.125f, 0.f, 1.f},
      {"falling from above, bounds given high first", 0.75f, -0.3f, 1.f, -1.f},
      {"falling fast, the wrap landing inside the half range", 0.f, -0.45f, -1.f, 1.f},
      {"rising and falling", 0.5f, 0.f, -1.f, 1.f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const float top = std::max(row.lo, row.hi), bottom = std::min(row.lo, row.hi);
    const float range = std::fabs(top - bottom), half = range * 0.5f;
    std::vector<float> line(200), in(200);
    for (size_t i = 0; i < line.size(); ++i) {
      // The last row swings: 0.5 + 3 sin, turning every 50 samples or so.
      line[i] = row.slope != 0.f ? row.start + row.slope * float(i)
                                 : row.start + 3.f * static_cast<float>(std::sin(0.06 * double(i)));
      in[i] = line[i] - std::floor((line[i] - bottom) / range) * range;
    }
    SignalRender r(64);
    const std::vector<float> got = r.Run({"Unwrap", {row.lo, row.hi}}, {in}, int(in.size()))[0];
    // The constructor sees the signal's bus before it is written: 0, inside
    // every row's range.
    float offset = 0.f, previous = 0.f;
    for (size_t i = 0; i < in.size(); ++i) {
      if (std::fabs(in[i] - previous) > half) offset += previous > in[i] ? range : -range;
      previous = in[i];
      ASSERT_EQ(got[i], in[i] + offset) << i;
      // Up to the wrapping's rounding, the line itself.
      ASSERT_NEAR(got[i], line[i], 1e-4) << i;
    }
  }
}

TEST(RangeUnits, LinExpReadsBoundsAtTheirRates) {
  // Each bound scalar, a control that changes before block 2 (read once a
  // block), or an audio-rate line (read per sample); the signal TestWave.
  enum Kind { kScalar, kControl, kAudio };
  struct Row {
    const char* name;
    Kind srcLo, srcHi, dstLo, dstHi;
  };
  const std::vector<Row> rows = {
      {"control source and destination", kControl, kControl, kControl, kControl},
      {"control destination only", kScalar, kScalar, kControl, kScalar},
      {"audio source, control destination", kAudio, kControl, kScalar, kControl},
      {"audio source and destination", kAudio, kScalar, kScalar, kAudio},
      {"control source, audio destination", kScalar, kControl, kAudio, kScalar},
  };
  const float before[4] = {-1.f, 1.f, 20.f, 2000.f}, after[4] = {-0.8f, 1.2f, 30.f, 3000.f};
  const float slopes[4] = {-0.001f, 0.002f, 0.01f, 1.f};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Kind kinds[4] = {row.srcLo, row.srcHi, row.dstLo, row.dstHi};
    for (int32_t block : {64, 10}) {
      NoiseRig rig(block);
      SynthDefBuilder d("linexp");
      for (int k = 0; k < 4; ++k) d.addControl(std::string("b").append(std::to_string(k)), before[k]);
      d.controlUnit();
      const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
      std::vector<SynthDefInput> in = {SynthDefBuilder::output(wave)};
      for (int k = 0; k < 4; ++k) {
        if (kinds[k] == kScalar) in.push_back(d.constant(before[k]));
        if (kinds[k] == kControl) in.push_back(d.control(k));
        if (kinds[k] == kAudio)
          in.push_back(SynthDefBuilder::output(
              d.addUnit("TestLine", Rate::Audio, {d.constant(before[k]), d.constant(slopes[k])}, 1)));
      }
      const int u = d.addUnit("LinExp", Rate::Audio, in, 1);
      ASSERT_TRUE(rig.Start(d));
      for (int b = 0; b < 5; ++b) {
        for (int k = 0; k < 4 && b == 2; ++k) {
          ASSERT_EQ(rig.f.h.Set(1000, std::string("b").append(std::to_string(k)), after[k]), 0);
        }
        const std::vector<float> got = rig.Collect(rig.unit(u), 1);
        for (int32_t i = 0; i < block; ++i) {
          const uint32_t s = uint32_t(b * block + i);
          float v[4];
          for (int k = 0; k < 4; ++k)
            v[k] = kinds[k] == kAudio     ? before[k] + slopes[k] * float(s)
                   : kinds[k] == kControl ? (b >= 2 ? after[k] : before[k])
                                          : before[k];
          const float x = TestWaveValue(s);
          const double want = double(v[2]) * std::pow(double(v[3]) / v[2], (double(x) - v[0]) / (double(v[1]) - v[0]));
          ASSERT_NEAR(got[size_t(i)], want, 2e-5 * want) << block << " at " << s;
        }
      }
    }
  }
}

TEST(RangeUnits, ControlBoundStepRampsAcrossOneBlock) {
  // hi steps from 1 to 0 in block 1; the signal is 2, so the output is hi.
  for (int32_t block : {64, 10}) {
    SCOPED_TRACE(block);
    for (const char* name : {"Clip", "Fold"}) {
      NoiseRig rig(block);
      SynthDefBuilder d("step");
      d.addControl("hi", 1.f);
      d.controlUnit();
      const int line =
          d.addUnit("TestLine", Rate::Audio, {d.constant(std::string(name) == "Clip" ? 2.f : 1.f), d.constant(0.f)}, 1);
      const int u = d.addUnit(name, Rate::Audio, {SynthDefBuilder::output(line), d.constant(-1.f), d.control(0)}, 1);
      ASSERT_TRUE(rig.Start(d));
      EXPECT_EQ(rig.Collect(rig.unit(u), 1), std::vector<float>(size_t(block), 1.f));
      ASSERT_EQ(rig.f.h.Set(1000, "hi", 0.f), 0);
      const std::vector<float> ramp = rig.Collect(rig.unit(u), 1);
      const float step = (0.f - 1.f) * static_cast<float>(1.0 / block);
      float hi = 1.f;
      const bool vector = block == 64 && std::string(name) == "Clip";
      EXPECT_EQ(ramp[0], 1.f) << "the first sample still uses the old bound";
      for (int32_t i = 0; i < block; ++i, hi += step) {
        // Fold of 1 at a bound below it reflects: 2 hi - 1. The vector
        // form's lanes accumulate by groups, within rounding of the serial
        // ramp.
        const float want = std::string(name) == "Clip" ? hi : (hi + hi) - 1.f;
        if (vector)
          EXPECT_NEAR(ramp[size_t(i)], want, 1e-6) << name << " " << i;
        else
          EXPECT_EQ(ramp[size_t(i)], want) << name << " " << i;
      }
      const float stored = static_cast<lf::BoundsState*>(rig.unit(u))->mHi;
      if (vector)
        EXPECT_EQ(stored, 0.f) << "the vector form stores the new value";
      else
        EXPECT_EQ(stored, hi) << "a plain form stores the accumulated end";
    }
  }
}

TEST(RangeUnits, ClipWithCrossedBounds) {
  // lo 1, hi -1 over TestRamp's whole numbers -50 .. 50: the plain forms
  // clamp into [-1, 1], the vector forms give lo.
  for (int32_t block : {30, 64, 48}) {
    NoiseRig rig(block);
    SynthDefBuilder d("crossed");
    const int ramp = d.addUnit("TestRamp", Rate::Audio, {}, 1);
    const int u = d.addUnit("Clip", Rate::Audio, {SynthDefBuilder::output(ramp), d.constant(1.f), d.constant(-1.f)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const std::vector<float> got = rig.Collect(rig.unit(u), 4);
    for (size_t s = 0; s < got.size(); ++s) {
      const float x = TestRampValue(static_cast<uint32_t>(s));
      const float want = block % 16 == 0 ? 1.f : std::fmax(-1.f, std::fmin(x, 1.f));
      ASSERT_EQ(got[s], want) << block << " at " << s;
    }
  }
}

TEST(RangeUnits, ClipVectorFormsMatchThePlainOnesForOrderedBounds) {
  // Every pairing of bound rates: audio (a TestLine), scalar, control held
  // and control stepping.
  enum Kind { kAudio, kScalar, kControl };
  for (Kind lo : {kAudio, kScalar, kControl}) {
    for (Kind hi : {kAudio, kScalar, kControl}) {
      std::vector<std::vector<float>> runs;
      for (int32_t block : {64, 48, 40}) {
        NoiseRig rig(block);
        SynthDefBuilder d("clip");
        d.addControl("lo", -0.5f);
        d.addControl("hi", 0.5f);
        d.controlUnit();
        const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
        auto bound = [&](Kind k, int control, float v) {
          if (k == kScalar) return d.constant(v);
          if (k == kControl) return d.control(control);
          return SynthDefBuilder::output(d.addUnit("TestLine", Rate::Audio, {d.constant(v), d.constant(0.f)}, 1));
        };
        const SynthDefInput l = bound(lo, 0, -0.5f), h = bound(hi, 1, 0.5f);
        const int u = d.addUnit("Clip", Rate::Audio, {SynthDefBuilder::output(wave), l, h}, 1);
        ASSERT_TRUE(rig.Start(d));
        std::vector<float> out;
        for (int b = 0; b < 6; ++b) {
          if (b == 2) rig.f.h.Set(1000, "hi", 0.25f);
          const std::vector<float> x = rig.Collect(rig.unit(u), 1);
          out.insert(out.end(), x.begin(), x.end());
        }
        out.resize(240);
        runs.push_back(out);
      }
      // Without a stepping control bound the forms agree exactly; with one,
      // within the ramp's rounding (and block 48 ramps over other samples).
      for (size_t s = 0; s < 80; ++s) EXPECT_EQ(runs[0][s], runs[2][s]) << lo << hi << " " << s;
      for (size_t s = 0; s < 240; ++s) {
        EXPECT_LE(runs[0][s], 0.5f);
        EXPECT_GE(runs[0][s], -0.5f);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::test
