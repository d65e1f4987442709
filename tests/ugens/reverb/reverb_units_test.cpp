// The reverbs: FreeVerb's, FreeVerb2's and GVerb's impulse responses against
// a plain form of their equations written here, the parameter clamps as a
// table, GVerb's construction clamps and sizes, its first-block level ramps and
// gain ramps, NaN input, and rooms from nothing to huge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "platform/cpu.h"
#include "ugens/reverb/free_verb.h"
#include "ugens/reverb/g_verb.h"
#include "ugens/unit_render.h"
#include "ugens/unit_signal_render.h"

namespace orvane {
namespace {

using reverb::GVerbState;
using test::SignalRender;
using test::UnitSpec;

using ::orvane::test::kInf;
using ::orvane::test::kNaN;

// ---------------------------------------------------------------------------
// FreeVerb against the plain equations

// One channel as the equations read: separate lines, each advanced then read
// before it is written.
struct PlainChannel {
  std::vector<std::vector<float>> lines;
  std::vector<size_t> index;
  std::vector<float> store, prev;

  explicit PlainChannel(int32_t spread) {
    for (int32_t length : reverb::kFreeVerbLengths) lines.emplace_back(static_cast<size_t>(length + spread), 0.f);
    index.assign(lines.size(), 0);
    store.assign(8, 0.f);
    prev.assign(lines.size(), 0.f);
  }

  float tick(float x, float g, float d) {
    std::vector<float> read(lines.size());
    for (size_t k = 0; k < lines.size(); ++k) {
      index[k] = (index[k] + 1) % lines[k].size();
      read[k] = lines[k][index[k]];
    }
    float a = 0.f;
    for (size_t k = 0; k < 8; ++k) {
      store[k] = prev[k] * (1.f - d) + store[k] * d;
      lines[k][index[k]] = store[k] * g + x;
      prev[k] = read[k];
      a += read[k];
    }
    for (size_t k = 8; k < 12; ++k) {
      lines[k][index[k]] = a + 0.5f * prev[k];
      prev[k] = read[k];
      a = read[k] - a;
    }
    return a;
  }
};

// One World at a time: each render has its own, gone before the next.
std::vector<std::vector<float>> RenderOnceAt(int32_t block, const UnitSpec& spec,
                                             const std::vector<std::vector<float>>& signals, int samples) {
  SignalRender r(block);
  return r.Run(spec, signals, samples);
}

std::vector<std::vector<float>> RenderOnce(const UnitSpec& spec, const std::vector<std::vector<float>>& signals,
                                           int samples) {
  return RenderOnceAt(64, spec, signals, samples);
}

float Clamp01(float x) { return std::fmin(std::fmax(x, 0.f), 1.f); }

// The constructor runs one sample when the synth is made, before its first
// block: "In" gives 0 then. The plain form does the same.
std::vector<std::vector<float>> PlainFreeVerb(const std::vector<std::vector<float>>& in, float mix, float room,
                                              float damp) {
  // The audio thread flushes denormals (so does every thread that made a World).
  platform::ScopedFlushDenormals flush;
  mix = Clamp01(mix);
  const float g = Clamp01(room) * 0.28f + 0.7f;
  const float d = Clamp01(damp) * 0.4f;
  const bool stereo = in.size() == 2;
  PlainChannel left(0), right(reverb::kFreeVerbStereoSpread);
  std::vector<std::vector<float>> out(in.size());
  const auto input = [&](size_t s) { return stereo ? (in[0][s] + in[1][s]) * 0.015f : in[0][s] * 0.015f; };
  left.tick(0.f, g, d);
  if (stereo) right.tick(0.f, g, d);
  for (size_t s = 0; s < in[0].size(); ++s) {
    const float x = input(s);
    out[0].push_back(in[0][s] * (1.f - mix) + left.tick(x, g, d) * mix);
    if (stereo) out[1].push_back(in[1][s] * (1.f - mix) + right.tick(x, g, d) * mix);
  }
  return out;
}

std::vector<float> Impulse(size_t samples, size_t at = 0) {
  std::vector<float> v(samples, 0.f);
  v[at] = 1.f;
  return v;
}

TEST(FreeVerb, ImpulseResponsesMatchThePlainEquationsAtEveryBlockSize) {
  const size_t samples = 5000;  // past every line's first round trip
  struct Case {
    const char* name;
    std::vector<std::vector<float>> in;
  };
  const std::vector<Case> cases = {
      {"mono impulse", {Impulse(samples)}},
      {"left impulse only", {Impulse(samples, 3), std::vector<float>(samples, 0.f)}},
      {"impulse on each side", {Impulse(samples, 10), Impulse(samples, 700)}},
  };
  for (const Case& c : cases) {
    const bool stereo = c.in.size() == 2;
    const auto expected = PlainFreeVerb(c.in, 0.6f, 0.8f, 0.3f);
    for (int32_t block : test::kFormBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + std::string(", block ").append(std::to_string(block)));
      SignalRender r(block);
      const auto out = r.Run({stereo ? "FreeVerb2" : "FreeVerb", {0.6f, 0.8f, 0.3f}, stereo ? 2 : 1}, c.in,
                             static_cast<int>(samples));
      for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k].size(), expected[k].size());
        for (size_t s = 0; s < out[k].size(); ++s)
          ASSERT_EQ(out[k][s], expected[k][s]) << "output " << k << " sample " << s;
      }
    }
  }
  // The sum of both inputs feeds both sides: a left impulse rings on the right.
  SignalRender r(64);
  const auto out = r.Run({"FreeVerb2", {1.f, 0.5f, 0.5f}, 2}, cases[1].in, static_cast<int>(samples));
  EXPECT_FALSE(test::Silent(out[1]));
}

TEST(FreeVerb, ParametersAreClampedLikeTheirLimits) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.f, 1.f);
  std::vector<float> signal(3000);
  for (float& x : signal) x = noise(random);
  struct Case {
    const char* name;
    std::vector<float> params;  // mix, room, damp
    std::vector<float> sameAs;  // renders identically
  };
  const std::vector<Case> cases = {
      {"room 2 is room 1", {0.5f, 2.f, 0.2f}, {0.5f, 1.f, 0.2f}},
      {"damp -1 is damp 0", {0.5f, 0.7f, -1.f}, {0.5f, 0.7f, 0.f}},
      {"mix 5 is mix 1", {5.f, 0.7f, 0.5f}, {1.f, 0.7f, 0.5f}},
      {"NaN parameters are 0", {kNaN, kNaN, kNaN}, {0.f, 0.f, 0.f}},
      {"infinite parameters are their ends", {kInf, kInf, -kInf}, {1.f, 1.f, 0.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderOnce({"FreeVerb", c.params, 1}, {signal}, 3000)[0],
              RenderOnce({"FreeVerb", c.sameAs, 1}, {signal}, 3000)[0]);
  }
  // Mix 0 passes the input exactly; mix 1 with silence in is silence.
  EXPECT_EQ(RenderOnce({"FreeVerb", {0.f, 0.9f, 0.1f}, 1}, {signal}, 3000)[0], signal);
  EXPECT_TRUE(test::Silent(RenderOnce({"FreeVerb", {1.f, 0.9f, 0.1f}, 1}, {std::vector<float>(3000, 0.f)}, 3000)[0]));
}

// ---------------------------------------------------------------------------
// GVerb

// Inputs after the signal: room, reverb time, damping, bandwidth, spread,
// dry, early, tail, maximum room.
std::vector<float> GVerbParams(float room, float maxRoom = 300.f, float spread = 15.f, float revTime = 3.f) {
  return {room, revTime, 0.5f, 0.75f, spread, 0.3f, 0.4f, 0.5f, maxRoom};
}

void ExpectWithinBounds(const GVerbState* g) {
  const int32_t capacity = g->mLines[0].mCapacity;
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g->mLines[i].mCapacity, capacity);
    EXPECT_GE(g->mLineLength[i], 1) << "line " << i;
    EXPECT_LE(g->mLineLength[i], capacity) << "line " << i;
    EXPECT_GE(g->mTaps[i], 1) << "tap " << i;
    EXPECT_LE(g->mTaps[i], reverb::kGVerbTapLineSamples) << "tap " << i;
  }
  for (const reverb::GVerbDiffuser* d :
       {&g->mInputDiffuser, &g->mLeftDiffusers[0], &g->mLeftDiffusers[1], &g->mLeftDiffusers[2], &g->mRightDiffusers[0],
        &g->mRightDiffusers[1], &g->mRightDiffusers[2]}) {
    EXPECT_GE(d->mLength, 1);
    EXPECT_LE(d->mLength, capacity);
    EXPECT_GE(d->mIndex, 0);
    EXPECT_LT(d->mIndex, d->mLength);
  }
}

// The room is clamped before the first line and the diffusers are sized,
// not after: sized from the room as given, a room of a few centimetres gives
// diffusers of no length, a room above the maximum a first line longer than
// its memory, and a NaN room no length at all.
TEST(GVerb, TheRoomIsClampedAtConstructionAndLinesSizedFromIt) {
  struct Case {
    const char* name;
    float room, maxRoom;
    float applied;  // the room after the clamp
    int32_t capacity;
    int32_t line0;  // the largest prime <= trunc(L)
  };
  // L = room x 48000 / 340; capacity = trunc(max x 48000 / 340) + 1000.
  const std::vector<Case> cases = {
      {"half a metre applies one", 0.5f, 300.f, 1.f, 42352 + 1000, 139},
      {"NaN applies one", kNaN, 300.f, 1.f, 43352, 139},
      {"the maximum applies the maximum - 1", 300.f, 300.f, 299.f, 43352, 42209},
      {"a huge room applies the maximum - 1", 1e30f, 300.f, 299.f, 43352, 42209},
      {"ten metres", 10.f, 300.f, 10.f, 43352, 1409},
      // Every room above 1 is then at least the maximum, and applies 0.0001.
      {"a NaN maximum is 1.0001", 5.f, kNaN, 1.0001f - 1.f, 141 + 1000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRender r(64);
    auto* g = static_cast<GVerbState*>(r.Start({"GVerb", GVerbParams(c.room, c.maxRoom), 2}, 1));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->mRoomSize, c.applied);
    EXPECT_EQ(g->mLines[0].mCapacity, c.capacity);
    EXPECT_EQ(g->mLineLength[0], c.line0);
    ExpectWithinBounds(g);
  }
}

TEST(GVerb, PrimeTest) {
  const std::vector<std::pair<int32_t, int32_t>> atMost = {{0, 2},    {2, 2},       {3, 3},      {4, 3},
                                                           {100, 97}, {7919, 7919}, {7920, 7919}};
  for (auto [n, p] : atMost) EXPECT_EQ(reverb::GVerb_PrimeAtMost(n), p) << n;
  for (int32_t n : {-7, 0, 1, 4, 9, 15, 25, 49, 7917}) EXPECT_FALSE(reverb::GVerb_IsPrime(n)) << n;
}

TEST(GVerb, LevelsRiseOverTheFirstBlockAndGainsMoveToTheirTargets) {
  SignalRender r(64);
  // Early and tail 0: the output is the dry signal times the dry level alone.
  std::vector<float> params = GVerbParams(20.f);
  params[6] = params[7] = 0.f;
  Unit* unit = r.Start({"GVerb", params, 2}, 1);
  ASSERT_NE(unit, nullptr);
  auto* g = static_cast<GVerbState*>(unit);
  const std::vector<float> ones(64 * 4, 1.f);
  const auto first = r.Collect(unit, {ones}, 64);
  const float slope = (0.3f - 0.f) * (1.f / 64.f);
  float level = 0.f;
  for (int32_t j = 0; j < 64; ++j) {
    ASSERT_EQ(first[0][static_cast<size_t>(j)], level) << "left " << j;
    ASSERT_EQ(first[1][static_cast<size_t>(j)], level) << "right " << j;
    level = std::fmin(level + slope, 0.3f);
  }
  const auto second = r.Collect(unit, {ones}, 64);
  for (float x : second[0]) ASSERT_EQ(x, 0.3f);

  // A new reverb time: within one block the line gains reach -(alpha ^ len)
  // with alpha in single precision, and stop there.
  ASSERT_EQ(r.h.Set(SignalRender::kSynth, "p1", 1.5f), 0);
  (void)r.Collect(unit, {ones}, 64);
  const float alpha = std::pow(0.001f, 1.f / (1.5f * 48000.f));
  for (int32_t i = 0; i < 4; ++i) {
    const auto target = static_cast<float>(-std::pow(static_cast<double>(alpha), g->mLineLength[i]));
    EXPECT_EQ(g->mLineGain[i].mValue, target) << i;
    EXPECT_EQ(g->mLineGain[i].mSlope, 0.f) << i;
  }
}

TEST(GVerb, NaNInputIsSilenceAndHostileRoomsStayInBounds) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-1.f, 1.f);
  std::vector<float> signal(2048), holed(2048);
  for (size_t s = 0; s < signal.size(); ++s) {
    signal[s] = s % 7 == 3 ? 0.f : noise(random);
    holed[s] = s % 7 == 3 ? kNaN : signal[s];
  }
  const auto clean = RenderOnce({"GVerb", GVerbParams(30.f), 2}, {signal}, 2048);
  const auto withNaN = RenderOnce({"GVerb", GVerbParams(30.f), 2}, {holed}, 2048);
  EXPECT_EQ(clean, withNaN);

  struct Case {
    const char* name;
    std::vector<float> params;
  };
  const std::vector<Case> cases = {
      {"no room", GVerbParams(0.f)},
      {"negative room", GVerbParams(-50.f)},
      {"NaN everywhere", std::vector<float>(9, kNaN)},
      {"infinite everywhere", std::vector<float>(9, kInf)},
      {"a huge spread", GVerbParams(40.f, 300.f, 1e9f)},
      {"a huge negative spread", GVerbParams(40.f, 300.f, -1e9f)},
      {"a negative reverb time", GVerbParams(40.f, 300.f, 15.f, -0.001f)},
      {"zero reverb time", GVerbParams(40.f, 300.f, 15.f, 0.f)},
      {"a small maximum", GVerbParams(40.f, 1.f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRender r(64);
    Unit* unit = r.Start({"GVerb", c.params, 2}, 1);
    ASSERT_NE(unit, nullptr);
    // Rooms change under it, from nothing to far beyond the maximum.
    (void)r.Collect(unit, {signal}, 1024, [&](int block) {
      const float rooms[] = {0.f, 1e9f, kNaN, 3.f, -kInf, 250.f};
      (void)r.h.Set(SignalRender::kSynth, "p0", rooms[block % 6]);
    });
    if (unit->mCalcFunc != unit->mWorld->mInterface->zeroUnitOutputs)
      ExpectWithinBounds(static_cast<GVerbState*>(unit));
  }
}

// GVerb as its equations read. Every ring is a plain history of what was
// written and is read n samples back (0 before anything was written that
// far back), so a wrong length, tap, sign or gain shows as a different
// sample. The parameters stay as constructed: the first block applies them
// (the levels rise from 0, the line gains move to the lengths that block
// applies), and no later block changes anything.
struct PlainHistory {
  std::vector<float> written;
  float back(int32_t n) const {
    const auto k = static_cast<size_t>(n);
    return k <= written.size() ? written[written.size() - k] : 0.f;
  }
};

float PlainFlush(float v) {
  const double a = std::fabs(static_cast<double>(v));
  return a > 1e-15 && a < 1e15 ? v : 0.f;
}

struct PlainDiffuser {
  int32_t length;
  float coef;
  PlainHistory stored;
  float step(float v) {
    const float w = stored.back(length);
    float u = v - coef * w;
    uint32_t bits;
    std::memcpy(&bits, &u, sizeof bits);
    if ((bits & 0x78000000u) == 0) u = 0.f;
    stored.written.push_back(PlainFlush(u));
    return w + coef * u;
  }
};

struct PlainDamper {
  float coef, state;
  float step(float x) {
    const float y = (1.f - coef) * x + coef * state;
    state = PlainFlush(y);
    return y;
  }
};

// Moves by its slope after every sample of the first block, never past its
// target.
struct PlainRamp {
  float value, target, slope;
  PlainRamp(float from, float to, int32_t block) : value(from), target(to), slope((to - from) / float(block)) {}
  void step() {
    value += slope;
    if ((slope > 0.f && value > target) || (slope < 0.f && value < target)) value = target;
  }
};

bool PlainIsPrime(int32_t n) {
  if (n < 2) return false;
  for (int32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

struct GVerbSetting {
  float room, revTime, damping, bandwidth, spread, dry, early, tail, maxRoom;
  std::vector<float> params() const { return {room, revTime, damping, bandwidth, spread, dry, early, tail, maxRoom}; }
};

std::vector<std::vector<float>> PlainGVerb(const std::vector<float>& in, const GVerbSetting& p, int32_t block) {
  platform::ScopedFlushDenormals flush;
  const double rate = 48000.0;
  const float L = static_cast<float>(static_cast<double>(p.room) * rate / 340.0);
  const double alpha = std::pow(0.001f, 1.f / (p.revTime * static_cast<float>(rate)));
  const float lineFactors[3] = {0.81649f, 0.7071f, 0.63245f};
  const auto gainOf = [&](int32_t length) { return static_cast<float>(-std::pow(alpha, length)); };

  // At construction the three shorter lines are rounded (ties to even);
  // the first block applies them cut towards zero, and their gains move there.
  int32_t length[4];
  length[0] = static_cast<int32_t>(L);
  while (!PlainIsPrime(length[0])) --length[0];
  int32_t built[4] = {length[0]};
  for (int i = 1; i < 4; ++i) {
    built[i] = static_cast<int32_t>(std::nearbyintf(L * lineFactors[i - 1]));
    length[i] = static_cast<int32_t>(std::trunc(L * lineFactors[i - 1]));
  }
  std::vector<PlainRamp> lineGain;
  for (int i = 0; i < 4; ++i) lineGain.emplace_back(gainOf(built[i]), gainOf(length[i]), block);

  const int32_t taps[4] = {5 + static_cast<int32_t>(0.41f * L), 5 + static_cast<int32_t>(0.3f * L),
                           5 + static_cast<int32_t>(0.155f * L), 5};
  float tapGain[4];
  for (int j = 0; j < 4; ++j) tapGain[j] = static_cast<float>(std::pow(alpha, taps[j]));

  const float scale = static_cast<float>(built[3]) / 1341.f;
  const auto diffuser = [&](double before, float coef) {
    return PlainDiffuser{static_cast<int32_t>(std::nearbyintf(static_cast<float>(before) * scale)), coef, {}};
  };
  const double s = p.spread;
  const double a[2] = {std::trunc(s * -0.125541), std::trunc(s * 0.568366)};
  const double b[2] = {std::trunc(3.0 * s * -0.854046), std::trunc(3.0 * s * 0.126815)};
  PlainDiffuser input = diffuser(210.0, 0.75f);
  std::vector<PlainDiffuser> side[2];
  for (int k = 0; k < 2; ++k)
    side[k] = {diffuser(159.0 - a[k], 0.75f), diffuser(a[k] - b[k] + 562.0, 0.625f), diffuser(410.0 + b[k], 0.625f)};

  PlainDamper inputDamper{1.f - p.bandwidth, 0.f};
  std::vector<PlainDamper> lineDamper(4, PlainDamper{p.damping, 0.f});
  PlainHistory tapLine, line[4];
  PlainRamp dry(0.f, p.dry, block), early(0.f, p.early, block), tail(0.f, p.tail, block);

  std::vector<std::vector<float>> out(2);
  for (size_t n = 0; n < in.size(); ++n) {
    const float x = in[n];
    const float e = input.step(inputDamper.step(x));
    float tap[4], d[4];
    for (int j = 0; j < 4; ++j) tap[j] = tapLine.back(taps[j]) * tapGain[j];
    tapLine.written.push_back(PlainFlush(e));
    for (int i = 0; i < 4; ++i) d[i] = lineDamper[i].step(line[i].back(length[i]) * lineGain[i].value);
    const float sum =
        x * early.value + (d[0] - d[1] + d[2] - d[3]) * tail.value + (tap[0] - tap[1] + tap[2] - tap[3]) * early.value;
    const float f[4] = {0.5f * (d[0] + d[1] - d[2] - d[3]), 0.5f * (d[0] - d[1] - d[2] + d[3]),
                        0.5f * (-d[0] + d[1] - d[2] + d[3]), 0.5f * (d[0] + d[1] + d[2] + d[3])};
    for (int i = 0; i < 4; ++i) line[i].written.push_back(PlainFlush(tap[i] + f[i]));
    for (int k = 0; k < 2; ++k) {
      float v = sum;
      for (PlainDiffuser& stage : side[k]) v = stage.step(v);
      out[static_cast<size_t>(k)].push_back(v + x * dry.value);
    }
    // The ramps run through the first block only; after it every value
    // stands at its target, as the next block's would.
    const bool firstBlock = n < static_cast<size_t>(block);
    for (PlainRamp* r : {&dry, &early, &tail, &lineGain[0], &lineGain[1], &lineGain[2], &lineGain[3]})
      if (firstBlock) {
        r->step();
        if (n + 1 == static_cast<size_t>(block)) r->value = r->target;
      }
  }
  return out;
}

// The early reflections alone, the tail alone and the two together, for
// longer than several trips round the longest line. Block sizes whose
// reciprocal is exact, so that a level's slope is the same divided or
// multiplied by it.
TEST(GVerb, ImpulseResponsesMatchThePlainEquationsAtEveryBlockSize) {
  const size_t samples = 16000;
  std::vector<float> in = Impulse(samples, 5);
  in[3001] = -0.5f;
  struct Case {
    const char* name;
    GVerbSetting setting;
  };
  const std::vector<Case> cases = {
      {"early reflections alone", {20.f, 3.f, 0.5f, 0.75f, 15.f, 0.f, 0.7f, 0.f, 300.f}},
      {"the tail alone", {20.f, 3.f, 0.5f, 0.75f, 15.f, 0.f, 0.f, 0.6f, 300.f}},
      {"dry, early and tail in a small room", {7.5f, 1.2f, 0.3f, 0.9f, 40.f, 0.3f, 0.4f, 0.5f, 50.f}},
  };
  std::vector<std::vector<float>> leftOf;
  for (const Case& c : cases) {
    const auto expected = PlainGVerb(in, c.setting, 64);
    for (int32_t block : {64, 16, 1}) {
      SCOPED_TRACE(std::string(c.name) + std::string(", block ").append(std::to_string(block)));
      const auto want = block == 64 ? expected : PlainGVerb(in, c.setting, block);
      const auto out = RenderOnceAt(block, {"GVerb", c.setting.params(), 2}, {in}, static_cast<int>(samples));
      ASSERT_EQ(out.size(), 2u);
      for (size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(out[k].size(), want[k].size());
        for (size_t s = 0; s < out[k].size(); ++s)
          ASSERT_EQ(out[k][s], want[k][s]) << "output " << k << " sample " << s;
      }
    }
    EXPECT_FALSE(test::Silent(expected[0])) << c.name;
    EXPECT_NE(expected[0], expected[1]) << c.name << ": the sides diffuse differently";
    leftOf.push_back(expected[0]);
  }
  EXPECT_NE(leftOf[0], leftOf[1]) << "the early reflections and the tail are different sounds";
}

TEST(GVerb, LinesThatCannotBeHadFailLikeAnAllocation) {
  struct Case {
    const char* name;
    float maxRoom;
    int32_t memoryKB;
  };
  const std::vector<Case> cases = {
      {"beyond any line", 1e9f, 8192},
      {"an infinite maximum", kInf, 8192},
      {"more than the pool holds", 300.f, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRender r(64, 48000.0, c.memoryKB);
    Unit* unit = r.Start({"GVerb", GVerbParams(10.f, c.maxRoom), 2}, 1);
    ASSERT_NE(unit, nullptr);
    const auto out = r.Collect(unit, {std::vector<float>(256, 0.5f)}, 256);
    EXPECT_TRUE(test::Silent(out[0]));
    EXPECT_TRUE(test::Silent(out[1]));
    EXPECT_EQ(unit->mDone, 1);
    EXPECT_EQ(test::CountLines(r.h.TakeLog(),
                               "GVerb_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
              1);
  }
}

}  // namespace
}  // namespace orvane
