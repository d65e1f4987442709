// Rendering one filter-family unit for the filter tests: a source unit into
// input 0, the parameters as controls "p0", "p1", ... (or constants), and the
// unit's own output collected block by block, with "n_set" changes at given
// blocks. The reference models of the tests consume the same input
// sequence: TestWave's samples, sample 0 also at construction.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/node.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/test_units.h"

namespace orvane::test {

inline constexpr double kFilterSampleRate = 48000.0;
inline constexpr int32_t kFilterSynth = 1000;

// "TestLine": one audio output, sample s of the unit's life = in0 + in1 × s
// (sample 0 also written at construction).
struct TestLineState : Unit {
  uint32_t mCounter;
};
inline float TestLineValue(float start, float slope, uint32_t s) { return start + slope * static_cast<float>(s); }
inline void TestLine_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TestLineState*>(u);
  for (int32_t j = 0; j < n; ++j)
    unit->mOutBuf[0][j] = TestLineValue(unit->mInBuf[0][0], unit->mInBuf[1][0], unit->mCounter++);
}
inline void TestLine_Ctor(Unit* u) {
  static_cast<TestLineState*>(u)->mCounter = 0;
  u->mCalcFunc = TestLine_next;
  u->mOutBuf[0][0] = TestLineValue(u->mInBuf[0][0], u->mInBuf[1][0], 0);
}

enum class Source {
  kWave,     // TestWave: 0.75 sin(0.1 s)
  kRamp,     // TestRamp: whole numbers -50 .. 50
  kControl,  // a control "x" (control rate)
  kLevel,    // an audio-rate constant: TestLine at the control "x", slope 0
  kSine,     // SinOsc at the frequency given as the source parameter
};

struct FilterSpec {
  std::string unit;
  std::vector<float> params;  // inputs 1 ..
  Rate rate = Rate::Audio;
  Source source = Source::kWave;
  float sourceParam = 0.f;      // the control "x", or the sine's frequency
  bool constantParams = false;  // constants instead of controls
  bool audioParams = false;     // the controls through audio-rate TestLines
};

// "n_set" before block `block`.
struct ParamChange {
  int32_t block;
  std::string name;
  float value;
};

inline float SourceValue(const FilterSpec& s, uint32_t sample) {
  switch (s.source) {
    case Source::kWave: return TestWaveValue(sample);
    case Source::kRamp: return TestRampValue(sample);
    default: return s.sourceParam;
  }
}

inline SynthDefBuilder FilterDef(const std::string& name, const FilterSpec& s) {
  SynthDefBuilder d(name);
  for (size_t i = 0; i < s.params.size(); ++i) d.addControl(std::string("p").append(std::to_string(i)), s.params[i]);
  const int x = d.addControl("x", s.sourceParam);
  d.controlUnit();
  SynthDefInput in{};
  switch (s.source) {
    case Source::kWave: in = d.output(d.addUnit("TestWave", Rate::Audio, {}, 1)); break;
    case Source::kRamp: in = d.output(d.addUnit("TestRamp", Rate::Audio, {}, 1)); break;
    case Source::kControl: in = d.control(x); break;
    case Source::kLevel: in = d.output(d.addUnit("TestLine", Rate::Audio, {d.control(x), d.constant(0.f)}, 1)); break;
    case Source::kSine: in = d.output(d.addUnit("SinOsc", Rate::Audio, {d.control(x), d.constant(0.f)}, 1)); break;
  }
  std::vector<SynthDefInput> inputs{in};
  for (size_t i = 0; i < s.params.size(); ++i) {
    if (s.constantParams)
      inputs.push_back(d.constant(s.params[i]));
    else if (s.audioParams)
      inputs.push_back(
          d.output(d.addUnit("TestLine", Rate::Audio, {d.control(static_cast<int>(i)), d.constant(0.f)}, 1)));
    else
      inputs.push_back(d.control(static_cast<int>(i)));
  }
  d.addUnit(s.unit, s.rate, inputs, 1);
  return d;
}

// A harness at the block size with the test units registered.
struct FilterHarness {
  RenderHarness h;
  explicit FilterHarness(int32_t blockSize) : h(blockSize, kFilterSampleRate) {
    RegisterTestUnits();
    UnitType_Register("TestLine", sizeof(TestLineState), TestLine_Ctor, nullptr, 0);
  }

  // Starts the synth; its filter unit (none when the definition or synth was
  // refused).
  Unit* Start(const FilterSpec& s, int32_t id = kFilterSynth) {
    const std::string name = std::string("f").append(std::to_string(id));
    if (!h.AddDef(FilterDef(name, s))) return nullptr;
    if (h.NewSynth(name, id) != 0) return nullptr;
    Graph* g = h.Synth(id);
    return g ? g->mUnits[g->mNumUnits - 1] : nullptr;
  }

  // The unit's output over `samples` samples (whole blocks).
  std::vector<float> Collect(Unit* unit, int samples, const std::vector<ParamChange>& changes = {},
                             int32_t id = kFilterSynth) {
    std::vector<float> out;
    for (int32_t b = 0; static_cast<int>(out.size()) < samples; ++b) {
      for (const ParamChange& c : changes) {
        if (c.block == b) {
          EXPECT_EQ(h.Set(id, c.name, c.value), 0);
        }
      }
      h.RenderBlock();
      const float* o = unit->mOutBuf[0];
      out.insert(out.end(), o, o + unit->mBlockLength);
    }
    out.resize(static_cast<size_t>(samples));
    return out;
  }
};

// `samples` samples of the unit at the block size.
inline std::vector<float> RenderFilter(int32_t blockSize, const FilterSpec& s, int samples,
                                       const std::vector<ParamChange>& changes = {}) {
  FilterHarness f(blockSize);
  Unit* unit = f.Start(s);
  EXPECT_NE(unit, nullptr) << s.unit;
  if (!unit) return {};
  return f.Collect(unit, samples, changes);
}

// The unit's float output against a double reference that makes the same
// operations in the same order: the same float (NaN for NaN). A constant of
// the wrong precision, a different order of operations or single-precision
// state shows as a difference.
inline ::testing::AssertionResult SameAsReference(float actual, double reference) {
  const float r = static_cast<float>(reference);
  if ((std::isnan(r) && std::isnan(actual)) || actual == r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " vs reference " << reference;
}

// Every sample the same float as the reference.
inline void ExpectMatches(const std::vector<float>& actual, const std::vector<double>& expected,
                          const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t s = 0; s < actual.size(); ++s)
    ASSERT_TRUE(SameAsReference(actual[s], expected[s])) << what << " sample " << s;
}

// The parameter values in force at block b ("p<i>" changes up to b).
inline std::vector<float> ParamsAt(const FilterSpec& s, const std::vector<ParamChange>& changes, int32_t b) {
  std::vector<float> p = s.params;
  for (const ParamChange& c : changes)
    if (c.block <= b && c.name[0] == 'p') p[static_cast<size_t>(std::stoi(c.name.substr(1)))] = c.value;
  return p;
}

// The 60 dB decay coefficient of a time at a sample rate (0 for time 0).
inline double RefDecay(float t, double sampleRate) {
  return t == 0.f ? 0.0 : std::exp(-6.907755278982137 / (double(t) * sampleRate));
}

inline double RefZap(double v) {
  const double a = std::fabs(v);
  return (a > 1e-15 && a < 1e15) ? v : 0.0;
}

// The rate record of the unit's rate in a World of that block size.
inline RateInfo AudioRateOf(int32_t blockSize) {
  RenderHarness h(blockSize, kFilterSampleRate);
  return h.world()->mAudioRate;
}

}  // namespace orvane::test
