// The phase-vocoder units on hand-built frames: each unit's rule worked out
// here on the same frame, the random units against taus88 (values and the
// number of steps), frames of another size, buffers without data, and the
// first-frame allocation failing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/fft/fft_shared.h"
#include "ugens/fft/fft_test_support.h"
#include "ugens/noise_render.h"

namespace orvane {
namespace {

using test::FillBuffer;
using test::Rate;
using test::RenderHarness;
using test::SynthDefBuilder;

using ::orvane::test::kId;
constexpr int32_t kC = fft::kSpectrumComplex;
constexpr int32_t kP = fft::kSpectrumPolar;

using Frame = std::vector<float>;

// dc, nyquist, then seven pairs.
const Frame kA = {-3.f, 0.5f, 1.f, 0.1f, 4.f, 0.2f, 2.f, 0.3f, 8.f, 0.4f, 0.5f, 0.5f, 3.f, 0.6f, 6.f, 0.7f};
const Frame kB = {2.f, -1.f, 2.f, 0.2f, 1.f, 0.4f, 5.f, 0.6f, 0.f, 0.8f, 3.f, 1.f, 3.f, 1.2f, 1.f, 1.4f};

int Bins(const Frame& f) { return static_cast<int>(f.size() - 2) / 2; }
float& First(Frame& f, int k) { return f[2 + 2 * static_cast<size_t>(k)]; }
float& Second(Frame& f, int k) { return f[3 + 2 * static_cast<size_t>(k)]; }

struct PvResult {
  Frame a, b;
  float chain = 0.f;
  RGen before{}, after{};
  std::vector<std::string> log;
};

// One synth of the unit, chain(s) from buffers 0 (A) and 1 (B) as constants,
// rendered `blocks` blocks; `between` runs before each block after the first.
PvResult RunPv(const std::string& unit, const std::vector<float>& inputs, const Frame& a, int32_t coordA,
               const Frame& b = {}, int32_t coordB = 0, int blocks = 1,
               const std::function<void(RenderHarness&, int)>& between = {}) {
  RenderHarness h(64);
  PvResult r;
  FillBuffer(h, 0, static_cast<int32_t>(a.size()), a, coordA);
  std::vector<test::UnitIn> in = {test::Const(0.f)};
  if (!b.empty()) {
    FillBuffer(h, 1, static_cast<int32_t>(b.size()), b, coordB);
    in.push_back(test::Const(1.f));
  }
  for (float x : inputs) in.push_back(test::Const(x));
  const SynthDefBuilder d = test::OneUnit(unit.c_str(), Rate::Control, in, 1);
  if (!h.AddDef(d)) return r;
  r.before = h.world()->mRandomGenerators[0];
  if (h.NewSynth(d.name(), kId) != 0) return r;
  for (int k = 0; k < blocks; ++k) {
    if (k > 0 && between) between(h, k);
    h.RenderBlock();
  }
  if (Unit* u = test::LastUnit(h, kId)) r.chain = u->mOutBuf[0][0];
  r.after = h.world()->mRandomGenerators[0];
  r.a = test::BufferData(h, 0);
  if (!b.empty()) r.b = test::BufferData(h, 1);
  r.log = h.TakeLog();
  return r;
}

// The rules on the test's frames, worked out here.
using Rule = std::function<void(Frame& a, Frame& b)>;

struct Row {
  std::string unit;
  std::vector<float> inputs;
  int32_t coord;  // both buffers
  bool two;
  Rule rule;
  Frame a = kA;
  Frame b = kB;
};

void EachBin(Frame& a, const std::function<void(int k)>& f) {
  for (int k = 0; k < Bins(a); ++k) f(k);
}

float WrapOnce(float p) { return p >= 1.f ? p - 1.f : (p < 0.f ? p + 1.f : p); }

// The comb walk: where p > width, `hit` is called (-1 dc, -2 nyquist, k).
void CombWalk(int bins, float teeth, float phase, float width, const std::function<void(int)>& hit) {
  if (phase > width) hit(-1);
  const float step = teeth / static_cast<float>(bins + 1);
  float p = WrapOnce(step + phase);
  for (int k = 0; k < bins; ++k) {
    if (p > width) hit(k);
    p = WrapOnce(step + p);
  }
  if (p > width) hit(-2);
}

Rule Comb(float teeth, float phase, float width, bool fromB) {
  return [=](Frame& a, Frame& b) {
    CombWalk(Bins(a), teeth, phase, width, [&](int k) {
      const size_t i = k == -1 ? 0 : (k == -2 ? 1 : 2 + 2 * static_cast<size_t>(k));
      a[i] = fromB ? b[i] : 0.f;
      if (k >= 0) a[i + 1] = fromB ? b[i + 1] : 0.f;
    });
  };
}

// Zero (or take from B) dc when `dc`, pairs lo .. hi - 1, nyquist when `nyq`.
Rule Wipe(bool dc, int lo, int hi, bool nyq, bool fromB) {
  return [=](Frame& a, Frame& b) {
    if (dc) a[0] = fromB ? b[0] : 0.f;
    for (int k = lo; k < hi; ++k) {
      First(a, k) = fromB ? First(b, k) : 0.f;
      Second(a, k) = fromB ? Second(b, k) : 0.f;
    }
    if (nyq) a[1] = fromB ? b[1] : 0.f;
  };
}

// A local maximum stands above the threshold and both neighbours, each
// compared with its left neighbour as already cleared and its right one as
// given; dc's only neighbour is pair 0, nyquist's the last pair.
Rule LocalMax(float t) {
  return [t](Frame& a, Frame&) {
    const int last = Bins(a) - 1;
    const float d = std::fabs(a[0]), g = std::fabs(a[1]);
    const float m0 = First(a, 0), mLast = First(a, last);
    if (t > d || m0 > d) a[0] = 0.f;
    if (m0 < t || m0 < d || m0 < First(a, 1)) First(a, 0) = 0.f;
    for (int k = 1; k < last; ++k) {
      const float m = First(a, k);
      if (t > m || m < First(a, k - 1) || m < First(a, k + 1)) First(a, k) = 0.f;
    }
    if (t > mLast || g > mLast || mLast < First(a, last - 1)) First(a, last) = 0.f;
    if (t > g || mLast > g) a[1] = 0.f;
  };
}

Frame Sized(int samples, float base) {
  Frame f(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) f[static_cast<size_t>(i)] = base + static_cast<float>(i % 13);
  return f;
}

std::vector<Row> Rows() {
  const Frame big = Sized(1024, 1.f);  // 511 bins
  std::vector<Row> rows = {
      {"PV_MagAbove",
       {2.5f},
       kP,
       false,
       [](Frame& a, Frame&) {
         a[1] = 0.f;
         EachBin(a, [&](int k) { First(a, k) = 2.5f > First(a, k) ? 0.f : First(a, k); });
       }},
      {"PV_MagBelow",
       {2.5f},
       kP,
       false,
       [](Frame& a, Frame&) {
         a[0] = 0.f;
         EachBin(a, [&](int k) { First(a, k) = 2.5f < First(a, k) ? 0.f : First(a, k); });
       }},
      {"PV_MagClip",
       {2.5f},
       kP,
       false,
       [](Frame& a, Frame&) {
         a[0] = -2.5f;
         EachBin(a, [&](int k) { First(a, k) = std::min(First(a, k), 2.5f); });
       }},
      {"PV_MagMul",
       {},
       kP,
       true,
       [](Frame& a, Frame& b) {
         a[0] *= b[0];
         a[1] *= b[1];
         EachBin(a, [&](int k) { First(a, k) *= First(b, k); });
       }},
      {"PV_MagDiv",
       {0.0001f},
       kP,
       true,
       [](Frame& a, Frame& b) {
         a[0] /= b[0];
         a[1] /= 0.0001f;  // B's -1 is below the floor: the signed maximum
         EachBin(a, [&](int k) { First(a, k) /= std::max(First(b, k), 0.0001f); });
       }},
      {"PV_MagSquared",
       {},
       kP,
       false,
       [](Frame& a, Frame&) {
         a[0] *= a[0];
         a[1] *= a[1];
         EachBin(a, [&](int k) { First(a, k) *= First(a, k); });
       }},
      {"PV_Copy", {}, kC, true, [](Frame& a, Frame& b) { b = a; }},
      {"PV_CopyPhase",
       {},
       kP,
       true,
       [](Frame& a, Frame& b) {
         a[0] = 3.f;  // B.dc 2 is not negative, A.dc -3 is not positive: negated
         a[1] = -0.5f;
         EachBin(a, [&](int k) { Second(a, k) = Second(b, k); });
       }},
      {"PV_PhaseShift",
       {0.5f, 0.f},
       kP,
       false,
       [](Frame& a, Frame&) { EachBin(a, [&](int k) { Second(a, k) += 0.5f; }); }},
      {"PV_PhaseShift90",
       {},
       kC,
       false,
       [](Frame& a, Frame&) {
         EachBin(a, [&](int k) {
           const float re = First(a, k);
           First(a, k) = -Second(a, k);
           Second(a, k) = re;
         });
       }},
      {"PV_PhaseShift270",
       {},
       kC,
       false,
       [](Frame& a, Frame&) {
         EachBin(a, [&](int k) {
           const float re = First(a, k);
           First(a, k) = Second(a, k);
           Second(a, k) = -re;
         });
       }},
      {"PV_Conj", {}, kC, false, [](Frame& a, Frame&) { EachBin(a, [&](int k) { Second(a, k) = -Second(a, k); }); }},
      {"PV_Min",
       {},
       kP,
       true,
       [](Frame& a, Frame& b) {
         a[0] = b[0];
         a[1] = a[1];
         EachBin(a, [&](int k) {
           if (First(a, k) > First(b, k)) First(a, k) = First(b, k), Second(a, k) = Second(b, k);
         });
       }},
      {"PV_Max",
       {},
       kP,
       true,
       [](Frame& a, Frame& b) {
         a[1] = b[1];
         EachBin(a, [&](int k) {
           if (First(b, k) > First(a, k)) First(a, k) = First(b, k), Second(a, k) = Second(b, k);
         });
       }},
      {"PV_Add",
       {},
       kC,
       true,
       [](Frame& a, Frame& b) {
         for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
       }},
      {"PV_Div",
       {},
       kC,
       true,
       [](Frame& a, Frame& b) {
         a[0] /= b[0];
         a[1] /= b[1];
         EachBin(a, [&](int k) {
           const float x = First(a, k), y = Second(a, k), c = First(b, k), d = Second(b, k);
           const float m = d * d + c * c;
           First(a, k) = (d * y + c * x) / m;
           Second(a, k) = (y * c - x * d) / m;
         });
       }},
      // The imaginary part from (d + c)(b + a) - ac - bd in single precision.
      {"PV_Mul",
       {},
       kC,
       true,
       [](Frame& a, Frame&) {
         a[0] = 100000000.f * 1.f;
         a[1] = 0.f;
         First(a, 0) = 100000000.f;
         Second(a, 0) = 0.f;
       },
       {100000000.f, 1.f, 100000000.f, 1.f},
       {1.f, 0.f, 1.f, 0.f}},
      {"PV_RectComb", {0.f, 0.f, 0.5f}, kC, false, [](Frame&, Frame&) {}},
      {"PV_RectComb", {2.f, 0.1f, 0.5f}, kC, false, Comb(2.f, 0.1f, 0.5f, false)},
      {"PV_RectComb", {3.f, 0.7f, 0.4f}, kC, false, Comb(3.f, 0.7f, 0.4f, false)},
      {"PV_RectComb2", {2.f, 0.1f, 0.5f}, kC, true, Comb(2.f, 0.1f, 0.5f, true)},
      {"PV_BrickWall", {0.5f}, kC, false, Wipe(true, 0, 255, false, false), big, {}},
      {"PV_BrickWall", {-0.5f}, kC, false, Wipe(false, 256, 511, true, false), big, {}},
      {"PV_BrickWall", {1.f}, kC, false, Wipe(true, 0, 511, true, false), big, {}},
      {"PV_BrickWall", {-1.f}, kC, false, Wipe(true, 0, 511, true, false), big, {}},
      {"PV_BrickWall", {0.f}, kC, false, Wipe(false, 0, 0, false, false), big, {}},
      {"PV_BinWipe", {0.5f}, kC, true, Wipe(true, 0, 3, false, true)},
      {"PV_BinWipe", {-0.5f}, kC, true, Wipe(false, 4, 7, true, true)},
      {"PV_LocalMax",
       {1.f},
       kP,
       false,
       [](Frame& a, Frame&) {
         // dc 3 stands above t and m0; pairs 1 (4 > 1, 2) and 3 (8) remain,
         // 6 at the top stands above its left 0 and nyquist 0.5, which is
         // below t.
         for (int k : {0, 2, 4, 5}) First(a, k) = 0.f;
         a[1] = 0.f;
       }},
      // Pair 0 against each of its three conditions alone, and standing;
      // frames of dc, nyquist and three pairs.
      {"PV_LocalMax", {2.f}, kP, false, LocalMax(2.f), {1.f, 4.f, 1.5f, 0.1f, 1.f, 0.2f, 3.f, 0.3f}, {}},
      {"PV_LocalMax", {0.5f}, kP, false, LocalMax(0.5f), {-3.f, 4.f, 2.f, 0.1f, 1.f, 0.2f, 3.f, 0.3f}, {}},
      {"PV_LocalMax", {0.5f}, kP, false, LocalMax(0.5f), {1.f, 0.f, 2.f, 0.1f, 3.f, 0.2f, 1.f, 0.3f}, {}},
      {"PV_LocalMax", {0.5f}, kP, false, LocalMax(0.5f), {1.f, 0.f, 2.f, 0.1f, 1.5f, 0.2f, 1.f, 0.3f}, {}},
      {"PV_LocalMax", {1.f}, kP, false, LocalMax(1.f)},
      // One pair: dc and nyquist are its only neighbours.
      {"PV_LocalMax",
       {0.f},
       kP,
       false,
       [](Frame& a, Frame&) {
         a[0] = 0.f;         // below the pair's 2
         First(a, 0) = 0.f;  // below nyquist's 3
       },
       {1.f, 3.f, 2.f, 0.5f},
       {}},
      {"PV_LocalMax",
       {0.f},
       kP,
       false,
       [](Frame& a, Frame&) {
         a[0] = 0.f;
         a[1] = 0.f;
       },
       {1.f, 0.2f, 2.f, 0.5f},
       {}},
      // Two-buffer units with frames of different sizes change neither.
      {"PV_MagMul", {}, kP, true, [](Frame&, Frame&) {}, Sized(1024, 1.f), Sized(2048, 2.f)},
      {"PV_Copy", {}, kP, true, [](Frame&, Frame&) {}, Sized(1024, 1.f), Sized(2048, 2.f)},
  };
  // PV_CopyPhase's sign rule at zero: -0.
  rows.push_back({"PV_CopyPhase",
                  {},
                  kP,
                  true,
                  [](Frame& a, Frame&) { a[0] = -0.f; },
                  {0.f, 1.f, 1.f, 1.f},
                  {0.5f, 1.f, 1.f, 1.f}});
  return rows;
}

bool SameBits(const Frame& x, const Frame& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i] && std::signbit(x[i]) == std::signbit(y[i])) && !(std::isnan(x[i]) && std::isnan(y[i])))
      return false;
  return true;
}

TEST(PvUnits, EachRuleOnAHandBuiltFrame) {
  for (const Row& row : Rows()) {
    Frame ea = row.a, eb = row.two ? row.b : Frame{};
    row.rule(ea, eb);
    const PvResult r = RunPv(row.unit, row.inputs, row.a, row.coord, row.two ? row.b : Frame{}, row.coord);
    std::string what = row.unit;
    for (float x : row.inputs) what += std::string(" ").append(std::to_string(x));
    EXPECT_TRUE(SameBits(r.a, ea)) << what;
    if (row.two) {
      EXPECT_TRUE(SameBits(r.b, eb)) << what;
    }
    // The chain goes on (PV_Copy's is input 1's buffer).
    EXPECT_EQ(r.chain, row.unit == "PV_Copy" ? 1.f : 0.f) << what;
  }
}

TEST(PvUnits, ConvertToTheirFormAndLeaveTheBufferSo) {
  // (0, -2) complex is magnitude 2 at phase 3 pi / 2: above a threshold of 1.
  const PvResult r = RunPv("PV_MagAbove", {1.f}, {0.f, 0.f, 0.f, -2.f, 0.5f, 0.f}, kC);
  EXPECT_NEAR(r.a[2], 2.f, 1e-6);
  EXPECT_NEAR(r.a[3], 1.5 * std::numbers::pi, 1e-6);
  EXPECT_EQ(r.a[4], 0.f);
  const PvResult back = RunPv("PV_Conj", {}, {0.f, 0.f, 2.f, std::numbers::pi_v<float>}, kP);
  EXPECT_NEAR(back.a[2], -2.f, 1e-3);
}

TEST(PvUnits, PhaseShiftIntegratesModuloTwoPi) {
  const PvResult r = RunPv("PV_PhaseShift", {4.f, 1.f}, {0.f, 0.f, 1.f, 0.f}, kP, {}, 0, 3);
  // 4, then 4 + 4, then 4 + fmod(8, 2 pi): the phase accumulates the sums.
  const float offset = std::fmod(8.f, 6.2831855f);
  EXPECT_FLOAT_EQ(r.a[3], 4.f + 8.f + (4.f + offset));
}

TEST(PvUnits, NegativeChainsAndUnusableBuffersPassUntouched) {
  RenderHarness h(64);
  FillBuffer(h, 0, 1024, Sized(1024, 1.f), kC);
  FillBuffer(h, 5, 2, {1.f, 2.f}, kC);  // under 4 samples
  struct Case {
    float chainA, chainB;
    float out;
  };
  // -1 (no frame), NaN, buffer 3 without data, buffer 5 too small, a number
  // past every buffer (world buffer 0 is used), buffer 0 against 3.
  const Case cases[] = {{-1.f, 0.f, -1.f}, {std::nanf(""), 0.f, -1.f}, {3.f, 3.f, 3.f}, {5.f, 5.f, 5.f},
                        {0.f, 3.f, 0.f},   {900.f, 900.f, 900.f}};
  for (const Case& c : cases) {
    for (const char* unit : {"PV_LocalMax", "PV_MagSmear", "PV_Max", "PV_RandWipe"}) {
      const bool two = std::string(unit) == "PV_Max" || std::string(unit) == "PV_RandWipe";
      std::vector<test::UnitIn> in = {test::Const(c.chainA)};
      if (two) in.push_back(test::Const(c.chainB));
      for (int i = 0; i < 2; ++i) in.push_back(test::Const(0.5f));
      const std::string name = std::string(unit) + std::to_string(&c - cases);
      const SynthDefBuilder d = test::OneUnit(unit, Rate::Control, in, 1, name);
      ASSERT_TRUE(h.AddDef(d));
      ASSERT_EQ(h.NewSynth(name, kId), 0);
      h.RenderBlock();
      h.RenderBlock();
      EXPECT_EQ(test::LastUnit(h, kId)->mOutBuf[0][0], c.out) << unit;
      ASSERT_EQ(h.Free(kId), 0);
    }
  }
  EXPECT_EQ(test::BufferData(h, 5), (Frame{1.f, 2.f}));
}

// ---------------------------------------------------------------------------
// Units with state

TEST(PvStateUnits, SmearShiftAndBinShiftRules) {
  // Bins 0 divides by 1; bins 1 gives (m0 + m1) / 3 at the first pair.
  const PvResult s0 = RunPv("PV_MagSmear", {0.f}, kA, kP);
  EXPECT_TRUE(SameBits(s0.a, kA));
  const PvResult s1 = RunPv("PV_MagSmear", {1.f}, kA, kP);
  EXPECT_EQ(s1.a[2], (1.f + 4.f) * (1.f / 3.f));
  EXPECT_EQ(s1.a[4], (1.f + 4.f + 2.f) * (1.f / 3.f));
  EXPECT_EQ(s1.a[3], kA[3]);

  EXPECT_TRUE(SameBits(RunPv("PV_MagShift", {1.f, 0.f}, kA, kP).a, kA));
  const PvResult twice = RunPv("PV_MagShift", {2.f, 0.f}, kA, kP);
  Frame e = kA;
  for (int k = 0; k < 7; ++k) First(e, k) = 0.f;
  for (int k = 0; 2 * k < 7; ++k) First(e, 2 * k) += First(const_cast<Frame&>(kA), k);
  EXPECT_TRUE(SameBits(twice.a, e));

  // Interpolated half-bin shift: each pair split evenly between k and k + 1.
  const PvResult half = RunPv("PV_BinShift", {1.f, 0.5f, 1.f}, kA, kC);
  Frame h = kA;
  for (int k = 0; k < 7; ++k) {
    Frame a = kA;
    First(h, k) = 0.5f * First(a, k) + (k > 0 ? 0.5f * First(a, k - 1) : 0.f);
    Second(h, k) = 0.5f * Second(a, k) + (k > 0 ? 0.5f * Second(a, k - 1) : 0.f);
  }
  EXPECT_TRUE(SameBits(half.a, h));
}

TEST(PvStateUnits, RandCombWipeOneZeroesEveryPairAndDc) {
  const PvResult r = RunPv("PV_RandComb", {1.f, 0.f}, kA, kC);
  Frame e(kA.size(), 0.f);
  e[1] = kA[1];
  EXPECT_TRUE(SameBits(r.a, e));
}

// The shuffle of the random units, drawn from the reference generator.
std::vector<int32_t> Shuffle(test::RefTaus& g, int n) {
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  for (int i = 0; i < n; ++i) {
    const int j = static_cast<int>(static_cast<float>(n - i) * g.Uniform());
    std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(j)]);
  }
  return order;
}

bool SameState(const RGen& a, const test::RefTaus& b) { return b.Same(a); }

TEST(PvStateUnits, RandomOrdersAndShiftsFollowTaus88) {
  // PV_RandComb, wipe 0.5: the first 3 of the order zeroed; 7 draws.
  {
    const PvResult r = RunPv("PV_RandComb", {0.5f, 0.f}, kA, kC);
    test::RefTaus g(r.before);
    const std::vector<int32_t> order = Shuffle(g, 7);
    Frame e = kA;
    for (int i = 0; i < 3; ++i)
      First(e, order[static_cast<size_t>(i)]) = Second(e, order[static_cast<size_t>(i)]) = 0.f;
    EXPECT_TRUE(SameBits(r.a, e));
    EXPECT_TRUE(SameState(r.after, g));
  }
  // PV_RandWipe, wipe 0.5: the first 3 of the order taken from B.
  {
    const PvResult r = RunPv("PV_RandWipe", {0.5f, 0.f}, kA, kC, kB, kC);
    test::RefTaus g(r.before);
    const std::vector<int32_t> order = Shuffle(g, 7);
    Frame e = kA, b = kB;
    for (int i = 0; i < 3; ++i) {
      const int k = order[static_cast<size_t>(i)];
      First(e, k) = First(b, k);
      Second(e, k) = Second(b, k);
    }
    EXPECT_TRUE(SameBits(r.a, e));
    EXPECT_TRUE(SameState(r.after, g));
  }
  // PV_BinScramble, wipe 1, width 0.3: shuffle, then one source per bin.
  {
    const PvResult r = RunPv("PV_BinScramble", {1.f, 0.3f, 0.f}, kA, kC);
    test::RefTaus g(r.before);
    const std::vector<int32_t> to = Shuffle(g, 7);
    const int e3 = static_cast<int>(7.f * 0.3f);
    Frame a = kA, e = kA;
    for (int i = 0; i < 7; ++i) {
      const int lo = std::max(to[static_cast<size_t>(i)] - e3, 0);
      const int hi = std::min(to[static_cast<size_t>(i)] + e3, 6);
      const int from = static_cast<int>(static_cast<float>(hi - lo) * g.Uniform() + static_cast<float>(lo));
      First(e, to[static_cast<size_t>(i)]) = First(a, from);
      Second(e, to[static_cast<size_t>(i)]) = Second(a, from);
    }
    EXPECT_TRUE(SameBits(r.a, e));
    EXPECT_TRUE(SameState(r.after, g));
  }
  // PV_BinScramble with a negative width keeps every source a bin.
  {
    const PvResult r = RunPv("PV_BinScramble", {1.f, -3.f, 0.f}, kA, kC);
    for (float x : r.a) EXPECT_TRUE(std::isfinite(x));
  }
  // PV_Diffuser with the trigger held at 1: shifts chosen on the first
  // frame and again on the second (the first block's edge), then kept.
  {
    const PvResult r = RunPv("PV_Diffuser", {1.f}, kA, kP, {}, 0, 3);
    test::RefTaus g(r.before);
    std::vector<float> first, second;
    for (int k = 0; k < 7; ++k) first.push_back(static_cast<float>(double(g.Uniform()) * (2.0 * std::numbers::pi)));
    for (int k = 0; k < 7; ++k) second.push_back(static_cast<float>(double(g.Uniform()) * (2.0 * std::numbers::pi)));
    Frame a = kA;
    for (int k = 0; k < 7; ++k) {
      float p = Second(a, k);
      p += first[static_cast<size_t>(k)];
      p += second[static_cast<size_t>(k)];
      p += second[static_cast<size_t>(k)];
      EXPECT_EQ(r.a[3 + 2 * static_cast<size_t>(k)], p) << k;
    }
    EXPECT_TRUE(SameState(r.after, g));
  }
  // PV_Diffuser with trigger 0 never diffuses; its shifts are chosen once,
  // on the first frame.
  {
    const PvResult r = RunPv("PV_Diffuser", {0.f}, kA, kP, {}, 0, 2);
    EXPECT_TRUE(SameBits(r.a, kA));
    test::RefTaus g(r.before);
    for (int k = 0; k < 7; ++k) g.Next();
    EXPECT_TRUE(SameState(r.after, g));
  }
  // PV_MagNoise: one bipolar draw per pair, then dc, then nyquist.
  for (int32_t coord : {kC, kP}) {
    const PvResult r = RunPv("PV_MagNoise", {}, kA, coord);
    test::RefTaus g(r.before);
    Frame e = kA;
    for (int k = 0; k < 7; ++k) {
      const float x = g.Bipolar();
      First(e, k) *= x;
      if (coord == kC) Second(e, k) *= x;
    }
    e[0] *= g.Bipolar();
    e[1] *= g.Bipolar();
    EXPECT_TRUE(SameBits(r.a, e)) << coord;
    EXPECT_TRUE(SameState(r.after, g));
  }
}

TEST(PvStateUnits, MagFreezeHoldsTheFirstFrame) {
  // Freeze 1 from the start: the first frame passes and is kept; later
  // frames carry its magnitudes, dc and nyquist, their own phases.
  const Frame later = {9.f, 9.f, 7.f, 1.f, 7.f, 2.f, 7.f, 3.f, 7.f, 4.f, 7.f, 5.f, 7.f, 6.f, 7.f, 7.f};
  const PvResult r = RunPv("PV_MagFreeze", {1.f}, kA, kP, {}, 0, 2, [&](RenderHarness& h, int) {
    std::memcpy(h.world()->mBuffers[0].mData, later.data(), later.size() * sizeof(float));
  });
  Frame e = later;
  e[0] = kA[0];
  e[1] = kA[1];
  for (int k = 0; k < 7; ++k) First(e, k) = First(const_cast<Frame&>(kA), k);
  EXPECT_TRUE(SameBits(r.a, e));
}

TEST(PvStateUnits, FramesOfAnotherSizePassUnchanged) {
  for (const char* unit :
       {"PV_MagSmear", "PV_MagShift", "PV_BinShift", "PV_RandComb", "PV_Diffuser", "PV_BinScramble", "PV_MagFreeze"}) {
    RenderHarness h(64);
    FillBuffer(h, 0, 1024, Sized(1024, 1.f), kP);
    const Frame big = Sized(2048, 2.f);
    FillBuffer(h, 1, 2048, big, kP);
    SynthDefBuilder d =
        test::OneUnit(unit, Rate::Control, {test::Ctl(0.f), test::Const(1.f), test::Const(1.f), test::Const(1.f)}, 1);
    ASSERT_TRUE(test::Start(h, d, kId));
    h.RenderBlock();
    ASSERT_EQ(h.Set(kId, "i0", 1.f), 0);
    h.RenderBlock();
    h.RenderBlock();
    EXPECT_TRUE(SameBits(test::BufferData(h, 1), big)) << unit;
    EXPECT_EQ(test::LastUnit(h, kId)->mOutBuf[0][0], 1.f) << unit;
  }
}

TEST(PvStateUnits, NoMemoryAtTheFirstFrameEndsTheUnit) {
  for (const char* unit : {"PV_BinScramble", "PV_MagSmear", "PV_MagShift", "PV_BinShift", "PV_RandWipe", "PV_Diffuser",
                           "PV_RandComb", "PV_MagFreeze"}) {
    RenderHarness h(64);
    test::RegisterTestSeq();
    test::SeqTables()[0] = {0.f};
    FillBuffer(h, 0, 1024, Sized(1024, 1.f), kP);
    // A second unit keeps the synth alive once this one is done.
    SynthDefBuilder d(unit);
    d.addUnit("TestSeq", Rate::Audio, {d.constant(0.f)}, 1);
    d.addUnit(unit, Rate::Control, {d.constant(0.f), d.constant(0.f), d.constant(0.5f), d.constant(1.f)}, 1);
    ASSERT_TRUE(test::Start(h, d, kId));
    {
      test::NoRealTimeMemory none;
      h.RenderBlock();
    }
    h.RenderBlock();
    EXPECT_EQ(test::CountLines(h.TakeLog(), test::AllocFailedLine(std::string(unit) + "_next")), 1) << unit;
    Unit* u = test::LastUnit(h, kId);
    EXPECT_EQ(u->mDone, 1) << unit;
    EXPECT_EQ(u->mOutBuf[0][0], -1.f) << unit;
    EXPECT_TRUE(SameBits(test::BufferData(h, 0), Sized(1024, 1.f))) << unit;
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Every phase-vocoder unit on bins and parameters that are not finite:
// nothing read or written outside the buffers (the sanitizers watch), the
// chain value still passed on.
TEST(PvUnits, NonFiniteBinsAndParametersStayInsideTheBuffers) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const char* const units[] = {"PV_MagAbove",     "PV_MagBelow",      "PV_MagClip",  "PV_MagMul",      "PV_MagDiv",
                               "PV_MagSquared",   "PV_MagNoise",      "PV_Copy",     "PV_CopyPhase",   "PV_PhaseShift",
                               "PV_PhaseShift90", "PV_PhaseShift270", "PV_Min",      "PV_Max",         "PV_Mul",
                               "PV_Div",          "PV_Add",           "PV_RectComb", "PV_RectComb2",   "PV_BrickWall",
                               "PV_BinWipe",      "PV_LocalMax",      "PV_Conj",     "PV_BinScramble", "PV_MagSmear",
                               "PV_MagShift",     "PV_BinShift",      "PV_RandWipe", "PV_Diffuser",    "PV_RandComb",
                               "PV_MagFreeze"};
  Frame hostile(64);
  for (size_t i = 0; i < hostile.size(); ++i) hostile[i] = (i % 3 == 0) ? nan : (i % 3 == 1 ? inf : -inf);
  for (float parameter : {nan, inf, -inf, 1e30f}) {
    for (const char* unit : units) {
      for (int32_t coord : {kC, kP}) {
        const PvResult r = RunPv(unit, {parameter, parameter, parameter, parameter}, hostile, coord, hostile, coord, 3);
        EXPECT_EQ(r.a.size(), hostile.size()) << unit;
        EXPECT_EQ(r.chain, std::string(unit) == "PV_Copy" ? 1.f : 0.f) << unit;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
