// "Pluck" against a per-sample model of its loop (trigger, burst, ramps of
// delay, feedback and coefficient, the filter's mixed precision), its
// particular cases, and the buffer delay taps "DelTapWr" and "DelTapRd".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/common/interpolation.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/delay/delay_taps.h"
#include "ugens/delay/pluck.h"
#include "ugens/delay_test_support.h"

namespace orvane::test {
namespace {

using delay::DelTapState;
using delay::PluckState;

// ---------------------------------------------------------------------------
// Pluck model

float Feedback(float delayTime, float decayTime) {
  // Handled before the division, because a decay time of 0 has no finite quotient and 0 / 0 would
  // give NaN. A gain of 0 means the loop plays its contents once.
  if (delayTime == 0.f || decayTime == 0.f) return 0.f;
  // The constant is the natural log of 0.001, so the loop gain falls to 0.001 after |decayTime|
  // seconds. A delay of 0.01 s with a decay of 1 s gives exp(-0.069), about 0.933 per pass. A
  // negative delay time gives a gain above 1.
  const auto k = static_cast<float>(
      std::exp(-6.907755278982137 * static_cast<double>(delayTime) / std::fabs(static_cast<double>(decayTime))));
  return decayTime < 0.f ? -k : k;
}

// One render's inputs, indexed by sample or by block number. Element 0 of the delay, decay and
// coefficient vectors also sets the model's starting state, so these must not be empty.
struct PluckInputs {
  std::vector<float> x;        // per sample
  std::vector<float> trigger;  // per sample or per block
  std::vector<float> delay;    // per block
  std::vector<float> decay;    // per block
  std::vector<float> coef;     // per sample or per block
};

// Runs block by block like the unit and carries its state from block to block. The mixture of
// float and double steps is part of the expected result, so rearranging an expression can change
// the output. The length must be a power of two, because Cell wraps with a mask.
class PluckModel {
 public:
  PluckModel(int32_t blockSize, uint32_t length, bool audioTrigger, bool audioCoef, const PluckInputs& in)
      : B(blockSize), L(length), aTrig(audioTrigger), aCoef(audioCoef), mem(length, 0.f) {
    // Starting from the first block's own values keeps `changed` false in block 0, so no ramp runs
    // there.
    delayTime = in.delay[0];
    decayTime = in.decay[0];
    dsamp = Bound(static_cast<float>(kRate) * delayTime);
    feedback = Feedback(delayTime, decayTime);
    coefficient = in.coef[0];
  }

  std::vector<float> Run(const PluckInputs& in, size_t samples) {
    std::vector<float> out;
    const auto slope = static_cast<float>(1.0 / B);
    for (size_t b = 0; out.size() < samples; ++b) {
      // Decided once per block: until L samples have been produced, positions before the start
      // count as silence.
      const bool warm = produced < L;
      const size_t s0 = b * static_cast<size_t>(B);
      const float dt = in.delay[b], dec = in.decay[b];
      // The burst length comes from the requested delay time, before any bounding: 0.0015 s gives
      // trunc(72.5) = 72 samples, and -0.001 s gives -47, raised to 0.
      const int32_t burst = std::max(0, static_cast<int32_t>(std::trunc(static_cast<double>(dt) * kRate + 0.5)));
      if (!aTrig) Trigger(in.trigger[b], burst);
      const float c0 = aCoef ? in.coef[s0] : in.coef[b];
      // An audio-rate coefficient is read for each sample, so it takes no part in starting a ramp.
      const bool changed = dt != delayTime || dec != decayTime || (!aCoef && c0 != coefficient);
      float d = dsamp, g = feedback, c = c0, next = dsamp, nextG = feedback;
      float dStep = 0.f, gStep = 0.f, cStep = 0.f;
      if (changed) {
        // A change in one parameter sends all of them through the ramp branch; those that did not
        // change get a step of 0. Delay times of 0.001 s then 0.0015 s at block size 64 move from
        // 48 to about 72 samples in steps of 0.375.
        next = Bound(static_cast<float>(kRate) * dt);
        nextG = Feedback(dt, dec);
        dStep = (next - d) * slope;
        gStep = (nextG - g) * slope;
        if (!aCoef) {
          c = coefficient;
          cStep = (c0 - c) * slope;
        }
      }
      for (int32_t j = 0; j < B; ++j) {
        const size_t s = s0 + static_cast<size_t>(j);
        if (aTrig) Trigger(in.trigger[s], burst);
        float e = 0.f;
        // The excitation enters only while the burst count lasts; afterwards the loop feeds on
        // itself.
        if (left != 0) {
          e = in.x[s];
          --left;
        }
        // The delay steps before it is used, while feedback and coefficient step after use at the
        // end of the loop body. So the first sample of a ramp already has a moved delay but the
        // old gain, and the last sample has the full new delay but a gain one step short.
        if (changed) d += dStep;
        // Both ends of the ramp are within bounds, but rounding in the repeated additions can
        // carry d slightly past one.
        const float dd = changed ? Bound(d) : d;
        const float cj = aCoef ? in.coef[s] : c;
        const auto whole = static_cast<int32_t>(dd);
        const float frac = dd - static_cast<float>(whole);
        // A delay of 48.375 samples splits into 48 and 0.375. The four points below run from newer
        // to older, since a larger fraction means further back. With a whole part of at least 2,
        // the newest point is phase - 1, so the cell about to be written is not read.
        const int64_t rd = phase - whole;
        // The explicit 0 matters in a one-sample memory, where the mask would fold position -1
        // onto cell 0, which may already be written.
        auto value = [&](int64_t p) { return warm && p < 0 ? 0.f : Cell(p); };
        // Even the newest of the four points lies before the start. The output is 0, the filter
        // memory is left alone and only the excitation is stored, without feedback.
        if (warm && rd + 1 < 0) {
          Cell(phase) = e;
          out.push_back(0.f);
        } else {
          const float v = Interp_Cubic(frac, value(rd + 1), value(rd), value(rd - 1), value(rd - 2));
          // This product is rounded to float before it joins the double sum on the next line;
          // computing it in double could change the last bit.
          const float held = cj * last;
          const auto filtered = static_cast<float>((1.0 - std::fabs(static_cast<double>(cj))) * v + held);
          // The excitation is added to the stored value and not to the output, so it is first
          // heard one delay later and has then passed the filter once.
          Cell(phase) = filtered * g + e;
          out.push_back(filtered);
          last = filtered;
        }
        if (changed) {
          g += gStep;
          c += cStep;
        }
        ++phase;
      }
      const double a = std::fabs(static_cast<double>(last));
      // Written as a negated range test so that NaN, which fails both comparisons, is reset to 0
      // as well. It runs once per block, so samples already output keep their values.
      if (!(a > 1e-15 && a < 1e15)) last = 0.f;
      if (changed) {
        // The targets are stored, not the ramped variables, so rounding from the steps does not
        // carry into the next block.
        dsamp = next;
        delayTime = dt;
        decayTime = dec;
        feedback = nextG;
        if (!aCoef) coefficient = c0;
      }
      produced += static_cast<uint32_t>(B);
    }
    // Whole blocks were rendered, so the tail beyond the requested count is cut: 2400 samples at
    // block size 64 take 38 blocks, or 2432 samples.
    out.resize(samples);
    return out;
  }

 private:
  // At least 2 samples and at most the memory, and in a memory shorter than
  // 2 samples between the two.
  float Bound(float d) const {
    // With 256 cells, 0 becomes 2 and 300 becomes 256. With one cell the limits swap to 1 and 2,
    // so 0 becomes 1 and 48 becomes 2.
    const auto l = static_cast<float>(L);
    return std::max(std::min(2.f, l), std::min(d, std::max(2.f, l)));
  }
  // The unsigned cast makes negative positions wrap too: in 256 cells, -1 lands on cell 255.
  float& Cell(int64_t p) { return mem[static_cast<uint64_t>(p) & (L - 1)]; }
  void Trigger(float t, int32_t burst) {
    // Fires on a step from 0 or below to above 0, so going from 0.5 to 1 does nothing. A new
    // trigger during a burst restarts the count instead of adding to it.
    if (previous <= 0.f && t > 0.f) left = burst;
    previous = t;
  }

  int32_t B;
  uint32_t L;
  bool aTrig, aCoef;
  std::vector<float> mem;
  // Counts on without wrapping; only Cell reduces it to the memory.
  int64_t phase = 0;
  uint32_t produced = 0;
  // The values reached at the end of the last block, from which the next ramp starts. dsamp is
  // bounded, delayTime is as given.
  float delayTime, decayTime, dsamp, feedback, coefficient;
  float last = 0.f, previous = 0.f;
  int32_t left = 0;
};

// Builds `count` values as runs of 1 to maxHold equal elements, cutting the last run to fit. Runs
// leave some blocks without a change, so both the ramped and the steady path are used. `choices`
// must not be empty, or the upper limit of `pick` underflows.
template <typename T>
std::vector<T> Held(std::mt19937& rng, size_t count, size_t maxHold, const std::vector<T>& choices) {
  std::uniform_int_distribution<size_t> hold(1, maxHold), pick(0, choices.size() - 1);
  std::vector<T> out;
  while (out.size() < count) out.insert(out.end(), std::min(hold(rng), count - out.size()), choices[pick(rng)]);
  return out;
}

// The memory holds inf before the string writes it, as a freed synth may
// leave it; a negative maximum delay gives a memory of one sample, whose
// unwritten position a delay under 2 samples used to read (NaN for good).
TEST(Pluck, MatchesThePerSampleModel) {
  constexpr size_t kSamples = 2400;
  // Each combination takes the next seed, so its inputs differ from the others' but repeat from
  // run to run.
  int seed = 7;
  for (const float maxDelay : {0.004f, -1.f}) {
    for (bool aTrig : {false, true}) {
      for (bool aCoef : {false, true}) {
        for (int32_t B : {64, 48, 10, 1}) {
          SCOPED_TRACE(std::string(aTrig ? "audio" : "control") + "-rate trigger, " + (aCoef ? "audio" : "control") +
                       std::string("-rate coefficient, block size ").append(std::to_string(B)) + ", maximum delay " +
                       std::to_string(maxDelay));
          RenderHarness h(B, kRate);
          RegisterTestSeq();
          DirtyRealTimeMemory(h.world(), std::numeric_limits<float>::infinity());
          std::mt19937 rng(static_cast<uint32_t>(seed++));
          // The extra block covers the division's remainder: 2400 / 64 is 37 whole blocks, and the
          // model reads inputs for a 38th.
          const size_t blocks = kSamples / static_cast<size_t>(B) + 1;
          const size_t n = blocks * static_cast<size_t>(B);
          PluckInputs in;
          std::uniform_real_distribution<float> amp(-1.f, 1.f);
          in.x.resize(n);
          for (float& v : in.x) v = amp(rng);
          // 0 is listed twice to make it likelier, which gives more chances for a fresh rise above
          // 0.
          in.trigger = Held<float>(rng, aTrig ? n : blocks, aTrig ? 30 : 4, {0.f, 1.f, 0.5f, -1.f, 0.f});
          // 0.0052 s is longer than the 0.004 s maximum, yet its 249.6 samples fit in 256 cells
          // and are not shortened. 0.00211 s gives a fractional 101.28 samples; 0 and -0.001 s
          // fall to the lower bound.
          in.delay = Held<float>(rng, blocks, 4, {0.001f, 0.0015f, 0.00211f, 0.f, 0.0052f, -0.001f, 0.003f});
          in.decay = Held<float>(rng, blocks, 6, {1.f, 0.05f, -0.1f, 0.f, 0.5f});
          in.coef = Held<float>(rng, aCoef ? n : blocks, aCoef ? 20 : 4, {0.f, 0.3f, -0.5f, 0.99f, 1.f, 0.25f});
          SeqTables()[0] = in.x;
          SeqTables()[1] = in.trigger;
          SeqTables()[2] = in.delay;
          SeqTables()[3] = in.decay;
          SeqTables()[4] = in.coef;

          SynthDefBuilder d("pluck");
          const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
          const SynthDefInput trig = SeqSource(d, 1, aTrig ? Rate::Audio : Rate::Control);
          const SynthDefInput delay = SeqSource(d, 2, Rate::Control);
          const SynthDefInput decay = SeqSource(d, 3, Rate::Control);
          const SynthDefInput coef = SeqSource(d, 4, aCoef ? Rate::Audio : Rate::Control);
          d.addUnit("Pluck", Rate::Audio, {x, trig, d.constant(maxDelay), delay, decay, coef}, 1);
          const std::vector<float> got = RenderDef(h, d, kId, kSamples);
          ASSERT_EQ(got.size(), kSamples);
          // The model takes its length from the unit, since the length limits the delay. It is a
          // power of two: 194 + 48 = 242 fits in 256, while 194 + 64 = 258 needs 512.
          const uint32_t length = static_cast<PluckState*>(LastUnit(h, kId))->memoryLength;
          // ceil(0.004 x 48000 + 1) + B = 194 + B; a negative maximum: 1.
          ASSERT_EQ(length, maxDelay < 0.f ? 1u : (B <= 48 ? 256u : 512u));

          PluckModel model(B, length, aTrig, aCoef, in);
          const std::vector<float> want = model.Run(in, kSamples);
          const int64_t at = FirstDifference(got, want);
          // The message is evaluated only on failure, so the vectors are not indexed with -1.
          ASSERT_EQ(at, -1) << "got " << got[static_cast<size_t>(at)] << ", model " << want[static_cast<size_t>(at)];
        }
      }
    }
  }
}

// Pluck with excitation s + 1, trigger `trig` (a table at audio rate, or a
// control "t"), 0.02 s maximum delay, delay "dt", decay "decay", coefficient "c".
struct PluckCase {
  const char* what;
  float dt, decay, coef;
  std::vector<float> audioTrigger;  // empty: the control "t", default 1
  size_t samples;
  // Called while the harness still exists, so the unit may be inspected. A failing ASSERT inside
  // it returns from the lambda only, and the remaining cases still run.
  std::function<void(const std::vector<float>& out, PluckState* unit)> check;
};

TEST(Pluck, Cases) {
  // (int)(0.0025 x 48000 + 0.5) = 120, and 0.0025 x 48000 in float is 120.
  const std::vector<PluckCase> cases = {
      {"a trigger lets exactly 480 samples in; decay 0 lets them out once, filtered (coefficient 0: unfiltered)",
       0.01f,
       0.f,
       0.f,
       {},
       1500,
       [](const std::vector<float>& out, PluckState*) {
         // The 480 input samples 1 to 480 come out at 480 to 959. With feedback 0 there is no
         // second pass, so silence follows.
         for (size_t s = 0; s < out.size(); ++s) {
           const float want = (s >= 480 && s < 960) ? static_cast<float>(s - 480 + 1) : 0.f;
           ASSERT_EQ(out[s], want) << s;
         }
       }},
      {"a trigger that stays above 0 fires once; again only after falling to 0 or below", 0.0025f, 0.f, 0.f,
       [] {
         // Rises at 0 and 200, each letting in 120 samples, which come out 120 samples later at
         // 120 to 239 and 320 to 439. The input is nonzero throughout, so a nonzero output marks
         // the burst.
         std::vector<float> t(1000, 0.f);
         std::fill(t.begin(), t.begin() + 5, 1.f);
         std::fill(t.begin() + 200, t.begin() + 210, 0.5f);
         return t;
       }(),
       600,
       [](const std::vector<float>& out, PluckState*) {
         for (size_t s = 0; s < out.size(); ++s) {
           const bool burst = (s >= 120 && s < 240) || (s >= 320 && s < 440);
           ASSERT_EQ(out[s] != 0.f, burst) << s;
         }
       }},
      {"coefficient 1 freezes the filter at its last output: the burst never enters",
       0.0025f,
       1.f,
       1.f,
       {},
       600,
       [](const std::vector<float>& out, PluckState*) {
         for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], 0.f) << s;
       }},
      {"a negative coefficient uses its magnitude for the new value, its sign for the last output",
       0.0025f,
       0.f,
       -0.5f,
       {},
       300,
       [](const std::vector<float>& out, PluckState*) {
         // Output s carries input s - 120, whose value is s - 119. The first results are 0.5 x 1 -
         // 0 = 0.5 and 0.5 x 2 - 0.25 = 0.75. The old output's product is rounded to float first,
         // as in the model.
         float last = 0.f;
         for (size_t s = 120; s < 240; ++s) {
           const auto want = static_cast<float>(0.5 * static_cast<double>(s - 119) + static_cast<double>(-0.5f * last));
           ASSERT_EQ(out[s], want) << s;
           last = want;
         }
       }},
      {"a negative delay time lets nothing in",
       -0.01f,
       1.f,
       0.f,
       {},
       600,
       [](const std::vector<float>& out, PluckState* unit) {
         for (float v : out) ASSERT_EQ(v, 0.f);
         EXPECT_EQ(unit->excitationLeft, 0);
       }},
  };
  for (const PluckCase& c : cases) {
    SCOPED_TRACE(c.what);
    RenderHarness h(64, kRate);
    RegisterTestSeq();
    SeqTables()[0] = Counting(100000);
    SeqTables()[1] = c.audioTrigger;
    SynthDefBuilder d("pluck");
    d.addControl("t", 1.f);
    d.controlUnit();
    const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
    // An empty table means the control drives the trigger; table 1 then has no reader.
    const SynthDefInput trig = c.audioTrigger.empty() ? d.control(0) : SeqSource(d, 1, Rate::Audio);
    d.addUnit("Pluck", Rate::Audio,
              {x, trig, d.constant(0.02f), d.constant(c.dt), d.constant(c.decay), d.constant(c.coef)}, 1);
    const std::vector<float> out = RenderDef(h, d, kId, static_cast<int64_t>(c.samples));
    ASSERT_EQ(out.size(), c.samples);
    c.check(out, static_cast<PluckState*>(LastUnit(h, kId)));
  }
}

// The filter's memory is replaced by 0 at the end of a block when it is
// denormal-small or huge.
TEST(Pluck, TinyOrHugeFilterMemoryIsFlushed) {
  for (float amp : {1e-20f, 1e16f, 1e-3f}) {
    RenderHarness h(64, kRate);
    RegisterTestSeq();
    SeqTables()[0] = std::vector<float>(100000, amp);
    SynthDefBuilder d("pluck");
    const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
    d.addUnit("Pluck", Rate::Audio,
              {x, d.constant(1.f), d.constant(0.02f), d.constant(0.0025f), d.constant(1.f), d.constant(0.f)}, 1);
    const std::vector<float> out = RenderDef(h, d, kId, 192);  // the burst comes out in block 2
    // The flush touches only the stored memory after the block, so the last output sample still
    // has the full amplitude. With coefficient 0 the stored value would otherwise equal that
    // sample.
    ASSERT_EQ(out[191], amp);
    EXPECT_EQ(static_cast<PluckState*>(LastUnit(h, kId))->lastOutput, amp == 1e-3f ? amp : 0.f) << amp;
  }
}

// ---------------------------------------------------------------------------
// Delay taps

class DelTapTest : public ::testing::Test {
 protected:
  DelTapTest() : h(64, kRate) {
    RegisterTestSeq();
    SeqTables()[0] = Counting(1 << 20);
  }

  void Alloc(int32_t buffer, int32_t frames, int32_t channels) {
    // A failing ASSERT here returns from Alloc only; the calling test carries on.
    ASSERT_EQ(h.Perform(Osc("/b_alloc", [&](auto& p) { p << buffer << frames << channels; })), 0);
  }
  // Looks the pointer up on each call, so a test that reallocates a buffer gets the current one.
  float* Data(int32_t buffer) { return h.world()->mBuffers[buffer].mData; }

  // A writer on buffer control "buf" fed by the counting source, then a
  // reader of interpolation `interp` with the delay control "dt".
  SynthDefBuilder WriterReader(float buf, float dt, float interp) {
    SynthDefBuilder d("taps");
    d.addControl("buf", buf);
    d.addControl("dt", dt);
    d.controlUnit();
    const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
    // The writer comes before the reader in the graph, so a delay of 0 can read samples written in
    // the same block.
    const int w = d.addUnit("DelTapWr", Rate::Audio, {d.control(0), x}, 1);
    d.addUnit("DelTapRd", Rate::Audio, {d.control(0), SynthDefBuilder::output(w), d.control(1), d.constant(interp)}, 1);
    return d;
  }

  // A writer alone on buffer control "buf".
  SynthDefBuilder WriterOnly(float buf) {
    SynthDefBuilder d("writer");
    d.addControl("buf", buf);
    d.controlUnit();
    const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
    d.addUnit("DelTapWr", Rate::Audio, {d.control(0), x}, 1);
    return d;
  }

  // A reader alone with index bits `tap` (a constant).
  SynthDefBuilder Reader(float tap, float dt, float interp) {
    SynthDefBuilder d("reader");
    d.addControl("dt", dt);
    d.controlUnit();
    // The constant tap is the same at every block start, so the read position advances within a
    // block and then jumps back.
    d.addUnit("DelTapRd", Rate::Audio, {d.constant(0.f), d.constant(tap), d.control(0), d.constant(interp)}, 1);
    return d;
  }

  // The writer: the last unit of WriterOnly, the one before the last of
  // WriterReader (whose output block is the reader's input and may be taken
  // over by the reader's output).
  Unit* Writer(uint32_t fromEnd = 1) {
    Graph* g = h.Synth(kId);
    return g->mUnits[g->mNumUnits - fromEnd];
  }

  RenderHarness h;
};

// The index signal: an int32's bits in a float sample.
float Bits(int32_t i) {
  // Copies the bits instead of converting the value: a conversion would turn 5 into 5.0f, whose
  // bits read as 1,084,227,584.
  float f;
  std::memcpy(&f, &i, sizeof f);
  return f;
}

int32_t IndexOf(float bits) {
  int32_t i;
  std::memcpy(&i, &bits, sizeof i);
  return i;
}

TEST_F(DelTapTest, TheWriterClearsItsBufferWritesCircularlyAndOutputsItsIndices) {
  Alloc(0, 1000, 1);
  // A nonzero fill makes the constructor's clearing visible.
  std::fill(Data(0), Data(0) + 1000, 7.f);
  ASSERT_TRUE(h.AddDef(WriterOnly(0.f)));
  ASSERT_EQ(h.NewSynth("writer", kId), 0);
  // The constructor: cleared, the first input sample at 0, index 1.
  EXPECT_EQ(Data(0)[0], 1.f);
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(Data(0)[i], 0.f) << i;
  EXPECT_EQ(static_cast<DelTapState*>(Writer())->writeIndex, 1u);

  std::vector<float> indices;
  // 17 blocks are 1088 samples, enough to wrap the 1000-frame buffer once. The output is copied
  // after each block because the next one overwrites it.
  for (int b = 0; b < 17; ++b) {
    h.RenderBlock();
    const float* o = Writer()->mOutBuf[0];
    indices.insert(indices.end(), o, o + 64);
  }
  // The constructor already used index 0, so the first rendered sample goes to index 1 and sample
  // 999 wraps to index 0.
  for (size_t k = 0; k < indices.size(); ++k) ASSERT_EQ(indices[k], Bits(static_cast<int32_t>((k + 1) % 1000))) << k;
  // Sample s of the input (value s + 1) sits at (s + 1) mod 1000.
  for (int64_t s = 17 * 64 - 1000; s < 17 * 64; ++s) ASSERT_EQ(Data(0)[(s + 1) % 1000], static_cast<float>(s + 1));
}

TEST_F(DelTapTest, AReaderWithoutDelayAfterItsWriterOutputsTheInput) {
  Alloc(0, 1000, 1);
  const std::vector<float> out = RenderDef(h, WriterReader(0.f, 0.f, 1.f), kId, 2000);
  for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], static_cast<float>(s + 1)) << s;
}

// Buffer sample i holds i; a reader at tap index t reads (t + k) - d.
TEST_F(DelTapTest, ReadPositionsAndTheirNeighboursWrapIntoTheBuffer) {
  Alloc(0, 1000, 1);
  const int64_t S = 1000;
  // Neighbouring samples differ by 37 or -64, and the step from sample 999 to sample 0 is from 98
  // to 0, so a read one sample off shows up.
  for (int i = 0; i < S; ++i) Data(0)[i] = static_cast<float>((i * 37) % 101);
  struct Row {
    const char* what;
    float tap, dtSamples, interp;
    // sample k -> expected
    std::function<float(int k, const float* buf)> want;
  };
  auto position = [](float tap, float dtSamples, int k) {
    // The reader keeps its delay in samples as a float.
    const double d = static_cast<float>(static_cast<double>(dtSamples / 48000.f) * kRate);
    // fmod keeps the sign of its argument, so a negative result needs one buffer length added: 0 -
    // 1.5 becomes 998.5.
    double p = static_cast<double>(IndexOf(tap) + k) - d;
    p = std::fmod(p, static_cast<double>(S));
    return p < 0 ? p + S : p;
  };
  const std::vector<Row> rows = {
      {"linear, 1.5 samples before index 0: between samples - 2 and - 1, x = 0.5", Bits(0), 1.5f, 2.f,
       [&](int k, const float* buf) {
         const double p = position(Bits(0), 1.5f, k);
         const auto i = static_cast<int64_t>(p);
         const auto x = static_cast<float>(p - static_cast<double>(i));
         // At k = 1 the position is 999.5, so the second point must wrap to sample 0.
         return buf[i] + x * (buf[(i + 1) % S] - buf[i]);
       }},
      {"cubic at index samples - 1: y2 and y3 from samples 0 and 1", Bits(0), 0.5f, 4.f,
       [&](int k, const float* buf) {
         const double p = position(Bits(0), 0.5f, k);
         const auto i = static_cast<int64_t>(p);
         const auto x = static_cast<float>(p - static_cast<double>(i));
         return Interp_Cubic(x, buf[(i + S - 1) % S], buf[i], buf[(i + 1) % S], buf[(i + 2) % S]);
       }},
      {"tap bits of the float 440 (index 1,138,491,392) are reduced into the buffer", 440.f, 0.f, 1.f,
       [&](int k, const float* buf) { return buf[(1138491392 + k) % S]; }},
      {"a delay of many buffer lengths is reduced too", Bits(5), 123456.f * 1000.f + 3.f, 1.f,
       [&](int k, const float* buf) {
         // Floats of this size lie 8 apart, so the expected position has to go through the same
         // float conversions as the reader's delay.
         return buf[static_cast<int64_t>(position(Bits(5), 123456.f * 1000.f + 3.f, k))];
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(IndexOf(440.f), 1138491392);
    const std::vector<float> out = RenderDef(h, Reader(r.tap, r.dtSamples / 48000.f, r.interp), kId, 128);
    ASSERT_EQ(out.size(), 128u);
    // Compares the second block. The tap restarts with each block, so k counts from the block's
    // start and not from the start of the render.
    for (int k = 0; k < 64; ++k) ASSERT_EQ(out[static_cast<size_t>(64 + k)], r.want(k, Data(0))) << k;
    // The synth is freed and a block rendered before the next row uses the same id.
    ASSERT_EQ(h.Free(kId), 0);
    h.RenderBlock();
  }
}

// 10 ms to 20 ms at 64-sample blocks: 7.5 samples more per sample, then held.
TEST_F(DelTapTest, AControlRateDelayChangeMovesLinearlyOverOneBlock) {
  Alloc(0, 4000, 1);
  // Each sample holds its own index, so the output is the read position itself: 3000 - 480 = 2520
  // at the start.
  for (int i = 0; i < 4000; ++i) Data(0)[i] = static_cast<float>(i);
  const std::vector<float> steady = RenderDef(h, Reader(Bits(3000), 0.01f, 2.f), kId, 64);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(steady[static_cast<size_t>(k)], static_cast<float>(2520 + k)) << k;
  ASSERT_EQ(h.Set(kId, "dt", 0.02f), 0);
  const std::vector<float> out = RenderLast(h, kId, 128);
  for (int k = 0; k < 64; ++k) {
    // The first sample still has the old delay of 480 and the last has 952.5; 960 is reached with
    // the next block. While the delay grows, reading moves backwards by 6.5 a sample, from 2520 to
    // 2110.5.
    EXPECT_EQ(out[static_cast<size_t>(k)], 3000.f + k - (480.f + 7.5f * k)) << k;
    EXPECT_EQ(out[static_cast<size_t>(64 + k)], 3000.f + k - 960.f) << k;
  }
}

// The writer's buffer made smaller under it: its index restarts at 0 instead
// of writing past the new end.
TEST_F(DelTapTest, AWriterWhoseBufferShrinksRestartsAtZero) {
  Alloc(0, 1000, 1);
  ASSERT_TRUE(h.AddDef(WriterOnly(0.f)));
  ASSERT_EQ(h.NewSynth("writer", kId), 0);
  for (int b = 0; b < 14; ++b) h.RenderBlock();
  // One sample from the constructor plus 14 x 64 = 896 makes 897, which lies past the end of the
  // 100-frame buffer allocated next.
  EXPECT_EQ(static_cast<DelTapState*>(Writer())->writeIndex, 897u);
  Alloc(0, 100, 1);
  h.RenderBlock();
  const float* o = Writer()->mOutBuf[0];
  for (int k = 0; k < 64; ++k) ASSERT_EQ(o[k], Bits(k)) << k;
  // Input sample 896 has the value 897 and lands at index 0, so the source runs on while only the
  // index restarts.
  EXPECT_EQ(Data(0)[0], static_cast<float>(14 * 64 + 1));
  // Another buffer, chosen by number, works the same way.
  Alloc(1, 50, 1);
  // The index stands at 64 after the last block, beyond 50 frames, so it restarts at 0 again. The
  // block then wraps once, and its last sample goes to 63 - 50 = 13.
  ASSERT_EQ(h.Set(kId, "buf", 1.f), 0);
  h.RenderBlock();
  EXPECT_EQ(Writer()->mOutBuf[0][0], Bits(0));
  EXPECT_EQ(Writer()->mOutBuf[0][63], Bits(13));
}

TEST_F(DelTapTest, ATwoChannelBufferSilencesBothTaps) {
  Alloc(0, 500, 2);
  const std::vector<float> out = RenderDef(h, WriterReader(0.f, 0.f, 4.f), kId, 256);
  for (float v : out) ASSERT_EQ(v, 0.f);
  // Both units must also mark themselves done, which the silent output alone would not show.
  EXPECT_EQ(Writer(2)->mDone, 1);
  EXPECT_EQ(LastUnit(h, kId)->mDone, 1);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(Writer(2)->mOutBuf[0][k], 0.f);
}

}  // namespace
}  // namespace orvane::test
