// "BinaryOpUGen" rendered in synths: every operator with every input pair at
// block sizes 64, 48, 10 and 1 and at control rate, against the reference of
// binary_op_reference.h, with inputs that hold signed zeros, infinities and
// NaN; controls held, ramped and stored; the random operators against a
// taus88 of the test's own; the demand shape with a counting source.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "ugens/binary_op/binary_op_functions.h"
#include "ugens/binary_op/binary_op_reference.h"
#include "ugens/test_units.h"

namespace orvane::test {
namespace {

constexpr uint32_t kBus = 4;

// Control values block after block: each new value arrives (a ramp in the
// block it arrives in) and is then held for a block. Infinities and NaN come
// last, since the plain ramp keeps a NaN it reaches.
const std::vector<float> kControlSchedule = {
    0.25f, 0.25f, 0.f,  0.f,  1.f,  1.f,  -0.f,    -0.f, -1.5f, -1.5f, 3.f,  3.f,  0.1f, 0.1f, 2.f,  2.f,  1e-3f, 1e-3f,
    0.5f,  0.5f,  -2.f, -2.f, 31.f, 31.f, 65536.f, 1.f,  1e20f, 1e20f, kInf, kInf, 4.f,  4.f,  kNaN, kNaN, -1.f,  -1.f};
const float kScalars[] = {0.f, -0.f, 1.f, -1.f, 2.f, 0.5f, -3.f, 31.f, 1e20f, kInf, -kInf, kNaN};

bool HasK(Pair p) { return p == Pair::AK || p == Pair::KA; }
bool HasI(Pair p) { return p == Pair::AI || p == Pair::IA; }
bool FirstIsAudio(Pair p) { return p == Pair::AA || p == Pair::AK || p == Pair::AI; }
bool SecondIsAudio(Pair p) { return p == Pair::AA || p == Pair::KA || p == Pair::IA; }

// Input 0's audio source is TestValues (0, 0), input 1's TestValues (3, 1):
// within kNumTestValues^2 samples every pair of values meets.
float AudioA(uint32_t s) { return TestValuesValue(s, 0, 0); }
float AudioB(uint32_t s) { return TestValuesValue(s, 3, 1); }

// One rendered run and what the unit was given.
struct Rendering {
  std::vector<float> out;                // the unit's output, block after block
  std::vector<std::vector<float>> a, b;  // per block, the unit's input buffers
  Taus generator;                        // the synth's generator before the synth was made
  int blockLength = 0;
};

class BinaryOpRenderer {
 public:
  // blockSize 0: a control-rate unit in a World of block size 64.
  explicit BinaryOpRenderer(int32_t blockSize) : mHarness(Config(blockSize == 0 ? 64 : blockSize)) {
    RegisterTestUnits();
  }

  RenderHarness& harness() { return mHarness; }

  // An audio-rate unit with the given pair: `control` holds the control
  // value for every block (its size is the block count), `scalar` the scalar
  // input's value.
  Rendering RunAudio(int special, Pair pair, const std::vector<float>& control, float scalar) {
    const std::string def = Install(special, pair);
    std::vector<ControlSetting> settings;
    if (HasK(pair)) settings.emplace_back("k", control[0]);
    if (HasI(pair)) settings.emplace_back("s", scalar);
    Rendering run;
    run.generator = Generator();
    const int32_t id = mNextId++;
    EXPECT_EQ(mHarness.NewSynth(def, id, settings), 0) << def;
    const int32_t n = mHarness.blockSize();
    run.blockLength = n;
    for (size_t blk = 0; blk < control.size(); ++blk) {
      if (HasK(pair) && blk > 0) mHarness.Set(id, "k", control[blk]);
      mHarness.RenderBlock();
      const std::vector<float> out = mHarness.AudioBus(kBus);
      run.out.insert(run.out.end(), out.begin(), out.end());
      std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        const uint32_t s = static_cast<uint32_t>(blk) * static_cast<uint32_t>(n) + static_cast<uint32_t>(i);
        const float other = HasK(pair) ? control[blk] : scalar;
        a[static_cast<size_t>(i)] = FirstIsAudio(pair) ? AudioA(s) : other;
        b[static_cast<size_t>(i)] = SecondIsAudio(pair) ? AudioB(s) : other;
      }
      run.a.push_back(a);
      run.b.push_back(b);
    }
    mHarness.Free(id);
    return run;
  }

  // A control-rate unit reading two control-rate controls, set block by block.
  Rendering RunControl(int special, const std::vector<std::pair<float, float>>& values) {
    const std::string def = InstallControlRate(special);
    Rendering run;
    run.generator = Generator();
    run.blockLength = 1;
    const int32_t id = mNextId++;
    EXPECT_EQ(mHarness.NewSynth(def, id, {{"a", values[0].first}, {"b", values[0].second}}), 0);
    for (size_t blk = 0; blk < values.size(); ++blk) {
      if (blk > 0) {
        mHarness.Set(id, "a", values[blk].first);
        mHarness.Set(id, "b", values[blk].second);
      }
      mHarness.RenderBlock();
      run.out.push_back(mHarness.ControlBus(kBus));
      run.a.push_back({values[blk].first});
      run.b.push_back({values[blk].second});
    }
    mHarness.Free(id);
    return run;
  }

  Graph* Synth(int32_t id) { return mHarness.Synth(id); }

 private:
  Taus Generator() const {
    const RGen& r = mHarness.world()->mRandomGenerators[0];
    return Taus{r.s1, r.s2, r.s3};
  }

  std::string Install(int special, Pair pair) {
    const std::string name = std::string("b").append(std::to_string(special)) + PairName(pair);
    if (!mInstalled.insert(name).second) return name;
    SynthDefBuilder d(name);
    if (HasK(pair)) {
      d.addControl("k", 0.f);
      d.controlUnit("Control", Rate::Control);
    }
    if (HasI(pair)) {
      d.addControl("s", 0.f);
      d.controlUnit("Control", Rate::Scalar);
    }
    const SynthDefInput other = d.control(0);
    SynthDefInput in0 = other, in1 = other;
    if (FirstIsAudio(pair)) in0 = d.output(d.addUnit("TestValues", Rate::Audio, {d.constant(0.f), d.constant(0.f)}, 1));
    if (SecondIsAudio(pair))
      in1 = d.output(d.addUnit("TestValues", Rate::Audio, {d.constant(3.f), d.constant(1.f)}, 1));
    const int op = d.addUnit("BinaryOpUGen", Rate::Audio, {in0, in1}, 1, special);
    d.addUnit("Out", Rate::Audio, {d.constant(static_cast<float>(kBus)), d.output(op)}, 0);
    EXPECT_TRUE(mHarness.AddDef(d)) << name;
    return name;
  }

  std::string InstallControlRate(int special) {
    const std::string name = std::string("kr").append(std::to_string(special));
    if (!mInstalled.insert(name).second) return name;
    SynthDefBuilder d(name);
    d.addControl("a", 0.f);
    d.addControl("b", 0.f);
    d.controlUnit("Control", Rate::Control);
    const int op = d.addUnit("BinaryOpUGen", Rate::Control, {d.control(0), d.control(1)}, 1, special);
    d.addUnit("Out", Rate::Control, {d.constant(static_cast<float>(kBus)), d.output(op)}, 0);
    EXPECT_TRUE(mHarness.AddDef(d)) << name;
    return name;
  }

  // Room for a definition per operator and pair.
  static WorldConfig Config(int32_t blockSize) {
    WorldConfig c = RenderHarness::Config(blockSize);
    c.maxGraphDefs = 1024;
    return c;
  }

  RenderHarness mHarness;
  std::set<std::string> mInstalled;
  int32_t mNextId = 1000;
};

// The reference's output for a run; the random operators' generator made one
// step for the constructor's first sample.
std::vector<float> Expected(int special, Pair pair, const Rendering& run) {
  RefUnit ref;
  ref.code = RefOperator(special);
  ref.pair = pair;
  ref.blockLength = run.blockLength;
  // Codes without an operator of their own take add's plain functions.
  ref.vectorised = run.blockLength % 16 == 0 && RefOperator(special) == special;
  ref.slopeFactor = 1.0 / run.blockLength;
  ref.prevA = run.a[0][0];
  ref.prevB = run.b[0][0];
  ref.g = run.generator;
  if (ref.code == 47 || ref.code == 48) RefOp(ref.code, 1.f, 2.f, ref.g);
  std::vector<float> out;
  for (size_t blk = 0; blk < run.a.size(); ++blk) {
    std::vector<float> block(run.a[blk].size());
    ref.Run(run.a[blk].data(), run.b[blk].data(), block.data(), static_cast<int>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Collects mismatches; reports the first few of each run.
struct Mismatches {
  int count = 0;
  size_t compared = 0;
  std::string report;
  void Check(const std::string& what, const std::vector<float>& got, const std::vector<float>& want) {
    int shown = 0;
    compared += want.size();
    for (size_t i = 0; i < want.size(); ++i) {
      if (i < got.size() && Same(got[i], want[i])) continue;
      ++count;
      if (shown++ < 3 && count < 60)
        report += what + std::string(" sample ").append(std::to_string(i)) + ": " +
                  (i < got.size() ? Show(got[i]) : "none") + " want " + Show(want[i]) + "\n";
    }
  }
};

int BlocksFor(int32_t samples, int32_t blockSize) { return (samples + blockSize - 1) / blockSize; }

TEST(BinaryOpRender, EveryOperatorPairAndBlockSizeMatchesTheReference) {
  Mismatches m;
  int runs = 0;
  for (int32_t blockSize : {64, 48, 10, 1}) {
    BinaryOpRenderer r(blockSize);
    for (int code = 0; code <= 48; ++code) {
      for (Pair pair : kPairs) {
        const std::string what = std::string("op ").append(std::to_string(code)) + " " + PairName(pair) +
                                 std::string(" block ").append(std::to_string(blockSize));
        if (pair == Pair::AA) {
          const int blocks = BlocksFor(static_cast<int32_t>(kNumTestValues * kNumTestValues), blockSize);
          const Rendering run = r.RunAudio(code, pair, std::vector<float>(static_cast<size_t>(blocks), 0.f), 0.f);
          m.Check(what, run.out, Expected(code, pair, run));
          ++runs;
        } else if (HasI(pair)) {
          const int blocks = BlocksFor(static_cast<int32_t>(kNumTestValues), blockSize);
          for (float s : kScalars) {
            const Rendering run = r.RunAudio(code, pair, std::vector<float>(static_cast<size_t>(blocks), 0.f), s);
            m.Check(what + " scalar " + Show(s), run.out, Expected(code, pair, run));
            ++runs;
          }
        } else {
          const Rendering run = r.RunAudio(code, pair, kControlSchedule, 0.f);
          m.Check(what, run.out, Expected(code, pair, run));
          ++runs;
        }
      }
    }
  }
  // A control-rate unit: one value per block from every pair of test values.
  BinaryOpRenderer r(0);
  std::vector<std::pair<float, float>> pairs;
  for (float x : kTestValues)
    for (float y : kTestValues) pairs.push_back({x, y});
  for (int code = 0; code <= 48; ++code) {
    const Rendering run = r.RunControl(code, pairs);
    m.Check(std::string("op ").append(std::to_string(code)) + " control rate", run.out, Expected(code, Pair::AA, run));
    ++runs;
  }
  EXPECT_EQ(m.count, 0) << m.report;
  EXPECT_GT(runs, 4 * 49 * 27);
  EXPECT_GT(m.compared, 500000u);
}

TEST(BinaryOpRender, SpecialIndicesWithoutAnOperatorAddWithThePlainFunctions) {
  Mismatches m;
  for (int32_t blockSize : {64, 48, 10}) {
    BinaryOpRenderer r(blockSize);
    for (int special : {28, 29, 49, 200, -1}) {
      for (Pair pair : kPairs) {
        const Rendering run = r.RunAudio(special, pair, kControlSchedule, 2.5f);
        m.Check(std::string("special ").append(std::to_string(special)) + " " + PairName(pair) +
                    std::string(" block ").append(std::to_string(blockSize)),
                run.out, Expected(special, pair, run));
      }
    }
  }
  EXPECT_EQ(m.count, 0) << m.report;
}

// With a control that never changes, the vectorised and plain functions
// differ only where the vectorised lanes are documented to differ (minimum,
// maximum, bipolarClip, a zero base of signedPower): 64 and 48 agree to the
// bit, and 10 agrees with them everywhere else.
TEST(BinaryOpRender, HeldControlsAgreeAcrossBlockSizesExceptTheDocumentedLanes) {
  const int32_t samples = 64 * 3;
  const float kHeld[] = {0.f, -0.f, 1.f, 2.5f, -2.f, kNaN};
  // renders[size][code][pair][held]: one World at a time.
  std::vector<std::vector<std::vector<float>>> renders;
  for (int32_t blockSize : {64, 48, 10}) {
    BinaryOpRenderer r(blockSize);
    renders.emplace_back();
    for (int code = 0; code <= 48; ++code)
      for (Pair pair : {Pair::AK, Pair::KA, Pair::AI, Pair::IA})
        for (float held : kHeld) {
          const std::vector<float> control(static_cast<size_t>(BlocksFor(samples, blockSize)), held);
          renders.back().push_back(r.RunAudio(code, pair, control, held).out);
        }
  }
  int differing = 0;
  size_t k = 0;
  for (int code = 0; code <= 48; ++code) {
    for (Pair pair : {Pair::AK, Pair::KA, Pair::AI, Pair::IA}) {
      for (float held : kHeld) {
        const std::vector<float>&x64 = renders[0][k], &x48 = renders[1][k], &x10 = renders[2][k];
        ++k;
        if (code == 47 || code == 48) continue;  // their values depend on the shared generator
        const std::string what =
            std::string("op ").append(std::to_string(code)) + " " + PairName(pair) + " held " + Show(held);
        for (size_t i = 0; i < static_cast<size_t>(samples); ++i) {
          ASSERT_TRUE(Same(x64[i], x48[i]))
              << what << " sample " << i << ": 64 " << Show(x64[i]) << ", 48 " << Show(x48[i]);
          if (Same(x64[i], x10[i])) continue;
          ++differing;
          const uint32_t s = static_cast<uint32_t>(i);
          const float a = FirstIsAudio(pair) ? AudioA(s) : held, b = SecondIsAudio(pair) ? AudioB(s) : held;
          Taus g{};
          ASSERT_FALSE(Same(RefOp(code, a, b, g), RefVectorOp(code, a, b, g)))
              << what << " sample " << i << ": 64 " << Show(x64[i]) << ", 10 " << Show(x10[i]) << " for (" << a << ", "
              << b << ")";
          ASSERT_TRUE(code == 12 || code == 13 || code == 25 || code == 42) << what;
        }
      }
    }
  }
  EXPECT_GT(differing, 0);  // the documented lanes do show
}

// The plain ramp stores the value it reached after n additions, the
// vectorised one the new control value: after a step to 0.9 the plain unit
// (block 10: ten additions of 0.09 reach 0.89999986) ramps again, by a tiny
// slope, in the next block.
TEST(BinaryOpRender, AControlStepRampsAndStoresWhatEachFormStores) {
  for (int32_t blockSize : {10, 64}) {
    BinaryOpRenderer r(blockSize);
    const std::vector<float> schedule = {0.f, 0.9f, 0.9f, 0.9f};
    const Rendering run = r.RunAudio(0, Pair::AK, schedule, 0.f);
    EXPECT_EQ(run.out.size(), schedule.size() * static_cast<size_t>(blockSize));
    const std::vector<float> want = Expected(0, Pair::AK, run);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(Same(run.out[i], want[i])) << blockSize << " sample " << i;

    // The stored value, read from a live unit after the step's block.
    SynthDefBuilder d("step");
    d.addControl("k", 0.f);
    d.controlUnit("Control", Rate::Control);
    const int src = d.addUnit("TestValues", Rate::Audio, {d.constant(0.f), d.constant(0.f)}, 1);
    const int op = d.addUnit("BinaryOpUGen", Rate::Audio, {d.output(src), d.control(0)}, 1, 0);
    d.addUnit("Out", Rate::Audio, {d.constant(static_cast<float>(kBus)), d.output(op)}, 0);
    ASSERT_TRUE(r.harness().AddDef(d));
    ASSERT_EQ(r.harness().NewSynth("step", 1, {{"k", 0.f}}), 0);
    r.harness().RenderBlock();
    r.harness().Set(1, "k", 0.9f);
    r.harness().RenderBlock();
    auto* unit = static_cast<BinaryOpUGen*>(r.Synth(1)->mUnits[op]);
    float reached = 0.f;
    const float slope = static_cast<float>(1.0 / blockSize) * (0.9f - 0.f);
    for (int32_t i = 0; i < blockSize; ++i) reached = reached + slope;
    if (blockSize == 64) {
      EXPECT_EQ(unit->mPrevB, 0.9f);
    } else {
      EXPECT_EQ(unit->mPrevB, reached);
      EXPECT_NE(reached, 0.9f);  // the difference the next block ramps across
    }
  }
}

// A NaN on a control input: its block ramps from the old value by a NaN
// slope; the vectorised unit stores NaN, ramps from it once more when the
// next value comes, then holds that value. The plain unit stores the NaN it
// reached and keeps ramping from it.
TEST(BinaryOpRender, ANaNOnAControlInput) {
  const std::vector<float> schedule = {2.f, kNaN, 3.f, 3.f};
  for (int32_t blockSize : {64, 10}) {
    BinaryOpRenderer r(blockSize);
    const Rendering run = r.RunAudio(2, Pair::AK, schedule, 0.f);
    const size_t n = static_cast<size_t>(blockSize);
    const auto a = [&](size_t i) { return AudioA(static_cast<uint32_t>(i)); };
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(Same(run.out[i], a(i) * 2.f)) << blockSize << " block 0, " << i;
    EXPECT_TRUE(Same(run.out[n], a(n) * 2.f));
    for (size_t i = 1; i < n; ++i) ASSERT_TRUE(std::isnan(run.out[n + i])) << blockSize << " block 1, " << i;
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(std::isnan(run.out[2 * n + i])) << blockSize << " block 2, " << i;
    for (size_t i = 0; i < n; ++i) {
      if (blockSize == 64)
        ASSERT_TRUE(Same(run.out[3 * n + i], a(3 * n + i) * 3.f)) << "block 3, " << i;
      else
        ASSERT_TRUE(std::isnan(run.out[3 * n + i])) << "block 3, " << i;
    }
  }
}

// The unit reads two inputs and writes one output: a definition that gives
// it fewer is refused instead of reading past its wires.
TEST(BinaryOpRender, ADefinitionWithTooFewInputsOrOutputsIsRefused) {
  RenderHarness h(64);
  RegisterTestUnits();
  SynthDefBuilder one("one_input");
  one.addUnit("BinaryOpUGen", Rate::Audio, {one.constant(1.f)}, 1, 0);
  EXPECT_FALSE(h.AddDef(one));
  SynthDefBuilder none("no_output");
  none.addUnit("BinaryOpUGen", Rate::Audio, {none.constant(1.f), none.constant(2.f)}, 0, 0);
  EXPECT_FALSE(h.AddDef(none));
  SynthDefBuilder good("two_inputs");
  good.addUnit("BinaryOpUGen", Rate::Audio, {good.constant(1.f), good.constant(2.f)}, 1, 0);
  EXPECT_TRUE(h.AddDef(good));
}

// ---------------------------------------------------------------------------
// Demand rate

struct DemandSynth {
  Graph* graph;
  TestDemandState* a;
  TestDemandState* b;
  BinaryOpUGen* op;
};

// BinaryOpUGen at demand rate reading two TestDemand sources (input 1's at
// `secondRate`, or the constant `constant` when secondRate is negative).
DemandSynth MakeDemand(RenderHarness& h, int32_t id, int special, int secondRate, float nanAt = -1.f,
                       float constant = 7.f) {
  SynthDefBuilder d(std::string("dm").append(std::to_string(id)));
  const int a = d.addUnit("TestDemand", Rate::Demand, {d.constant(1.f), d.constant(1.f), d.constant(-1.f)}, 1);
  SynthDefInput in1 = d.constant(constant);
  int b = -1;
  if (secondRate >= 0) {
    b = d.addUnit("TestDemand", static_cast<Rate>(secondRate), {d.constant(10.f), d.constant(10.f), d.constant(nanAt)},
                  1);
    in1 = d.output(b);
  }
  const int op = d.addUnit("BinaryOpUGen", Rate::Demand, {d.output(a), in1}, 1, special);
  EXPECT_TRUE(h.AddDef(d));
  EXPECT_EQ(h.NewSynth(d.name(), id), 0);
  Graph* g = h.Synth(id);
  return {g, static_cast<TestDemandState*>(g->mUnits[a]),
          b >= 0 ? static_cast<TestDemandState*>(g->mUnits[b]) : nullptr, static_cast<BinaryOpUGen*>(g->mUnits[op])};
}

TEST(BinaryOpRender, DemandShapePullsBothInputsAndResetsDemandSources) {
  RenderHarness h(64);
  RegisterTestUnits();
  DemandSynth s = MakeDemand(h, 1, 2 /* multiply */, static_cast<int>(Rate::Demand));
  float* out = s.op->mOutBuf[0];
  // Construction writes 0 and pulls nothing.
  EXPECT_EQ(out[0], 0.f);
  EXPECT_EQ(s.a->mPulls, 0u);
  EXPECT_EQ(s.b->mPulls, 0u);
  h.RenderBlock();
  EXPECT_EQ(s.a->mPulls, 0u) << "a demand unit runs only when pulled";

  for (uint32_t k = 0; k < 3; ++k) {
    s.op->mCalcFunc(s.op, 1);
    EXPECT_EQ(out[0], (1.f + static_cast<float>(k)) * (10.f + 10.f * static_cast<float>(k)));
  }
  EXPECT_EQ(s.a->mPulls, 3u);
  EXPECT_EQ(s.b->mPulls, 3u);

  // A reset writes nothing and resets both sources; they start over.
  out[0] = -777.f;
  s.op->mCalcFunc(s.op, 0);
  EXPECT_EQ(out[0], -777.f);
  EXPECT_EQ(s.a->mResets, 1u);
  EXPECT_EQ(s.b->mResets, 1u);
  s.op->mCalcFunc(s.op, 1);
  EXPECT_EQ(out[0], 10.f);

  // Only a demand-rate source is reset; a constant input is read as it is.
  DemandSynth k = MakeDemand(h, 2, 0, static_cast<int>(Rate::Control));
  h.RenderBlock();
  const uint32_t pulls = k.b->mPulls;
  k.op->mCalcFunc(k.op, 0);
  EXPECT_EQ(k.a->mResets, 1u);
  EXPECT_EQ(k.b->mResets, 0u);
  EXPECT_EQ(k.b->mPulls, pulls) << "a control-rate source is not pulled either";
  DemandSynth c = MakeDemand(h, 3, 1 /* subtract */, -1, -1.f, 7.f);
  c.op->mCalcFunc(c.op, 1);
  EXPECT_EQ(c.op->mOutBuf[0][0], 1.f - 7.f);
  c.op->mCalcFunc(c.op, 0);
  EXPECT_EQ(c.a->mResets, 1u);
}

TEST(BinaryOpRender, DemandNaNGivesNaNAndNoGeneratorStep) {
  RenderHarness h(64);
  RegisterTestUnits();
  // Input 1 gives NaN on its second pull.
  DemandSynth s = MakeDemand(h, 1, 47 /* randomRange */, static_cast<int>(Rate::Demand), 1.f);
  const RGen& gen = h.world()->mRandomGenerators[0];
  Taus ref{gen.s1, gen.s2, gen.s3};
  s.op->mCalcFunc(s.op, 1);
  const float first = s.op->mOutBuf[0][0];
  EXPECT_EQ(first, RefOp(47, 1.f, 10.f, ref));
  const RGen before = gen;
  s.op->mCalcFunc(s.op, 1);
  EXPECT_EQ(std::bit_cast<uint32_t>(s.op->mOutBuf[0][0]), 0x7FC00000u);
  EXPECT_EQ(gen.s1, before.s1);
  EXPECT_EQ(gen.s2, before.s2);
  EXPECT_EQ(gen.s3, before.s3);
  s.op->mCalcFunc(s.op, 1);
  EXPECT_EQ(s.op->mOutBuf[0][0], RefOp(47, 3.f, 30.f, ref));
}

TEST(BinaryOpRender, DemandShapeOrdersTheBipolarClipBounds) {
  RenderHarness h(64);
  RegisterTestUnits();
  struct Case {
    int special;
    float constant;  // input 1
    float want;      // with input 0's first value, 1
  };
  int id = 1;
  for (const Case c : {Case{42, -0.5f, 0.5f}, Case{42, -2.f, 1.f}, Case{43, -0.5f, 0.5f}, Case{42, 0.5f, 0.5f},
                       Case{43, 0.25f, 0.75f}}) {
    DemandSynth s = MakeDemand(h, id++, c.special, -1, -1.f, c.constant);
    s.op->mCalcFunc(s.op, 1);
    EXPECT_EQ(s.op->mOutBuf[0][0], c.want) << c.special << " " << c.constant;
    Taus g{};
    EXPECT_EQ(s.op->mOutBuf[0][0], RefDemandOp(c.special, 1.f, c.constant, g));
  }
}

}  // namespace
}  // namespace orvane::test
