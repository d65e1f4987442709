// "MulAdd", "Sum3" and "Sum4" rendered in synths: the installed function by
// identity for each shape and block length; every shape with its control
// inputs held and changed at block sizes 64, 48 and 10 against a
// lane-accurate reference (bit for bit); NaN arriving on a control input;
// the two sum orders of "Sum4"; inputs that leave nothing to compute.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "test-tools/render_harness.h"
#include "ugens/common/zero_output.h"
#include "ugens/lane_reference.h"
#include "ugens/mul_add/mul_add.h"
#include "ugens/mul_add/sum_units.h"
#include "ugens/test_units.h"
#include "ugens/unit_render.h"

namespace orvane::test {
namespace {

// Control values block after block (the first is the value at creation):
// held, changed, held at 1 and 0, -0, NaN twice and back.
const std::vector<float> kSchedule = {0.5f, 0.5f, 0.75f, 0.75f, 1.f, 1.f, 0.f,   0.f,
                                      -0.f, 2.f,  kNaN,  kNaN,  3.f, 3.f, -1.25f};

// An input of the unit under test: audio (TestWave at an offset), control
// (a control following kSchedule, shifted by `shift` blocks), or a scalar.
struct InputSpec {
  char letter;  // 'a', 'k' or a scalar's letter ('1', '0', 'i')
  float scalar = 0.f;
  uint32_t offset = 0;
  size_t shift = 0;
};

float ControlAt(const InputSpec& s, size_t block) { return kSchedule[(block + s.shift) % kSchedule.size()]; }

// The value an operand has at sample i of a block.
struct Operand {
  enum Kind { kVector, kConst, kRamp } kind;
  std::vector<float> v;  // kVector
  float c = 0.f, start = 0.f, slope = 0.f;
};

// Ramp value i: serial in the general form, the kernels' lanes otherwise
// (fill: Vec_FillRamp's lanes).
float RampAt(const Operand& o, uint32_t i, bool general, bool fill = false) {
  if (general) {
    float v = o.start;
    for (uint32_t k = 0; k < i; ++k) v = v + o.slope;
    return v;
  }
  if (fill) {
    const float s = o.start, d = o.slope, d2 = d + d;
    const float lanes[4] = {s + 0.f, s + d, s + d2, s + (d2 + d)};
    float v = lanes[i % 4];
    for (uint32_t g = 0; g < i / 4; ++g) v = v + 4.f * d;
    return v;
  }
  return RampValue({o.start, o.slope}, i, false);
}

float ValueAt(const Operand& o, uint32_t i, bool general) {
  switch (o.kind) {
    case Operand::kVector: return o.v[i];
    case Operand::kConst: return o.c;
    default: return RampAt(o, i, general);
  }
}

// Resolves input `s` for block `b` (stored: the unit's stored value).
Operand Resolve(const InputSpec& s, size_t b, uint32_t n, float& stored) {
  Operand o{};
  if (s.letter == 'a') {
    o.kind = Operand::kVector;
    for (uint32_t i = 0; i < n; ++i) o.v.push_back(TestWaveValue(uint32_t(b) * n + i, s.offset));
  } else if (s.letter == 'k') {
    const float now = ControlAt(s, b);
    if (now == stored) {
      o.kind = Operand::kConst;
      o.c = stored;
    } else {
      o.kind = Operand::kRamp;
      o.start = stored;
      o.slope = static_cast<float>(1.0 / n) * (now - stored);
      stored = now;
    }
  } else {
    o.kind = Operand::kConst;
    o.c = s.scalar;
  }
  return o;
}

// Builds the inputs of the unit under test after input 0 (TestWave offset 0).
std::vector<SynthDefInput> Inputs(SynthDefBuilder& d, const std::vector<InputSpec>& specs) {
  for (size_t i = 0; i < specs.size(); ++i)
    if (specs[i].letter == 'k') d.addControl(std::string("c").append(std::to_string(i)), ControlAt(specs[i], 0));
  if (d.numControls() > 0) d.controlUnit();
  std::vector<SynthDefInput> in = {d.output(d.addUnit("TestWave", Rate::Audio, {d.constant(0.f)}, 1))};
  int control = 0;
  for (const InputSpec& s : specs) {
    if (s.letter == 'a')
      in.push_back(d.output(d.addUnit("TestWave", Rate::Audio, {d.constant(float(s.offset))}, 1)));
    else if (s.letter == 'k')
      in.push_back(d.control(control++));
    else
      in.push_back(d.constant(s.scalar));
  }
  return in;
}

// Renders the unit `name` with the inputs for kSchedule's length; sets the
// controls before each block.
Rendered RunUnit(RenderHarness& h, const std::string& name, const std::vector<InputSpec>& specs,
                 Graph** graph = nullptr) {
  SynthDefBuilder d("u");
  const std::vector<SynthDefInput> in = Inputs(d, specs);
  d.addUnit(name, Rate::Audio, in, 1);
  const int32_t n = h.blockSize();
  return RenderIn(h, d, 1000, n * int(kSchedule.size()), [&](Graph* g, int b) {
    if (graph) *graph = g;
    for (size_t i = 0; i < specs.size(); ++i)
      if (specs[i].letter == 'k' && b > 0)
        h.Set(1000, std::string("c").append(std::to_string(i)), ControlAt(specs[i], size_t(b)));
  });
}

InputSpec Spec(char letter) {
  switch (letter) {
    case '1': return {'1', 1.f};
    case '0': return {'0', -0.f};  // -0 counts as 0
    case 'i': return {'i', -2.5f};
    case 'a': return {'a', 0.f, 7};
    default: return {'k'};
  }
}

// The multiply-add reference for one block.
void MulAddBlock(const std::string& shape, const Operand& m, const Operand& a, const std::vector<float>& in,
                 bool general, float* out) {
  const uint32_t n = uint32_t(in.size());
  for (uint32_t i = 0; i < n; ++i) {
    const float x = in[i];
    float y;
    if (shape == "00") {
      y = 0.f;
    } else if (m.kind == Operand::kConst && a.kind != Operand::kVector && a.kind != Operand::kRamp) {
      const float M = m.c, A = a.c;
      y = M == 0.f ? A : M == 1.f ? (A == 0.f ? x : x + A) : (A == 0.f ? x * M : x * M + A);
    } else if (m.kind == Operand::kConst && a.kind == Operand::kVector) {
      y = m.c == 0.f ? a.v[i] : m.c == 1.f ? x + a.v[i] : x * m.c + a.v[i];
    } else if (m.kind == Operand::kVector && a.kind == Operand::kConst) {
      y = a.c == 0.f ? x * m.v[i] : x * m.v[i] + a.c;
    } else if (m.kind == Operand::kRamp && shape[1] == '0') {
      y = x * RampAt(m, i, general);
    } else if (m.kind == Operand::kConst && a.kind == Operand::kRamp) {
      y = m.c == 0.f   ? RampAt(a, i, general, true)
          : m.c == 1.f ? x + RampAt(a, i, general)
                       : x * m.c + RampAt(a, i, general);
    } else {
      y = x * ValueAt(m, i, general) + ValueAt(a, i, general);
    }
    out[i] = y;
  }
}

struct Mismatch {
  int count = 0;
  void Check(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      if (!Same(got[i], want[i]) && ++count <= 8)
        ADD_FAILURE() << what << " sample " << i << ": " << Show(got[i]) << " vs " << Show(want[i]);
    }
  }
};

const char* const kMulAddShapes[] = {"aa", "ak", "a0", "ai", "ka", "kk", "k0", "ki", "1a", "0a",
                                     "ia", "1k", "0k", "ik", "10", "1i", "00", "0i", "i0", "ii"};

TEST(MulAddTest, EveryShapeHeldAndChangedAgreesWithTheReference) {
  Mismatch mismatch;
  for (int32_t block : {64, 48, 10}) {
    for (const char* shape : kMulAddShapes) {
      for (size_t shift : {size_t{0}, size_t{3}}) {
        const std::string what = std::string(shape) + std::string(" block ").append(std::to_string(block)) +
                                 std::string(" shift ").append(std::to_string(shift));
        RenderHarness h(block, 48000.0);
        RegisterTestUnits();
        std::vector<InputSpec> specs = {Spec(shape[0]), Spec(shape[1])};
        specs[1].offset = 13;
        specs[1].shift = shift + 5;  // the two controls change in different blocks
        specs[0].shift = shift;
        if (specs[1].letter == 'i') specs[1].scalar = 0.375f;
        const Rendered r = RunUnit(h, "MulAdd", specs);
        const uint32_t n = uint32_t(block);
        std::vector<float> want;
        float storedM = specs[0].letter == 'k' ? ControlAt(specs[0], 0) : specs[0].scalar;
        float storedA = specs[1].letter == 'k' ? ControlAt(specs[1], 0) : specs[1].scalar;
        for (size_t b = 0; b < kSchedule.size(); ++b) {
          std::vector<float> in(n), out(n);
          for (uint32_t i = 0; i < n; ++i) in[i] = TestWaveValue(uint32_t(b) * n + i);
          const Operand m = Resolve(specs[0], b, n, storedM);
          const Operand a = Resolve(specs[1], b, n, storedA);
          MulAddBlock(shape, m, a, in, block % 16 != 0, out.data());
          want.insert(want.end(), out.begin(), out.end());
        }
        mismatch.Check(r.samples, want, what);
      }
    }
  }
}

TEST(MulAddTest, TheChooserInstallsTheShapesFunctionForTheBlockLength) {
  struct Case {
    const char* shape;
    int32_t block;
    UnitCalcFunc want;
  };
  const Case cases[] = {
      {"1k", 64, MulAdd_next_1k_simd64}, {"1k", 32, MulAdd_next_1k_simd},   {"1k", 10, MulAdd_next_1k},
      {"aa", 64, MulAdd_next_aa_simd64}, {"aa", 128, MulAdd_next_aa_simd},  {"aa", 1, MulAdd_next_aa},
      {"k0", 16, MulAdd_next_k0_simd},   {"00", 48, Unit_ZeroOutputSimd},   {"00", 64, MulAdd_next_00_simd64},
      {"0i", 100, MulAdd_next_0i},       {"i0", 64, MulAdd_next_i0_simd64}, {"ka", 48, MulAdd_next_ka_simd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + std::string(" ").append(std::to_string(c.block)));
    RenderHarness h(c.block, 48000.0);
    RegisterTestUnits();
    Graph* g = nullptr;
    RunUnit(h, "MulAdd", {Spec(c.shape[0]), Spec(c.shape[1])}, &g);
    ASSERT_NE(g, nullptr);
    Unit* unit = g->mUnits[g->mNumUnits - 1];
    EXPECT_EQ(unit->mCalcFunc, c.want);
    // The synths reuse wire buffers: the output is one of the inputs' (the
    // reference test's renders are in place).
    if (c.shape[0] == 'a' && c.shape[1] == 'a') {
      EXPECT_TRUE(unit->mOutBuf[0] == unit->mInBuf[0] || unit->mOutBuf[0] == unit->mInBuf[1] ||
                  unit->mOutBuf[0] == unit->mInBuf[2]);
    }
  }
  // A NaN multiplier is neither 0 nor 1.
  RenderHarness h(64, 48000.0);
  RegisterTestUnits();
  Graph* g = nullptr;
  RunUnit(h, "MulAdd", {InputSpec{'i', kNaN}, InputSpec{'i', 1.f}}, &g);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->mUnits[g->mNumUnits - 1]->mCalcFunc, MulAdd_next_ii_simd64);
}

TEST(MulAddTest, ANaNOnAControlInputSpoilsTheBlocksUntilItIsGoneForABlock) {
  RenderHarness h(64, 48000.0);
  RegisterTestUnits();
  SynthDefBuilder d("nan");
  d.addControl("add", 1.f);
  d.controlUnit();
  d.addUnit("MulAdd", Rate::Audio,
            {d.output(d.addUnit("TestWave", Rate::Audio, {d.constant(0.f)}, 1)), d.constant(0.5f), d.control(0)}, 1);
  const std::vector<float> adds = {1.f, kNaN, kNaN, 2.f, 2.f};
  const Rendered r = RenderIn(h, d, 1000, 64 * 5, [&](Graph*, int b) { h.Set(1000, "add", adds[size_t(b)]); });
  ASSERT_EQ(r.samples.size(), 320u);
  auto x = [](size_t s) { return TestWaveValue(uint32_t(s)); };
  EXPECT_EQ(r.samples[0], x(0) * 0.5f + 1.f);
  EXPECT_EQ(r.samples[64], x(64) * 0.5f + 1.f);  // the ramp starts at the old value
  for (size_t s = 65; s < 256; ++s) EXPECT_TRUE(std::isnan(r.samples[s])) << s;
  for (size_t s = 256; s < 320; ++s) EXPECT_EQ(r.samples[s], x(s) * 0.5f + 2.f) << s;
}

// The sum reference for one block: (in0 + t1) + t2, or (in0 + t1) + (t2 + t3).
TEST(SumTest, EveryShapeHeldAndChangedAgreesWithTheReference) {
  // "Sum3" in the other orders too (ka, ia, ik): a control input before an
  // audio one was once added at construction and never again.
  const char* const shapes[] = {"aa",  "ak",  "ai",  "kk",  "ki",  "ii",  "ka",  "ia",  "ik", "aaa",
                                "aak", "aai", "akk", "aki", "aii", "kkk", "kki", "kii", "iii"};
  Mismatch mismatch;
  for (int32_t block : {64, 48, 10}) {
    for (const char* shape : shapes) {
      const std::string letters = shape;
      const std::string what =
          (letters.size() == 2 ? "Sum3 " : "Sum4 ") + letters + std::string(" block ").append(std::to_string(block));
      RenderHarness h(block, 48000.0);
      RegisterTestUnits();
      std::vector<InputSpec> specs;
      std::vector<float> stored;
      for (size_t i = 0; i < letters.size(); ++i) {
        InputSpec s{letters[i], 0.25f + float(i), uint32_t(7 + 6 * i), 4 * i};
        specs.push_back(s);
        stored.push_back(s.letter == 'k' ? ControlAt(s, 0) : s.scalar);
      }
      const Rendered r = RunUnit(h, letters.size() == 2 ? "Sum3" : "Sum4", specs);
      const uint32_t n = uint32_t(block);
      // The other orders have no vector kernel: their ramps add up serially.
      const bool otherOrder = letters == "ka" || letters == "ia" || letters == "ik";
      const bool general = block % 16 != 0 || otherOrder;
      std::vector<float> want;
      for (size_t b = 0; b < kSchedule.size(); ++b) {
        std::vector<Operand> ops;
        for (size_t i = 0; i < specs.size(); ++i) ops.push_back(Resolve(specs[i], b, n, stored[i]));
        for (uint32_t i = 0; i < n; ++i) {
          const float x = TestWaveValue(uint32_t(b) * n + i);
          const float t1 = ValueAt(ops[0], i, general), t2 = ValueAt(ops[1], i, general);
          want.push_back(ops.size() == 2 ? (x + t1) + t2 : (x + t1) + (t2 + ValueAt(ops[2], i, general)));
        }
      }
      mismatch.Check(r.samples, want, what);
    }
  }
}

TEST(SumTest, Sum4AddsLeftToRightAtControlRateAndInPairsAtAudioRate) {
  RenderHarness h(64, 48000.0);
  for (Rate rate : {Rate::Control, Rate::Audio}) {
    SynthDefBuilder d(rate == Rate::Audio ? "sa" : "sk");
    d.addControl("one", 1.f);
    d.controlUnit("AudioControl", Rate::Audio);
    const SynthDefInput first =
        rate == Rate::Audio ? d.output(d.addUnit("K2A", Rate::Audio, {d.constant(1e8f)}, 1)) : d.constant(1e8f);
    d.addUnit("Sum4", rate, {first, d.control(0), d.constant(-1e8f), d.control(0)}, 1);
    const Rendered r = RenderIn(h, d, rate == Rate::Audio ? 1000 : 1001, 1);
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0], rate == Rate::Audio ? 0.f : 1.f);
  }
}

TEST(MulAddFamilyTest, InputsThatLeaveNothingToComputeAreRefusedAndSilent) {
  struct Case {
    const char* unit;
    const char* why;
    bool controlInput0;
    bool demandOperand;
    bool controlAfterScalar = false;
  };
  const Case cases[] = {
      {"MulAdd", "MulAdd_Ctor: input 0 is not audio rate\n", true, false},
      {"MulAdd", "MulAdd_Ctor: demand-rate inputs are not supported\n", false, true},
      {"Sum3", "Sum3_Ctor: input 0 is not audio rate\n", true, false},
      {"Sum3", "Sum3_Ctor: demand-rate inputs are not supported\n", false, true},
      {"Sum4", "Sum4_Ctor: demand-rate inputs are not supported\n", false, true},
      {"Sum4", "Sum4_Ctor: inputs not in order of falling rate\n", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RenderHarness h(64, 48000.0);
    RegisterTestUnits();
    SynthDefBuilder d("bad");
    d.addControl("k", 3.f);
    d.controlUnit();
    const SynthDefInput in0 =
        c.controlInput0 ? d.control(0) : d.output(d.addUnit("TestWave", Rate::Audio, {d.constant(0.f)}, 1));
    const SynthDefInput other =
        c.demandOperand ? d.output(d.addUnit("TestDemand", Rate::Demand, {}, 1)) : d.constant(2.f);
    std::vector<SynthDefInput> in = {in0, other, c.controlAfterScalar ? d.control(0) : d.constant(1.f)};
    if (std::string(c.unit) == "Sum4") in.push_back(d.constant(1.f));
    d.addUnit(c.unit, Rate::Audio, in, 1);
    const Rendered r = RenderIn(h, d, 1000, 128);
    EXPECT_EQ(r.samples, std::vector<float>(128, 0.f));
    EXPECT_EQ(CountLines(r.log, c.why), 1);
  }
}

}  // namespace
}  // namespace orvane::test
