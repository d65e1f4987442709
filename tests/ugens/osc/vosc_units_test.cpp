// The crossfading wavetable oscillators "VOsc" and "VOsc3". Most cases give
// buffer k the wavetable of a constant v[k] (every pair (v[k], 0)), so that
// the output is the blend of the two constants at the position's level: with
// v[k] = k it is the position itself, and with other constants it shows
// which pair each sample was read from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

constexpr int32_t kTable = 64;  // samples: a wavetable of 32 points
using ::orvane::test::kId;

// Buffer `buffer` as the wavetable of the constant v, made with "b_alloc"
// and "b_setn".
void ConstantTable(RenderHarness& h, int32_t buffer, float v, int32_t samples = kTable) {
  std::vector<float> t(static_cast<size_t>(samples), 0.f);
  for (size_t j = 0; j < t.size(); j += 2) t[j] = v;
  test::BufTable(h, buffer, t);
}

// The blend of the constants at position x (pair floor(x), floor(x) + 1).
double Blend(const std::vector<float>& v, double x) {
  const auto b = static_cast<size_t>(std::floor(x));
  if (b + 1 >= v.size()) return v.back();
  return v[b] + (static_cast<double>(v[b + 1]) - v[b]) * (x - static_cast<double>(b));
}

// The samples of a block that moves the position from s to t, cut as the
// units cut it: a segment ends at each whole position crossed, at sample
// floor(64 / (t - s) (e - s) + 0.5); within it the level runs linearly from
// the segment's start to its end on the pair below the segment.
std::vector<double> Sweep(const std::vector<float>& v, double s, double t) {
  std::vector<double> out;
  if (s == t) return std::vector<double>(64, Blend(v, s));
  const double d = t - s;
  double c = s;
  while (out.size() < 64) {
    const double e = d > 0 ? std::min(std::floor(c + 1), t) : std::max(std::ceil(c - 1), t);
    const int rendered = static_cast<int>(out.size());
    int m = 64 - rendered;
    if (e != t) m = std::clamp(static_cast<int>(std::floor(64 / d * (e - s) + 0.5)) - rendered, 1, m);
    const auto b = static_cast<size_t>(std::floor(std::min(c, e)));
    for (int j = 0; j < m; ++j) {
      const double level = c - b + (e - c) * j / m;
      out.push_back(v[b] + (static_cast<double>(v[b + 1]) - v[b]) * level);
    }
    c = e;
  }
  return out;
}

// VOsc (phase input 0) or VOsc3 (three frequencies) whose position is the
// control "pos".
SynthDefBuilder Crossfader(const std::string& unit, float position) {
  SynthDefBuilder d(unit);
  d.addControl("pos", position);
  d.controlUnit();
  if (unit == "VOsc")
    d.addUnit(unit, Rate::Audio, {d.control(0), d.constant(100.f), d.constant(0.f)}, 1);
  else
    d.addUnit(unit, Rate::Audio, {d.control(0), d.constant(100.f), d.constant(150.f), d.constant(200.f)}, 1);
  return d;
}

TEST(VOsc, PositionsSweptWithinABlock) {
  // Block 0 holds the first position, block 1 sweeps to the second, block 2
  // holds it. From 0.5 to 2.5 in 64 samples: 16 samples on pair (0, 1) with
  // the level 0.5 -> 1, 32 on (1, 2) going 0 -> 1, 16 on (2, 3) going 0 ->
  // 0.5, so that the position of sample k is 0.5 + k / 32; the reverse sweep
  // runs the pairs backwards. Sweeps whose crossings fall between samples
  // round them to the nearest. VOsc3 sums three readings.
  struct Case {
    std::vector<float> constants;
    float first, second;
  };
  const std::vector<float> identity = {0.f, 1.f, 2.f, 3.f};
  const std::vector<float> bent = {0.f, 5.f, 2.f, 3.f};  // a wrong pair shows
  const std::vector<Case> cases = {
      {identity, 0.5f, 2.5f}, {identity, 2.5f, 0.5f}, {bent, 0.5f, 2.5f}, {bent, 2.5f, 0.5f},
      {bent, 2.25f, 2.25f},   {bent, 0.f, 2.75f},     {bent, 2.9f, 0.1f},
  };
  for (const char* unit : {"VOsc", "VOsc3"}) {
    const float readings = std::string(unit) == "VOsc" ? 1.f : 3.f;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(unit) + std::string(" ").append(std::to_string(c.first)) +
                   std::string(" -> ").append(std::to_string(c.second)) + (c.constants == bent ? " (bent)" : ""));
      RenderHarness h(64);
      test::EnsureOscUnits();
      for (size_t k = 0; k < c.constants.size(); ++k) ConstantTable(h, static_cast<int32_t>(k), c.constants[k]);
      const Rendered r = test::RenderIn(h, Crossfader(unit, c.first), kId, 64 * 3, [&](Graph*, int block) {
        if (block == 1) {
          ASSERT_EQ(h.Set(kId, "pos", c.second), 0);
        }
      });
      ASSERT_EQ(r.samples.size(), 64u * 3);
      const std::vector<double> sweep = Sweep(c.constants, c.first, c.second);
      for (int k = 0; k < 64 * 3; ++k) {
        const double x = k < 64 ? Blend(c.constants, c.first) : k < 128 ? sweep[k - 64] : Blend(c.constants, c.second);
        // Levels in steps of 1/32 are exact; other steps accumulate roundings.
        ASSERT_NEAR(r.samples[k], readings * x, 1e-5) << "sample " << k;
      }
      if (std::fabs(c.second - c.first) == 2.f) {
        for (int k = 0; k < 64; ++k) {
          const double x = c.first + (c.second - c.first) * k / 64.0;
          ASSERT_EQ(r.samples[64 + k], static_cast<float>(readings * Blend(c.constants, x))) << "sample " << 64 + k;
        }
      }
    }
  }
}

TEST(VOsc, AWholePositionIsTheLowerBufferOfTheNextPair) {
  // 3.0 reads pair (3, 4) at level 0: with no buffer 4 the pair cannot be
  // read and the block is silent; 2.999 is still pair (2, 3).
  RenderHarness h(64);
  test::EnsureOscUnits();
  for (int32_t k = 0; k < 4; ++k) ConstantTable(h, k, static_cast<float>(k));
  const Rendered at3 = test::RenderIn(h, Crossfader("VOsc", 3.f), kId, 128);
  EXPECT_TRUE(test::Silent(at3.samples));
  const Rendered below = test::RenderIn(h, Crossfader("VOsc", 2.999f), kId + 1, 128);
  for (float x : below.samples) ASSERT_NEAR(x, 2.999f, 1e-6);
  ConstantTable(h, 4, 4.f);
  const Rendered with4 = test::RenderIn(h, Crossfader("VOsc", 3.f), kId + 2, 128);
  for (float x : with4.samples) ASSERT_EQ(x, 3.f);
}

TEST(VOsc, APairOfLocalBuffers) {
  // The World has 16 buffers, so position 16.25 names the synth's local
  // buffers 0 and 1 once the synth has them (set on its record here, as
  // "LocalBuf" would); until then it reads the World's 0 and 1.
  RenderHarness h(64);
  test::EnsureOscUnits();
  ASSERT_EQ(h.world()->mNumBuffers, 16u);
  ConstantTable(h, 0, 0.f);
  ConstantTable(h, 1, 1.f);
  std::vector<float> data[2];
  SoundBuffer local[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].assign(kTable, 0.f);
    for (int j = 0; j < kTable; j += 2) data[i][static_cast<size_t>(j)] = 10.f + static_cast<float>(i);
    local[i].mData = data[i].data();
    local[i].mChannels = 1;
    local[i].mSamples = kTable;
    local[i].mFrames = kTable;
  }
  for (const char* unit : {"VOsc", "VOsc3"}) {
    SCOPED_TRACE(unit);
    const float readings = std::string(unit) == "VOsc" ? 1.f : 3.f;
    const int32_t id = std::string(unit) == "VOsc" ? kId : kId + 1;
    const Rendered r = test::RenderIn(h, Crossfader(unit, 16.25f), id, 64 * 3, [&](Graph* g, int block) {
      if (block == 1) {
        g->mLocalBuffers = local;
        g->mLocalBufferCount = 2;
        g->mLocalBufferMax = 2;
      }
    });
    for (int k = 0; k < 64 * 3; ++k) ASSERT_EQ(r.samples[k], readings * (k < 64 ? 0.25f : 10.25f)) << k;
    // Only one local buffer: the pair is not wholly local, so World 0 and 1.
    Graph* g = h.Synth(id);
    g->mLocalBufferCount = 1;
    h.RenderBlock();
    EXPECT_EQ(g->mUnits[g->mNumUnits - 1]->mOutBuf[0][0], readings * 0.25f);
    g->mLocalBuffers = nullptr;
    g->mLocalBufferCount = g->mLocalBufferMax = 0;
  }
}

TEST(VOsc, TablesThatCannotBeRead) {
  struct Case {
    const char* what;
    int32_t first, second;  // sizes of buffers 0 and 1
    const char* warning;    // once per block and once for the first sample, or none
  };
  const std::vector<Case> cases = {
      {"sizes differ", kTable, 2 * kTable, nullptr},
      {"1000 samples", 1000, 1000, "Warning: size of wavetable not a power of two (%s)\n"},
      {"1 sample", 1, 1, "Warning: size of wavetable not a power of two (%s)\n"},
      {"262144 samples", 262144, 262144, "Warning: wave table too big (%s)\n"},
  };
  for (const char* unit : {"VOsc", "VOsc3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(unit) + ": " + c.what);
      RenderHarness h(64);
      test::EnsureOscUnits();
      ConstantTable(h, 0, 1.f, c.first);
      ConstantTable(h, 1, 2.f, c.second);
      const int blocks = 3;
      const Rendered r = test::RenderIn(h, Crossfader(unit, 0.5f), kId, 64 * blocks);
      EXPECT_TRUE(test::Silent(r.samples));
      if (c.warning) {
        char line[96];
        std::snprintf(line, sizeof line, c.warning, unit);
        EXPECT_EQ(test::CountLines(r.log, line), blocks + 1);
      } else {
        EXPECT_TRUE(r.log.empty()) << r.log[0];
      }
    }
  }
}

TEST(VOsc, AFreedBufferSilencesTheBlocksThatReadIt) {
  RenderHarness h(64);
  test::EnsureOscUnits();
  for (int32_t k = 0; k < 3; ++k) ConstantTable(h, k, static_cast<float>(k));
  const Rendered r = test::RenderIn(h, Crossfader("VOsc", 1.5f), kId, 64 * 4, [&](Graph*, int block) {
    if (block == 1) {
      ASSERT_EQ(test::BufFree(h, 2), 0);
    }
    if (block == 2) ConstantTable(h, 2, 2.f);
  });
  for (int k = 0; k < 64; ++k) ASSERT_EQ(r.samples[k], 1.5f) << k;
  for (int k = 64; k < 128; ++k) ASSERT_EQ(r.samples[k], 0.f) << k;
  for (int k = 128; k < 256; ++k) ASSERT_EQ(r.samples[k], 1.5f) << k;
}

// A sine wavetable in buffers 0 to 3 (made with "b_gen" "sine1").
void SineTables(RenderHarness& h) {
  for (int32_t k = 0; k < 4; ++k) {
    ASSERT_EQ(test::BufAlloc(h, k, 1024), 0);
    ASSERT_EQ(test::BufGen(h, k, "sine1", 7, {1.f, 0.f, 0.3f * static_cast<float>(k)}), 0);
  }
}

TEST(VOsc, AtAWholePositionIsOscOnThatBuffer) {
  // Level 0 reads table b alone: the phase arithmetic is Osc's, to the bit,
  // with a control-rate phase input (kk) and an audio-rate one (ka).
  for (bool audioPhase : {false, true}) {
    SCOPED_TRACE(audioPhase ? "audio phase" : "control phase");
    auto build = [&](const char* unit) {
      SynthDefBuilder d(unit);
      test::SynthDefInput phase = d.constant(0.7f);
      if (audioPhase) phase = d.output(d.addUnit("SinOsc", Rate::Audio, {d.constant(5.f), d.constant(0.f)}, 1));
      d.addUnit(unit, Rate::Audio, {d.constant(1.f), d.constant(333.f), phase}, 1);
      return d;
    };
    const std::vector<float> vosc = test::RenderLastUnit(64, build("VOsc"), 960, SineTables).samples;
    const std::vector<float> osc = test::RenderLastUnit(64, build("Osc"), 960, SineTables).samples;
    EXPECT_FALSE(test::Silent(osc));
    EXPECT_EQ(vosc, osc);
  }
}

TEST(VOsc, SameSamplesAtEveryBlockLength) {
  for (const char* unit : {"VOsc", "VOsc3"}) {
    std::vector<float> reference;
    for (int32_t block : test::kFormBlockSizes) {
      SynthDefBuilder d("steady");
      if (std::string(unit) == "VOsc")
        d.addUnit(unit, Rate::Audio, {d.constant(1.3f), d.constant(440.f), d.constant(0.2f)}, 1);
      else
        d.addUnit(unit, Rate::Audio, {d.constant(2.6f), d.constant(440.f), d.constant(554.f), d.constant(659.f)}, 1);
      const std::vector<float> got = test::RenderLastUnit(block, d, 960, SineTables).samples;
      if (reference.empty()) {
        EXPECT_FALSE(test::Silent(got)) << unit;
        reference = got;
      } else {
        ASSERT_EQ(got, reference) << unit << " at block length " << block;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
