// The pan family: steady gains at the positions the units' rules name, read
// from the server's sine table, the same at block sizes 64, 48, 10 and 1; a
// change that ramps over one block and then holds (the plain forms exactly as
// the rule says, the vector forms within rounding); hostile widths and
// positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "server/plugin_interface.h"
#include "ugens/trigger_render.h"

namespace orvane::test {
namespace {

// The table the units read: the interface's (filled by the first World), so
// a harness is made first when none exists yet.
float Sine(int32_t k) {
  static const float* table = [] {
    RenderHarness h(64);
    return PluginInterface_Get()->sineTable;
  }();
  return table[k];
}
float Cosine(int32_t k) { return Sine((k + 2048) & 8191); }

// The signal inputs: A(s) = s + 1, B(s) = -(s + 1) / 2, C(s) = (s % 7) - 3.
constexpr int kSamples = 130;
std::vector<float> Signal(int which) {
  std::vector<float> v;
  for (int s = 0; s < kSamples; ++s)
    v.push_back(which == 0   ? static_cast<float>(s + 1)
                : which == 1 ? -static_cast<float>(s + 1) / 2.f
                             : static_cast<float>(s % 7 - 3));
  return v;
}

// The equal-power index of a position, and Pan4's gain of a channel (left
// front, right front, left back, right back) at a point moved onto the
// square's edge when it lies outside.
int32_t EqualPowerIndex(float p) {
  const float k = p * 1024.f + 1024.f + 0.5f;
  return k != k ? 0 : std::clamp(static_cast<int32_t>(k), 0, 2048);
}
float Pan4Gain(float x, float y, float level, int ch) {
  if (std::fabs(x) > 1.f || std::fabs(y) > 1.f) {
    if (y > std::fabs(x)) {
      x = (y + x) / y - 1.f;
      y = 1.f;
    } else if (y < -std::fabs(x)) {
      x = (x - y) / -y - 1.f;
      y = -1.f;
    } else if (x > std::fabs(y)) {
      y = (y + x) / x - 1.f;
      x = 1.f;
    } else {
      y = (y - x) / -x - 1.f;
      x = -1.f;
    }
  }
  const int32_t kx = EqualPowerIndex(x), ky = EqualPowerIndex(y);
  const float side = ch % 2 == 0 ? Sine(2048 - kx) : Sine(kx);
  const float depth = ch < 2 ? Sine(ky) : Sine(2048 - ky);
  return level * depth * side;
}

// expected(channel, signals at the sample)
using Expect = std::function<float(int, const float*)>;

struct GainCase {
  SeqRow row;
  Expect expected;
};

std::vector<GainCase> GainCases() {
  const SeqIn A = SeqOf(Signal(0)), B = SeqOf(Signal(1)), C = SeqOf(Signal(2));
  const float w = 0.70710677f;
  return {
      {{"Pan2 centre: sineTable[1024] both sides", "Pan2", {A, CtlOf(0), CtlOf(1)}, Rate::Audio, 2},
       [](int, const float* x) { return x[0] * Sine(1024); }},
      {{"Pan2 at -1: all left", "Pan2", {A, CtlOf(-1), CtlOf(1)}, Rate::Audio, 2},
       [](int ch, const float* x) { return ch == 0 ? x[0] : x[0] * 0.f; }},
      {{"Pan2 at 0.5, level 0.5", "Pan2", {A, ConstOf(0.5f), ConstOf(0.5f)}, Rate::Audio, 2},
       [](int ch, const float* x) { return x[0] * (0.5f * Sine(ch == 0 ? 512 : 1536)); }},
      // 0.7 × 1024 + 1024 + 0.5 = 1741.3: the index is 1741, where leaving
      // out the half would give 1740.
      {{"Pan2 at 0.7: index 1741", "Pan2", {A, CtlOf(0.7f), CtlOf(1)}, Rate::Audio, 2},
       [](int ch, const float* x) { return x[0] * (1.f * Sine(ch == 0 ? 2048 - 1741 : 1741)); }},
      {{"XFade2 with an audio pan at 0.7: index 1741",
        "XFade2",
        {A, B, SeqOf(std::vector<float>(kSamples, 0.7f)), CtlOf(1)},
        Rate::Audio,
        1},
       [](int, const float* x) { return x[0] * (1.f * Sine(2048 - 1741)) + x[1] * (1.f * Sine(1741)); }},
      {{"LinPan2 at 2: right 1.5, left -0.5", "LinPan2", {A, CtlOf(2), CtlOf(1)}, Rate::Audio, 2},
       [](int ch, const float* x) { return x[0] * (ch == 0 ? -0.5f : 1.5f); }},
      // right = 0.5 × (0.5 × 0.5 + 0.5), left = 0.5 - right.
      {{"LinPan2 at 0.5, level 0.5: left 0.125, right 0.375", "LinPan2", {A, CtlOf(0.5f), CtlOf(0.5f)}, Rate::Audio, 2},
       [](int ch, const float* x) { return x[0] * (ch == 0 ? 0.125f : 0.375f); }},
      {{"LinPan2 with an audio position at 0.5, level 0.5",
        "LinPan2",
        {A, SeqOf(std::vector<float>(kSamples, 0.5f)), CtlOf(0.5f)},
        Rate::Audio,
        2},
       [](int ch, const float* x) { return x[0] * (ch == 0 ? 0.125f : 0.375f); }},
      {{"Balance2 at 0.25", "Balance2", {A, B, CtlOf(0.25f), CtlOf(1)}, Rate::Audio, 2},
       [](int ch, const float* x) { return ch == 0 ? x[0] * Sine(768) : x[1] * Sine(1280); }},
      {{"XFade2 at -1: A alone", "XFade2", {A, B, CtlOf(-1), CtlOf(1)}, Rate::Audio, 1},
       [](int, const float* x) { return x[0] * 1.f + x[1] * 0.f; }},
      {{"XFade2 centre", "XFade2", {A, B, CtlOf(0), CtlOf(2)}, Rate::Audio, 1},
       [](int, const float* x) { return x[0] * (2.f * Sine(1024)) + x[1] * (2.f * Sine(1024)); }},
      {{"LinXFade2 at 2 acts as 1: B", "LinXFade2", {A, B, ConstOf(2)}, Rate::Audio, 1},
       [](int, const float* x) { return x[1]; }},
      {{"LinXFade2 at 0 (control)", "LinXFade2", {A, C, CtlOf(0)}, Rate::Audio, 1},
       [](int, const float* x) { return x[0] * 0.5f + x[2] * 0.5f; }},
      {{"Pan4 at (0, 0)", "Pan4", {A, CtlOf(0), CtlOf(0), CtlOf(1)}, Rate::Audio, 4},
       [](int, const float* x) { return x[0] * (1.f * Sine(1024) * Sine(1024)); }},
      {{"Pan4 at (2, 0) moves to (1, 0)", "Pan4", {A, CtlOf(2), CtlOf(0), CtlOf(1)}, Rate::Audio, 4},
       [](int ch, const float* x) { return x[0] * (ch % 2 == 1 ? 1.f * Sine(1024) * 1.f : 0.f); }},
      // Outside the square, above, below, right and left of it.
      {{"Pan4 at (0.5, 2) moves to (0.25, 1)", "Pan4", {A, CtlOf(0.5f), CtlOf(2), CtlOf(1)}, Rate::Audio, 4},
       [](int ch, const float* x) { return x[0] * Pan4Gain(0.5f, 2.f, 1.f, ch); }},
      {{"Pan4 at (-0.5, -4) moves to (-0.125, -1)", "Pan4", {A, CtlOf(-0.5f), CtlOf(-4), CtlOf(0.5f)}, Rate::Audio, 4},
       [](int ch, const float* x) { return x[0] * Pan4Gain(-0.5f, -4.f, 0.5f, ch); }},
      {{"Pan4 at (4, -1) moves to (1, -0.25)", "Pan4", {A, CtlOf(4), CtlOf(-1), CtlOf(1)}, Rate::Audio, 4},
       [](int ch, const float* x) { return x[0] * Pan4Gain(4.f, -1.f, 1.f, ch); }},
      {{"Pan4 at (-2, 0.5) moves to (-1, 0.25)", "Pan4", {A, CtlOf(-2), CtlOf(0.5f), CtlOf(1)}, Rate::Audio, 4},
       [](int ch, const float* x) { return x[0] * Pan4Gain(-2.f, 0.5f, 1.f, ch); }},
      // An audio pan from -3 to 3 (C) is clamped at every sample.
      {{"LinXFade2 with an audio pan past both ends", "LinXFade2", {A, B, C}, Rate::Audio, 1},
       [](int, const float* x) {
         const float gainB = std::clamp(x[2], -1.f, 1.f) * 0.5f + 0.5f;
         return (x[1] - x[0]) * gainB + x[0];
       }},
      {{"Rotate2 a quarter turn", "Rotate2", {A, C, CtlOf(0.5f)}, Rate::Audio, 2},
       [](int ch, const float* x) {
         return ch == 0 ? x[0] * Cosine(2048) + x[2] * Sine(2048) : x[2] * Cosine(2048) - x[0] * Sine(2048);
       }},
      {{"PanAz 4 ch, width 2, position 0: channel 0 alone",
        "PanAz",
        {A, CtlOf(0), CtlOf(1), CtlOf(2), CtlOf(0)},
        Rate::Audio,
        4},
       [](int ch, const float* x) { return ch == 0 ? x[0] * Sine(2048) : 0.f; }},
      {{"PanAz 4 ch, width 0.5, position 0.25: silent",
        "PanAz",
        {A, CtlOf(0.25f), CtlOf(1), CtlOf(0.5f), CtlOf(0)},
        Rate::Audio,
        4},
       [](int, const float*) { return 0.f; }},
      {{"PanAz 4 ch, audio position 0.25, width 2",
        "PanAz",
        {A, SeqOf(std::vector<float>(kSamples, 0.25f)), CtlOf(1), CtlOf(2), CtlOf(0)},
        Rate::Audio,
        4},
       // c = (0.25 × 0.5 × 4 + 1 - i) × 0.5: channel 0 at 0.75, channel 1 at 0.25
       [](int ch, const float* x) { return ch == 0   ? Sine(3072) * x[0]
                                           : ch == 1 ? Sine(1024) * x[0]
                                                     : 0.f * x[0]; }},
      {{"PanB2 azimuth 0", "PanB2", {A, CtlOf(0), CtlOf(1)}, Rate::Audio, 3},
       [w](int ch, const float* x) {
         return x[0] * (ch == 0 ? 1.f * w : ch == 1 ? 1.f * Cosine(0) : -1.f * Sine(0));
       }},
      {{"PanB2 azimuth 0.5: Y = -input", "PanB2", {A, CtlOf(0.5f), CtlOf(1)}, Rate::Audio, 3},
       [w](int ch, const float* x) {
         return x[0] * (ch == 0 ? w : ch == 1 ? Cosine(2048) : -1.f * Sine(2048));
       }},
      {{"PanB2 azimuth -0.5: Y = +input", "PanB2", {A, CtlOf(-0.5f), CtlOf(1)}, Rate::Audio, 3},
       [w](int ch, const float* x) {
         return x[0] * (ch == 0 ? w : ch == 1 ? Cosine(6144) : -1.f * Sine(6144));
       }},
      {{"PanB elevation 1: W and Z", "PanB", {A, CtlOf(0.25f), CtlOf(1), CtlOf(2)}, Rate::Audio, 4},
       [w](int ch, const float* x) {
         const float g[4] = {2.f * w, 2.f * Cosine(1024) * Cosine(2048), -2.f * Sine(1024) * Cosine(2048),
                             2.f * Sine(2048)};
         return x[0] * g[ch];
       }},
      {{"BiPanB2 with A = B", "BiPanB2", {A, A, CtlOf(0.3f), CtlOf(1)}, Rate::Audio, 3},
       [w](int ch, const float* x) {
         const int32_t k = static_cast<int32_t>(0.3f * 4096.f);
         return ch == 0 ? (x[0] + x[0]) * w : (x[0] - x[0]) * (ch == 1 ? Cosine(k) : -Sine(k));
       }},
  };
}

TEST(PanUnits, SteadyGainsFromTheSineTableAtEveryBlockSize) {
  ASSERT_EQ(Sine(1024), 0.70710677f);
  for (const GainCase& c : GainCases()) {
    for (int32_t block : kFormBlockSizes) {
      SCOPED_TRACE(c.row.label + std::string(" at block ").append(std::to_string(block)));
      const Outputs out = RenderSeqRow(c.row, block, kSamples);
      ASSERT_EQ(out.size(), static_cast<size_t>(c.row.outputs));
      const std::vector<float> a = Signal(0), b = Signal(1), cc = Signal(2);
      for (int ch = 0; ch < c.row.outputs; ++ch) {
        std::vector<float> expected;
        for (int s = 0; s < kSamples; ++s) {
          const float x[3] = {a[static_cast<size_t>(s)], b[static_cast<size_t>(s)], cc[static_cast<size_t>(s)]};
          expected.push_back(c.expected(ch, x));
        }
        EXPECT_EQ(FirstDifference(out[static_cast<size_t>(ch)], expected), -1) << "channel " << ch;
      }
    }
  }
}

// DecodeB2, 4 loudspeakers, orientation 0: W × 0.7071 plus X × 0.5 and Y ×
// 0.5 turned a quarter per loudspeaker (channel 1 gets -Y, 2 gets -X, 3 +Y),
// up to the rounding of the rotation.
TEST(PanUnits, DecodeB2OntoFourLoudspeakers) {
  const SeqIn W = SeqOf(Signal(0)), X = SeqOf(Signal(1)), Y = SeqOf(Signal(2));
  const float gx[4] = {0.5f, 0.f, -0.5f, 0.f}, gy[4] = {0.f, -0.5f, 0.f, 0.5f};
  for (int32_t block : kFormBlockSizes) {
    SCOPED_TRACE(std::string("block ").append(std::to_string(block)));
    const Outputs out = RenderSeqRow({"", "DecodeB2", {W, X, Y, ConstOf(0)}, Rate::Audio, 4}, block, kSamples);
    ASSERT_EQ(out.size(), 4u);
    const std::vector<float> w = Signal(0), x = Signal(1), y = Signal(2);
    for (size_t ch = 0; ch < 4; ++ch)
      for (size_t s = 0; s < static_cast<size_t>(kSamples); ++s)
        ASSERT_NEAR(out[ch][s], w[s] * 0.70710677f + x[s] * gx[ch] + y[s] * gy[ch], 1e-5f * (1.f + std::fabs(w[s])))
            << "channel " << ch << " sample " << s;
  }
}

// Renders block by block with "n_set" before chosen blocks; every output.
Outputs Stepped(int32_t block, const SeqRow& row, int blocks, int changeAt, const std::string& control, float value) {
  RenderHarness h(block);
  Outputs all;
  if (!Start(h, SeqRowDef(row), 1000)) return all;
  all.resize(static_cast<size_t>(row.outputs));
  for (int b = 0; b < blocks; ++b) {
    if (b == changeAt) {
      EXPECT_EQ(h.Set(1000, control, value), 0);
    }
    const Outputs out = RenderOneBlock(h, 1000);
    for (size_t ch = 0; ch < all.size(); ++ch) all[ch].insert(all[ch].end(), out[ch].begin(), out[ch].end());
  }
  return all;
}

// The gains of Pan2, Balance2 and XFade2 (the equal-power pair of the
// position times the level) and of LinPan2 (right = level × (position × 0.5
// + 0.5), left = level - right), from the table as the rule reads it.
struct StereoGains {
  float g0, g1;
};
StereoGains EqualPowerGains(float position, float level) {
  const int32_t k = EqualPowerIndex(position);
  return {level * Sine(2048 - k), level * Sine(k)};
}
StereoGains LinearGains(float position, float level) {
  const float right = level * (position * 0.5f + 0.5f);
  return {level - right, right};
}

// What the two gains do to the signals: Pan2 and LinPan2 scale one signal
// onto two outputs, Balance2 each signal onto its own, XFade2 mixes both
// into one.
enum class StereoShape { kPan, kBalance, kXFade };

struct StereoRampCase {
  const char* label;
  const char* unit;
  StereoShape shape;
  bool linear;         // LinPan2's gains, else the equal-power pair
  bool audioPosition;  // the position is StereoPosition(s), per sample
  float position;      // a control-rate position's first value
  float level;
  int changed;  // the input "n_set" changes before the second block
  float value;
};

// An audio-rate position: -1 .. 1 in quarters.
float StereoPosition(int s) { return static_cast<float>(s % 9 - 4) / 4.f; }

// Output ch of the shape for the signals a, b at gains g.
float StereoOutput(StereoShape shape, int ch, float a, float b, StereoGains g) {
  switch (shape) {
    case StereoShape::kPan: return ch == 0 ? g.g0 * a : a * g.g1;
    case StereoShape::kBalance: return ch == 0 ? a * g.g0 : b * g.g1;
    case StereoShape::kXFade: return a * g.g0 + b * g.g1;
  }
  return 0.f;
}

// A change between blocks, of a control-rate position or of the level. With
// a control-rate position the next block ramps each gain from the old to the
// new value, sample j at old + j × (new - old) / block, and the block after
// holds the new gains; the plain form (block 10) is the rule exactly, the
// vector form (block 64) accumulates its lanes and agrees within rounding.
// With an audio-rate position each sample takes the gains of its own
// position at the level reached: the level grows from the stored one by
// (input - stored) / block per sample, and the value reached is stored.
TEST(PanUnits, StereoUnitsRampAChangeOverOneBlockThenHold) {
  using enum StereoShape;
  const StereoRampCase cases[] = {
      {"Pan2: the position moves", "Pan2", kPan, false, false, -1.f, 1.f, 1, 1.f},
      {"Pan2: the level moves, the position holds", "Pan2", kPan, false, false, 0.25f, 1.f, 2, 0.5f},
      {"Balance2: the level moves, the position holds", "Balance2", kBalance, false, false, -0.3f, 1.f, 3, 0.5f},
      {"XFade2: the level moves, the pan holds", "XFade2", kXFade, false, false, 0.6f, 1.f, 3, 0.5f},
      {"LinPan2: the level moves, the position holds", "LinPan2", kPan, true, false, 0.5f, 1.f, 2, 0.5f},
      {"Pan2: audio position, the level moves", "Pan2", kPan, false, true, 0.f, 1.f, 2, 0.5f},
      {"Balance2: audio position, the level moves", "Balance2", kBalance, false, true, 0.f, 2.f, 3, 0.5f},
      {"XFade2: audio pan, the level moves", "XFade2", kXFade, false, true, 0.f, 1.f, 3, 0.25f},
  };
  const std::vector<float> a = Signal(0), b = Signal(1);
  std::vector<float> positions;
  for (int s = 0; s < kSamples; ++s) positions.push_back(StereoPosition(s));
  for (const StereoRampCase& c : cases) {
    const int outputs = c.shape == kXFade ? 1 : 2;
    std::vector<SeqIn> inputs{SeqOf(a)};
    if (c.shape != kPan) inputs.push_back(SeqOf(b));
    inputs.push_back(c.audioPosition ? SeqOf(positions) : CtlOf(c.position));
    inputs.push_back(CtlOf(c.level));
    const int positionInput = static_cast<int>(inputs.size()) - 2;
    const auto gains = [&](float position, float level) {
      return c.linear ? LinearGains(position, level) : EqualPowerGains(position, level);
    };
    for (int32_t block : {64, 10}) {
      SCOPED_TRACE(std::string(c.label) + " at block " + std::to_string(block));
      const SeqRow row{"", c.unit, inputs, Rate::Audio, outputs};
      const Outputs out = Stepped(block, row, 3, 1, std::string("i").append(std::to_string(c.changed)), c.value);
      ASSERT_EQ(out.size(), static_cast<size_t>(outputs));
      const float slope = static_cast<float>(1.0 / block);
      const float position = c.changed == positionInput ? c.value : c.position;
      const float level = c.changed == positionInput ? c.level : c.value;
      const StereoGains from = gains(c.position, c.level), to = gains(position, level);
      const StereoGains step{(to.g0 - from.g0) * slope, (to.g1 - from.g1) * slope};
      float stored = c.level;  // the audio-position form's level reached
      for (int blk = 0; blk < 3; ++blk) {
        const float levelInput = blk == 0 ? c.level : level;
        const float levelStep = (levelInput - stored) * slope;
        float l = stored;
        for (int j = 0; j < block; ++j) {
          const int s = blk * block + j;
          const size_t at = static_cast<size_t>(s % kSamples);
          StereoGains g;
          if (c.audioPosition) {
            g = gains(positions[at], l);
            l += levelStep;
          } else {
            const float jf = static_cast<float>(j);
            g = blk == 0 ? from : blk == 1 ? StereoGains{from.g0 + jf * step.g0, from.g1 + jf * step.g1} : to;
          }
          for (int ch = 0; ch < outputs; ++ch) {
            const float expected = StereoOutput(c.shape, ch, a[at], b[at], g);
            const float got = out[static_cast<size_t>(ch)][static_cast<size_t>(s)];
            if (!c.audioPosition && block % 16 == 0 && blk == 1)
              ASSERT_NEAR(got, expected, 1e-5f * std::fabs(expected) + 1e-6f) << "channel " << ch << " sample " << s;
            else
              ASSERT_EQ(got, expected) << "channel " << ch << " sample " << s;
          }
        }
        stored = l;
      }
    }
  }
}

// The ambisonic encoders' gains as their rule gives them, in double: the
// table entry k is sin(2πk/8192), the azimuth index truncate(azimuth × 4096),
// the elevation index truncate(elevation × 2048), both wrapped into the
// table. Computed here without the server's table or the units' code.
struct AmbiPosition {
  float azimuth, elevation, gain;
};

double RuleSin(int32_t k) { return std::sin(2.0 * 3.14159265358979323846 * static_cast<double>(k & 8191) / 8192.0); }
double RuleCos(int32_t k) { return RuleSin(k + 2048); }

std::vector<double> AmbiGains(const std::string& unit, const AmbiPosition& p) {
  const int32_t ka = static_cast<int32_t>(p.azimuth * 4096.f) & 8191;
  const double gain = p.gain;
  std::vector<double> g = {gain / std::sqrt(2.0), gain * RuleCos(ka), -gain * RuleSin(ka)};
  if (unit == "PanB") {
    const int32_t ke = static_cast<int32_t>(p.elevation * 2048.f) & 8191;
    g[1] *= RuleCos(ke);
    g[2] *= RuleCos(ke);
    g.push_back(gain * RuleSin(ke));
  }
  return g;
}

// What output `ch` carries before its gain: BiPanB2 encodes A + B into W
// and A - B into X and Y; the others encode their one input everywhere.
double AmbiSignal(const std::string& unit, int ch, double a, double b) {
  if (unit != "BiPanB2") return a;
  return ch == 0 ? a + b : a - b;
}

// Every encoder starts at azimuth 0.25, elevation 0.3 (PanB's), level 1.
enum class AmbiParam { kAzimuth, kElevation, kLevel };
constexpr AmbiPosition kAmbiStart{0.25f, 0.3f, 1.f};

// The unit fed A (and B) and its position as controls "i<input>".
SeqRow AmbiRow(const std::string& unit) {
  const SeqIn A = SeqOf(Signal(0)), B = SeqOf(Signal(1));
  const AmbiPosition& p = kAmbiStart;
  if (unit == "BiPanB2") return {unit, unit, {A, B, CtlOf(p.azimuth), CtlOf(p.gain)}, Rate::Audio, 3};
  if (unit == "PanB") return {unit, unit, {A, CtlOf(p.azimuth), CtlOf(p.elevation), CtlOf(p.gain)}, Rate::Audio, 4};
  return {unit, unit, {A, CtlOf(p.azimuth), CtlOf(p.gain)}, Rate::Audio, 3};
}

std::string AmbiControl(const std::string& unit, AmbiParam param) {
  const int azimuth = unit == "BiPanB2" ? 2 : 1;
  const int level = unit == "PanB2" ? 2 : 3;
  return std::string("i").append(std::to_string(param == AmbiParam::kAzimuth     ? azimuth
                                                : param == AmbiParam::kElevation ? 2
                                                                                 : level));
}

AmbiPosition Moved(AmbiParam param, float value) {
  AmbiPosition p = kAmbiStart;
  if (param == AmbiParam::kAzimuth) p.azimuth = value;
  if (param == AmbiParam::kElevation) p.elevation = value;
  if (param == AmbiParam::kLevel) p.gain = value;
  return p;
}

struct AmbiRampCase {
  std::string unit;
  AmbiParam param;
  float value;  // set between the first and second block
};

// A position or level change between blocks: over the next block each gain
// moves from its old to its new value by (new - old) / block per sample
// (sample j at old + j × step), and the block after holds the new gains; a
// gain the change leaves alone holds throughout. Compared with the rule's
// gains within rounding (a gain off by one step of a 64-sample ramp misses
// by far more), at every block form, PanB2's vector one included.
TEST(PanUnits, AmbisonicEncodersRampAChangeOverOneBlockThenHold) {
  const std::vector<float> a = Signal(0), b = Signal(1);
  const AmbiRampCase cases[] = {
      {"PanB2", AmbiParam::kAzimuth, -0.6f},   // X and Y ramp, W holds
      {"PanB2", AmbiParam::kLevel, -0.5f},     // all three ramp through 0
      {"BiPanB2", AmbiParam::kAzimuth, 0.8f},  // X and Y ramp, W holds
      {"BiPanB2", AmbiParam::kLevel, 0.3f},    // all three ramp
      {"PanB", AmbiParam::kAzimuth, -0.6f},    // X and Y ramp, W and Z hold
      {"PanB", AmbiParam::kElevation, -0.7f},  // X, Y and Z ramp, W holds
      {"PanB", AmbiParam::kLevel, 2.5f},       // all four ramp
  };
  for (const AmbiRampCase& c : cases) {
    const AmbiPosition after = Moved(c.param, c.value);
    const std::vector<double> from = AmbiGains(c.unit, kAmbiStart), to = AmbiGains(c.unit, after);
    const std::string control = AmbiControl(c.unit, c.param);
    for (int32_t block : kFormBlockSizes) {
      SCOPED_TRACE(c.unit + " " + control + " to " + std::to_string(c.value) + " at block " + std::to_string(block));
      const Outputs out = Stepped(block, AmbiRow(c.unit), 3, 1, control, c.value);
      ASSERT_EQ(out.size(), from.size());
      for (size_t ch = 0; ch < out.size(); ++ch) {
        ASSERT_EQ(out[ch].size(), static_cast<size_t>(3 * block));
        for (int s = 0; s < 3 * block; ++s) {
          const int j = s - block;
          const double gain = s < block       ? from[ch]
                              : s < 2 * block ? from[ch] + (to[ch] - from[ch]) * j / block
                                              : to[ch];
          const double sa = a[static_cast<size_t>(s % kSamples)], sb = b[static_cast<size_t>(s % kSamples)];
          const double expected = AmbiSignal(c.unit, static_cast<int>(ch), sa, sb) * gain;
          ASSERT_NEAR(out[ch][static_cast<size_t>(s)], expected, 1e-5 * (std::fabs(sa) + std::fabs(sb) + 1.0))
              << "channel " << ch << " sample " << s;
        }
      }
    }
  }
}

// PanAz with a control-rate position: gains ramp from the old to the new
// ones over the block after a move; gains that stay 0 stay silent.
TEST(PanUnits, PanAzRampsAMoveAndHolds) {
  const SeqRow row{"", "PanAz", {SeqOf(Signal(0)), CtlOf(0), CtlOf(1), CtlOf(2), CtlOf(0)}, Rate::Audio, 4};
  const Outputs out = Stepped(10, row, 3, 1, "i1", 0.5f);
  ASSERT_EQ(out.size(), 4u);
  const std::vector<float> in = Signal(0);
  const float from[4] = {Sine(2048), 0.f, 0.f, 0.f},
              to[4] = {0.f, Sine(2048), 0.f, 0.f};  // position 0.5: channel 1 alone
  for (size_t ch = 0; ch < 4; ++ch) {
    const float step = (to[ch] - from[ch]) * 0.1f;
    for (int s = 0; s < 30; ++s) {
      const float gain = s < 10 ? from[ch] : s < 20 ? from[ch] + static_cast<float>(s - 10) * step : to[ch];
      ASSERT_EQ(out[ch][static_cast<size_t>(s)], in[static_cast<size_t>(s)] * gain)
          << "channel " << ch << " sample " << s;
    }
  }
}

// A width of 0 (which divides by zero) or a width, position or orientation
// that is not finite never indexes the table: those gains are 0.
TEST(PanUnits, PanAzHostileWidthsAndPositionsAreSilent) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Hostile {
    float pos, width, orientation;
  };
  for (const Hostile& c : {Hostile{0, 0, 0}, Hostile{0, nan, 0}, Hostile{0, inf, 0}, Hostile{nan, 2, 0},
                           Hostile{inf, 2, 0}, Hostile{0, 2, inf}, Hostile{0, 2, nan}}) {
    for (bool audioPos : {false, true}) {
      SCOPED_TRACE(std::to_string(c.pos) + std::string(" ").append(std::to_string(c.width)) +
                   std::string(" ").append(std::to_string(c.orientation)) + (audioPos ? " audio" : " control"));
      const SeqIn pos = audioPos ? SeqOf({c.pos}) : CtlOf(c.pos);
      const Outputs out = RenderSeqRow(
          {"", "PanAz", {SeqOf(Signal(0)), pos, CtlOf(1), CtlOf(c.width), CtlOf(c.orientation)}, Rate::Audio, 3}, 64,
          128);
      ASSERT_EQ(out.size(), 3u);
      for (const auto& channel : out) EXPECT_TRUE(Silent(channel));
    }
  }
}

}  // namespace
}  // namespace orvane::test
