// The random-value units against taus88 written here: the values picked at
// the start and held at every rate, the triggered picks (exactly once where
// the trigger rises, in every form), the integer ranges, the coin, reseeding
// and the choice of generator.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/random_seed.h"
#include "ugens/noise/random_units.h"
#include "ugens/noise_render.h"

namespace orvane {
namespace {

using test::FloatToBits;
using test::NoiseRig;
using test::Rate;
using test::RefTaus;
using test::SynthDefBuilder;
using test::SynthDefInput;

using ::orvane::test::kNaN;

float RefUniformRange(RefTaus& g, float lo, float hi) { return g.Uniform() * (hi - lo) + lo; }
float RefExpRange(RefTaus& g, float lo, float hi) { return std::pow(hi / lo, g.Uniform()) * lo; }
float RefIntegerRange(RefTaus& g, float lo, float hi) {
  const int64_t l = static_cast<int64_t>(lo), h = static_cast<int64_t>(hi);
  const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(h - l + 1));
  return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(l + g.Index(count))));
}

// ---------------------------------------------------------------------------
// Values at the start

TEST(RandomUnits, ValuesPickedAtTheStartHoldAtEveryRate) {
  // Scalar and control rate keep output 0; audio rate writes the value into
  // every sample of every block (its wire's buffer is shared with others).
  struct Row {
    const char* unit;
    std::vector<float> inputs;
    float (*ref)(RefTaus&, const std::vector<float>&);
  };
  const std::vector<Row> rows = {
      {"Rand", {-2, 3}, [](RefTaus& g, const std::vector<float>& in) { return RefUniformRange(g, in[0], in[1]); }},
      {"ExpRand", {0.5f, 8}, [](RefTaus& g, const std::vector<float>& in) { return RefExpRange(g, in[0], in[1]); }},
      {"IRand", {-3, 7.9f}, [](RefTaus& g, const std::vector<float>& in) { return RefIntegerRange(g, in[0], in[1]); }},
      {"NRand",
       {-1, 1, 4},
       [](RefTaus& g, const std::vector<float>& in) {
         float s = 0;
         for (int i = 0; i < 4; ++i) s += g.Uniform();
         return (s / 4.f) * (in[1] - in[0]) + in[0];
       }},
      {"LinRand",
       {10, 20, 0},
       [](RefTaus& g, const std::vector<float>& in) {
         const float a = g.Uniform(), b = g.Uniform();
         return (a < b ? a : b) * (in[1] - in[0]) + in[0];
       }},
      {"LinRand",
       {10, 20, 1},
       [](RefTaus& g, const std::vector<float>& in) {
         const float a = g.Uniform(), b = g.Uniform();
         return (a > b ? a : b) * (in[1] - in[0]) + in[0];
       }},
  };
  for (const Row& r : rows) {
    for (const Rate rate : {Rate::Scalar, Rate::Control, Rate::Audio}) {
      NoiseRig rig;
      SynthDefBuilder d("start");
      d.controlUnit();
      std::vector<SynthDefInput> in;
      for (float v : r.inputs) in.push_back(d.constant(v));
      const int u = d.addUnit(r.unit, rate, in, 1);
      ASSERT_TRUE(rig.Start(d)) << r.unit;
      RefTaus g = rig.Ref();
      const float want = r.ref(g, r.inputs);
      const std::vector<float> got = rig.Collect(rig.unit(u), 3);
      for (size_t s = 0; s < got.size(); ++s) ASSERT_EQ(got[s], want) << r.unit << " rate " << int(rate) << " " << s;
      EXPECT_TRUE(g.Same(rig.f.h.world()->mRandomGenerators[0])) << r.unit;
    }
  }
}

TEST(RandomUnits, NRandCountsOfZeroAndBelowAndAHugeCount) {
  // 0 draws: 0 / 0; a negative count: lo; 1e9 draws are capped (the
  // constructor would hold the audio thread for seconds): the mean of the
  // draws taken, close to the middle of the range.
  struct Row {
    float count;
    int draws;
  };
  for (const Row& r : std::vector<Row>{{0, 0}, {-1, 0}, {kNaN, 0}, {1e9f, noise::kNRandMaxDraws}}) {
    NoiseRig rig;
    SynthDefBuilder d("nrand");
    d.controlUnit();
    const int u = d.addUnit("NRand", Rate::Scalar, {d.constant(2.f), d.constant(6.f), d.constant(r.count)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const float v = rig.unit(u)->mOutBuf[0][0];
    RefTaus g = rig.Ref();
    for (int i = 0; i < r.draws; ++i) g.Next();
    EXPECT_TRUE(g.Same(rig.f.h.world()->mRandomGenerators[0])) << r.count;
    if (r.count == 0) {
      EXPECT_TRUE(std::isnan(v));
    } else if (r.draws == 0) {
      EXPECT_EQ(v, 2.f) << r.count;
    } else {
      EXPECT_NEAR(v, 4.f, 0.05f);
    }
  }
}

// ---------------------------------------------------------------------------
// Triggered picks

struct TriggeredKind {
  const char* unit;
  float lo, hi;
  float (*draw)(RefTaus&, float, float);
};

const TriggeredKind kKinds[] = {
    {"TRand", -2, 3, RefUniformRange},
    {"TExpRand", 0.5f, 8, RefExpRange},
    {"TIRand", -3, 7, RefIntegerRange},
};

TEST(TriggeredRandom, DrawsOnceWhereTheTriggerRisesInEveryForm) {
  // The trigger −9.5 + s rises above 0 at sample 10 of the first block and
  // stays there: one new value from sample 10 on, held across blocks. The
  // forms: k (control rate, the trigger's first sample), ak (lo a control),
  // aa (lo audio; hi audio, or a control read at its one value).
  enum class Form { kControl, kAudioK, kAudioA, kAudioAHeldHi };
  for (const TriggeredKind& k : kKinds) {
    for (const Form form : {Form::kAudioK, Form::kAudioA, Form::kAudioAHeldHi, Form::kControl}) {
      NoiseRig rig;
      SynthDefBuilder d("trig");
      d.addControl("lo", k.lo);
      d.addControl("hi", k.hi);
      d.controlUnit();
      const Rate rate = form == Form::kControl ? Rate::Control : Rate::Audio;
      const int trig = d.addUnit("TestLine", Rate::Audio, {d.constant(-9.5f), d.constant(1.f)}, 1);
      auto audio = [&](int control) {
        return d.output(d.addUnit("TestLine", Rate::Audio, {d.control(control), d.constant(0.f)}, 1));
      };
      const SynthDefInput lo = form == Form::kAudioA || form == Form::kAudioAHeldHi ? audio(0) : d.control(0);
      const SynthDefInput hi = form == Form::kAudioA ? audio(1) : d.control(1);
      const int u = d.addUnit(k.unit, rate, {lo, hi, d.output(trig)}, 1);
      ASSERT_TRUE(rig.Start(d));
      const std::vector<float> got = rig.Collect(rig.unit(u), form == Form::kControl ? 40 : 3);
      RefTaus g = rig.Ref();
      const float first = k.draw(g, k.lo, k.hi);
      const float second = k.draw(g, k.lo, k.hi);
      // At control rate the trigger's first sample of each block: −9.5, then
      // 54.5 in block 1.
      const size_t fires = form == Form::kControl ? 1 : 10;
      for (size_t s = 0; s < got.size(); ++s)
        ASSERT_EQ(FloatToBits(got[s]), FloatToBits(s < fires ? first : second))
            << k.unit << " " << int(form) << " " << s;
      EXPECT_TRUE(g.Same(rig.f.h.world()->mRandomGenerators[0])) << k.unit << ": one draw each";
    }
  }
}

TEST(TriggeredRandom, AnAudioRateTriggerMustBeAudio) {
  // The audio forms read the trigger per sample: a control holds one value.
  NoiseRig rig;
  SynthDefBuilder d("trig");
  d.addControl("t", 0.f);
  d.controlUnit();
  d.addUnit("TRand", Rate::Audio, {d.constant(0.f), d.constant(1.f), d.control(0)}, 1);
  ASSERT_TRUE(rig.Start(d));
  bool logged = false;
  for (const std::string& l : rig.f.h.TakeLog()) logged |= l.find("TRand_Ctor: signal input is not audio rate") == 0;
  EXPECT_TRUE(logged);
}

TEST(TriggeredRandom, IntegerRanges) {
  // A trigger firing every 4 samples (a 12 kHz sine): 1 .. 3 gives each of
  // 1, 2, 3 and nothing else; 5 .. 5 always 5; the widest range (count
  // wrapping in 32 bits) gives whole numbers without overflow; hi below lo
  // (4 .. 1: a count of −2) gives hi + 1 .. lo − 1.
  struct Row {
    float lo, hi;
    std::set<float> allowed;
  };
  for (const Row& r :
       std::vector<Row>{{1, 3, {1, 2, 3}}, {5, 5, {5}}, {4.5f, 1.2f, {2, 3}}, {-2147483648.f, 2147483520.f, {}}}) {
    NoiseRig rig;
    SynthDefBuilder d("tirand");
    d.controlUnit();
    const int osc = d.addUnit("SinOsc", Rate::Audio, {d.constant(12000.f), d.constant(0.5f)}, 1);
    const int u = d.addUnit("TIRand", Rate::Audio, {d.constant(r.lo), d.constant(r.hi), d.output(osc)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const std::vector<float> got = rig.Collect(rig.unit(u), 20);
    std::set<float> seen;
    for (size_t s = 64; s < got.size(); ++s) {
      ASSERT_EQ(got[s], std::trunc(got[s]));
      seen.insert(got[s]);
    }
    if (!r.allowed.empty()) {
      EXPECT_EQ(seen, r.allowed) << r.lo << " .. " << r.hi;
    }
  }
}

// ---------------------------------------------------------------------------
// CoinGate, RandSeed, RandID

TEST(CoinGate, PassesTheTriggerWithItsProbability) {
  // Probability 1 passes every trigger's value (draws are below 1), 0 none;
  // 0.5 about half. Output 0 elsewhere; one draw per trigger only.
  for (const float p : {1.f, 0.f, 0.5f}) {
    NoiseRig rig;
    SynthDefBuilder d("coin");
    d.controlUnit();
    const int osc = d.addUnit("SinOsc", Rate::Audio, {d.constant(6000.f), d.constant(0.5f)}, 1);
    const int u = d.addUnit("CoinGate", Rate::Audio, {d.constant(p), d.output(osc)}, 1);
    d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(osc)}, 0);  // keeps the sine's buffer its own
    ASSERT_TRUE(rig.Start(d));
    const auto out = rig.Collect({rig.unit(osc), rig.unit(u)}, 10);
    RefTaus g = rig.Ref();
    float prev = 1.f;  // the sine's first sample, sin 0.5, as the constructor saw it
    int fired = 0, passed = 0;
    for (size_t s = 0; s < out[0].size(); ++s) {
      const float t = out[0][s];
      float want = 0;
      if (t > 0 && prev <= 0) {
        ++fired;
        if (p > g.Uniform()) {
          want = t;
          ++passed;
        }
      }
      prev = t;
      ASSERT_EQ(out[1][s], want) << p << " sample " << s;
    }
    EXPECT_TRUE(g.Same(rig.f.h.world()->mRandomGenerators[0]));
    EXPECT_GT(fired, 50);
    if (p == 1) {
      EXPECT_EQ(passed, fired);
    } else if (p == 0) {
      EXPECT_EQ(passed, 0);
    } else {
      EXPECT_NEAR(double(passed) / fired, 0.5, 0.2);
    }
  }
}

TEST(RandSeed, ReseedingTwiceRepeatsTheSequence) {
  // RandSeed ahead of WhiteNoise at control rate: each rise of the trigger
  // reseeds the synth's generator with 42, and the noise that follows is
  // the sequence of a generator seeded with 42.
  NoiseRig rig;
  SynthDefBuilder d("seed");
  d.addControl("t", 0.f);
  d.controlUnit();
  d.addUnit("RandSeed", Rate::Control, {d.control(0), d.constant(42.f)}, 1);
  const int noise = d.addUnit("WhiteNoise", Rate::Audio, {}, 1);
  ASSERT_TRUE(rig.Start(d));
  rig.f.h.RenderBlock();
  RGen seeded;
  RGen_Seed(&seeded, 42);
  std::vector<std::vector<float>> runs;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(rig.f.h.Set(1000, "t", 1.f), 0);
    runs.push_back(rig.Collect(rig.unit(noise), 2));
    ASSERT_EQ(rig.f.h.Set(1000, "t", 0.f), 0);
    rig.f.h.RenderBlock();
  }
  EXPECT_EQ(runs[0], runs[1]);
  RefTaus g(seeded);
  for (size_t s = 0; s < runs[0].size(); ++s) ASSERT_EQ(runs[0][s], g.Bipolar()) << s;
}

TEST(RandSeed, AnAudioRateTriggerAlreadyPositiveReseedsAtConstruction) {
  // The previous trigger starts at 0; the audio form takes an audio-rate
  // seed's last sample of the block (here 7 throughout).
  NoiseRig rig;
  SynthDefBuilder d("seed");
  d.controlUnit();
  const int seed = d.addUnit("TestLine", Rate::Audio, {d.constant(7.f), d.constant(0.f)}, 1);
  const int one = d.addUnit("TestLine", Rate::Audio, {d.constant(1.f), d.constant(0.f)}, 1);
  d.addUnit("RandSeed", Rate::Audio, {d.output(one), d.output(seed)}, 1);
  ASSERT_TRUE(rig.Start(d));
  RGen seeded;
  RGen_Seed(&seeded, 7);
  EXPECT_TRUE(RefTaus(seeded).Same(rig.f.h.world()->mRandomGenerators[0]));
}

TEST(RandID, ChoosesAmongTheWorldsGeneratorsAndIgnoresOthers) {
  // The World has 4 generators. −1 (and any index at or beyond 4, negative
  // or NaN) leaves the synth on generator 0; 2 moves its draws to
  // generator 2. The choice follows the input from block to block.
  struct Row {
    float index;
    uint32_t generator;
  };
  for (const Row& r : std::vector<Row>{{-1, 0}, {2, 2}, {3.7f, 3}, {4, 0}, {99, 0}, {-2, 0}, {kNaN, 0}}) {
    NoiseRig rig;
    SynthDefBuilder d("id");
    d.addControl("i", r.index);
    d.controlUnit();
    const int id = d.addUnit("RandID", Rate::Audio, {d.control(0)}, 1);
    const int noise = d.addUnit("WhiteNoise", Rate::Audio, {}, 1);
    d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(id)}, 0);
    ASSERT_TRUE(rig.f.h.AddDef(d));
    World* world = rig.f.h.world();
    std::vector<RGen> before(world->mRandomGenerators, world->mRandomGenerators + 4);
    ASSERT_EQ(rig.f.h.NewSynth("id", 1000), 0);
    rig.synth = rig.f.h.Synth(1000);
    const std::vector<float> got = rig.Collect(rig.unit(noise), 2);
    RefTaus g(before[r.generator]);
    g.Bipolar();  // the noise's constructor
    for (size_t s = 0; s < got.size(); ++s) ASSERT_EQ(got[s], g.Bipolar()) << r.index << " " << s;
    for (uint32_t k = 0; k < 4; ++k) {
      const bool moved = k == r.generator;
      EXPECT_EQ(world->mRandomGenerators[k].s1 != before[k].s1, moved) << r.index << " generator " << k;
    }
    // RandID's own output is 0 in every sample of its audio block.
    EXPECT_EQ(rig.f.h.AudioBus(0), std::vector<float>(64, 0.f));
  }
}

TEST(DemandRate, OnlyUnitsComputingOneValuePerCallRunThere) {
  // RandSeed pulls its seed at demand with the block's count: a noise
  // generator (or a filter) placed at demand rate would write a whole block
  // into its one-value output, so it is refused and silent; the triggered
  // picks compute one value per call and run there.
  NoiseRig rig;
  SynthDefBuilder d("demand");
  d.controlUnit();
  const int white = d.addUnit("WhiteNoise", Rate::Demand, {}, 1);
  const int lpf = d.addUnit("LPF", Rate::Demand, {d.output(white), d.constant(1000.f)}, 1);
  const int pick = d.addUnit("TRand", Rate::Demand, {d.constant(1.f), d.constant(2.f), d.constant(0.f)}, 1);
  const int one = d.addUnit("TestLine", Rate::Audio, {d.constant(1.f), d.constant(0.f)}, 1);
  d.addUnit("RandSeed", Rate::Audio, {d.output(one), d.output(lpf)}, 1);
  d.addUnit("RandSeed", Rate::Audio, {d.output(one), d.output(pick)}, 1);
  ASSERT_TRUE(rig.Start(d));
  const std::vector<std::string> log = rig.f.h.TakeLog();
  auto logged = [&](const std::string& text) {
    for (const std::string& l : log)
      if (l.find(text) == 0) return true;
    return false;
  };
  EXPECT_TRUE(logged("WhiteNoise_Ctor: cannot run at demand rate"));
  EXPECT_TRUE(logged("LPF_Ctor: cannot run at demand rate"));
  EXPECT_FALSE(logged("TRand_Ctor"));
  for (int b = 0; b < 4; ++b) rig.f.h.RenderBlock();
  EXPECT_EQ(rig.unit(lpf)->mOutBuf[0][0], 0.f);
  const float picked = rig.unit(pick)->mOutBuf[0][0];
  EXPECT_TRUE(picked >= 1.f && picked < 2.f);
}

}  // namespace
}  // namespace orvane
