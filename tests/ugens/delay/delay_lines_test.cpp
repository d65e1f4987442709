// Delay lines (DelayN ... AllpassC and their buffer forms) against a
// per-sample model written here from their rules, and their particular cases.
//
// The model knows nothing of runs, masks or block copies: it keeps signed
// phases, reads a position it has not written as 0 while warming up, and
// applies each block's ramps sample by sample. The units must give exactly
// its samples at every block size, with delays drawn at random so that the
// runs of the N forms start and end everywhere in the memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
#include "ugens/delay/delay_lines.h"
#include "ugens/delay_test_support.h"

namespace orvane::test {
namespace {

using delay::DelayLineState;
using delay::FeedbackDelayState;

// How a position between samples is read: N drops the fraction, L joins two neighbours with a
// line, C fits a cubic through four points.
enum class Kind { N, L, C };
// Delay writes the input before it reads; Comb and Allpass read first and write the input plus
// feedback. That order decides the shortest and longest delay each can have.
enum class Shape { Delay, Comb, Allpass };

struct LineUnit {
  const char* name;
  Kind kind;
  Shape shape;
  // True when the unit runs in a numbered buffer, given as its first input, instead of in memory
  // sized by a maximum delay input.
  bool buffer;
};

const LineUnit kLineUnits[] = {
    {"DelayN", Kind::N, Shape::Delay, false},       {"DelayL", Kind::L, Shape::Delay, false},
    {"DelayC", Kind::C, Shape::Delay, false},       {"CombN", Kind::N, Shape::Comb, false},
    {"CombL", Kind::L, Shape::Comb, false},         {"CombC", Kind::C, Shape::Comb, false},
    {"AllpassN", Kind::N, Shape::Allpass, false},   {"AllpassL", Kind::L, Shape::Allpass, false},
    {"AllpassC", Kind::C, Shape::Allpass, false},   {"BufDelayN", Kind::N, Shape::Delay, true},
    {"BufDelayL", Kind::L, Shape::Delay, true},     {"BufDelayC", Kind::C, Shape::Delay, true},
    {"BufCombN", Kind::N, Shape::Comb, true},       {"BufCombL", Kind::L, Shape::Comb, true},
    {"BufCombC", Kind::C, Shape::Comb, true},       {"BufAllpassN", Kind::N, Shape::Allpass, true},
    {"BufAllpassL", Kind::L, Shape::Allpass, true}, {"BufAllpassC", Kind::C, Shape::Allpass, true},
};

// ---------------------------------------------------------------------------
// The model

// exp(ln(0.001) delay / |decay|) in double, rounded, with the decay's sign.
float ModelFeedback(float delayTime, float decayTime) {
  // Without this a delay of 0 would give exp(0) = 1, a loop that never dies away, and a decay of 0
  // would divide by zero.
  if (delayTime == 0.f || decayTime == 0.f) return 0.f;
  // Worked in double and rounded once, since the units are compared for exact equality. A delay of
  // 0.01 s with a decay of 1 s gives exp(-0.069) = 0.933.
  const auto k = static_cast<float>(
      std::exp(-6.907755278982137 * static_cast<double>(delayTime) / std::fabs(static_cast<double>(decayTime))));
  return decayTime < 0.f ? -k : k;
}

// Gives y1 at x = 0 and y2 at x = 1; y0 and y3 only shape the slopes. The order of the operations
// matters, as regrouping them could change the last bit and break the exact comparison.
float ModelCubic(float x, float y0, float y1, float y2, float y3) {
  const float c0 = y1;
  const float c1 = (y2 - y0) * 0.5f;
  const float c2 = y0 - y1 * 2.5f + (y2 + y2) - y3 * 0.5f;
  const float c3 = (y3 - y0) * 0.5f + (y1 - y2) * 1.5f;
  return ((c3 * x + c2) * x + c1) * x + c0;
}

// Memory length of a private line: the power of two at least one block above
// ceil(maximum delay x rate + 1).
uint32_t ModelMemoryLength(float maxDelay, int32_t blockSize) {
  // For 0.004 s at 48 kHz the float lies slightly above 0.004, so the ceiling is 194: with blocks
  // of 64 that makes 258 and a length of 512, with blocks of 1 it makes 195 and 256.
  const double n = std::ceil(static_cast<double>(maxDelay) * kRate + 1.0) + blockSize;
  // Starting from 1 means a negative maximum, whose n is below 1, leaves a memory of one sample.
  uint32_t length = 1;
  while (length < n) length *= 2;
  return length;
}

// The limits one line works within. The test fills them in from the unit's form, so the model
// itself holds no rule about where they come from.
struct ModelSetup {
  int32_t blockSize;
  // Has to be a power of two, because phases are turned into cells by masking with length - 1.
  uint32_t length;      // memory, or the buffer's power of two
  float upper;          // longest delay in samples
  float minDelay;       // shortest
  // Equals the length for private memory, but for a buffer it is the whole buffer: 700 samples
  // against a length of 512.
  uint32_t warmLength;  // samples of warm-up
  bool audioDelay;
};

// The same vectors are loaded into the source tables, so model and unit see identical input. They
// must cover whole blocks, as Run works through its last block completely before trimming.
struct ModelInputs {
  std::vector<float> x;      // per sample
  std::vector<float> delay;  // per sample (audio rate) or per block
  std::vector<float> decay;  // per block
};

// Run picks the delay and coefficient for each sample and Sample does the reading and writing.
// Sample moves the phase on, so it has to be called exactly once per output sample, in order. An
// instance carries its state along and serves one run.
class LineModel {
 public:
  LineModel(const LineUnit& unit, const ModelSetup& setup, float delayTime, float decayTime)
      : mUnit(unit), mSetup(setup), mMemory(setup.length, 0.f), mDelayTime(delayTime), mDecayTime(decayTime) {
    // Starting from the first inputs makes the first block compare as unchanged, so it holds its
    // delay instead of ramping up to it.
    mDelaySamples = Clip(delayTime);
    mFeedback = unit.shape == Shape::Delay ? 0.f : ModelFeedback(delayTime, decayTime);
  }

  std::vector<float> Run(const ModelInputs& in, size_t samples) {
    std::vector<float> out;
    const int32_t B = mSetup.blockSize;
    // The reciprocal is rounded to float and then multiplied. Dividing by B instead could differ
    // in the last bit for blocks of 48 or 10, where 1 / B is not exact.
    const auto slope = static_cast<float>(1.0 / B);
    for (size_t b = 0; out.size() < samples; ++b) {
      // Decided once per block: with a warm-up of 700 and blocks of 64, the block starting at 640
      // is still warm to its end at 704.
      const bool warm = mProduced < mSetup.warmLength;
      const size_t s0 = b * static_cast<size_t>(B);
      auto x = [&](int32_t j) { return in.x[s0 + static_cast<size_t>(j)]; };
      if (mSetup.audioDelay) {
        // At audio rate nothing is ramped: each sample has its own delay, and its own coefficient
        // from that delay and the block's decay.
        for (int32_t j = 0; j < B; ++j) {
          const float dt = in.delay[s0 + static_cast<size_t>(j)];
          const float g = mUnit.shape == Shape::Delay ? 0.f : ModelFeedback(dt, in.decay[b]);
          out.push_back(Sample(Clip(dt), g, x(j), warm));
        }
      } else {
        const float dt = in.delay[b];
        const float decay = in.decay[b];
        // Compares seconds before clipping, so a move between two delays that both lie beyond the
        // memory still counts as a change and ramps with a step of 0.
        const bool delayChanged = !(dt == mDelayTime);
        // A plain Delay has no decay input, so the drawn decays must not send it into a ramp.
        const bool decayChanged = mUnit.shape != Shape::Delay && !(decay == mDecayTime);
        if (!delayChanged && !decayChanged) {
          for (int32_t j = 0; j < B; ++j) out.push_back(Sample(mDelaySamples, mFeedback, x(j), warm));
        } else if (mUnit.shape == Shape::Delay) {
          const float next = Clip(dt);
          // From 4800 to 9600 samples over a block of 64 the step is 75. It is added before each
          // read, so the first sample is at 4875 and the last at 9600.
          const float step = (next - mDelaySamples) * slope;
          float d = mDelaySamples;
          for (int32_t j = 0; j < B; ++j) {
            d += step;
            out.push_back(Sample(Bound(d), 0.f, x(j), warm));
          }
          // Takes the target itself rather than the summed d, so that rounding from the steps does
          // not carry over into later blocks.
          mDelaySamples = next;
          mDelayTime = dt;
        } else {
          // Uses the delay in seconds as given, not the clipped one, so a delay beyond the memory
          // still lowers the coefficient.
          const float nextFeedback = ModelFeedback(dt, decay);
          const float gStep = (nextFeedback - mFeedback) * slope;
          float g = mFeedback;
          // N with a steady delay has an order of its own: its first sample keeps the old
          // coefficient and its last is one step short of the new one. L and C go through the
          // other branch even when the delay is steady, with a delay step of 0.
          if (mUnit.kind == Kind::N && !delayChanged) {
            // Only the decay: the coefficient steps after each sample.
            for (int32_t j = 0; j < B; ++j) {
              out.push_back(Sample(mDelaySamples, g, x(j), warm));
              g += gStep;
            }
          } else {
            const float next = Clip(dt);
            const float dStep = (next - mDelaySamples) * slope;
            float d = mDelaySamples;
            for (int32_t j = 0; j < B; ++j) {
              // Both values step before the sample here, so the last sample of the block already
              // has the new delay and coefficient, up to rounding.
              d += dStep;
              g += gStep;
              out.push_back(Sample(Bound(d), g, x(j), warm));
            }
            mDelaySamples = next;
            mDelayTime = dt;
          }
          // Set exactly in both branches, which also closes the one step the decay-only ramp
          // leaves open.
          mFeedback = nextFeedback;
          mDecayTime = decay;
        }
      }
      mProduced += static_cast<uint32_t>(B);
    }
    // Whole blocks were produced, so there may be too many: 2400 samples in blocks of 64 take 38
    // blocks, or 2432 samples.
    out.resize(samples);
    return out;
  }

 private:
  // The product is taken in float, and its rounding can decide which whole sample N reads.
  float Clip(float delayTime) const { return Bound(static_cast<float>(kRate) * delayTime); }

  // Delays (ramped ones too) stay between the shortest and the longest.
  float Bound(float d) const {
    // The limits can be the wrong way round: a Delay with a memory of one sample has an upper of 0
    // and a shortest delay of 1. Sorting them keeps the range valid, here 0 to 1.
    const float lo = std::min(mSetup.minDelay, mSetup.upper);
    const float hi = std::max(mSetup.minDelay, mSetup.upper);
    return std::max(lo, std::min(d, hi));
  }

  // The conversion to unsigned works modulo 2^64, so masking also suits negative phases: -2 in a
  // memory of 256 is cell 254.
  float& Cell(int64_t phase) { return mMemory[static_cast<uint64_t>(phase) & (mSetup.length - 1)]; }

  // One sample by the rules: read phases, the warm-up table, then the form.
  float Sample(float d, float g, float x, bool warm) {
    // Delays are not negative, so truncating rounds down. A delay of 100.25 reads 100 samples back
    // and goes a quarter of the way towards the sample 101 back.
    const auto whole = static_cast<int32_t>(d);
    const float frac = d - static_cast<float>(whole);
    const int64_t rd = mPhase - whole;
    // Hides old contents of the memory during warm-up. Afterwards an older phase reads what its
    // cell holds now: at phase 256 in a memory of 256, phase -2 gives what was written at phase
    // 254.
    auto value = [&](int64_t phase) { return warm && phase < 0 ? 0.f : Cell(phase); };
    float out = 0.f;
    // Written before the read, so a delay of 1 works even for the cubic's newer point. It is also
    // why the longest delay is the length less 1: at the full length the read would hit this very
    // cell.
    if (mUnit.shape == Shape::Delay) Cell(mPhase) = x;
    // The cubic also reads one position newer than rd. In the forms that read first, a delay of 1
    // would make that the cell not yet written, hence their shortest delay of 2.
    const int64_t newest = mUnit.kind == Kind::C ? rd + 1 : rd;
    // All the points to be read lie before the start, so there is no feedback yet and the input is
    // stored as it is.
    if (warm && newest < 0) {
      if (mUnit.shape != Shape::Delay) Cell(mPhase) = x;
      out = (mUnit.shape == Shape::Allpass && mUnit.kind != Kind::C) ? -g * x : 0.f;
    } else {
      float v = 0.f;
      switch (mUnit.kind) {
        case Kind::N: v = value(rd); break;
        case Kind::L: {
          const float d1 = value(rd);
          // The older neighbour would be phase -1, which counts as 0, so the line between the two
          // reduces to this.
          if (warm && rd == 0)
            v = d1 - d1 * frac;
          else
            v = d1 + frac * (value(rd - 1) - d1);
          break;
        }
        // The points run from newer to older, so a growing fraction moves from rd towards rd - 1.
        case Kind::C: v = ModelCubic(frac, value(rd + 1), value(rd), value(rd - 1), value(rd - 2)); break;
      }
      switch (mUnit.shape) {
        case Shape::Delay: out = v; break;
        case Shape::Comb:
          // The output is what was read, without the new input, so an impulse first appears one
          // delay later at full height and is scaled by g on each further pass.
          Cell(mPhase) = v * g + x;
          out = v;
          break;
        case Shape::Allpass: {
          // The stored value is fed back and also subtracted, scaled by g, from the output. With
          // nothing read yet, v is 0 and the output is -g x.
          const float w = v * g + x;
          Cell(mPhase) = w;
          out = v - w * g;
          break;
        }
      }
    }
    ++mPhase;
    return out;
  }

  LineUnit mUnit;
  ModelSetup mSetup;
  std::vector<float> mMemory;
  // Signed and 64 bits wide, so that positions before the start are simply negative.
  int64_t mPhase = 0;
  // Advances by whole blocks, unlike mPhase, which moves within the block.
  uint32_t mProduced = 0;
  float mDelayTime, mDecayTime, mDelaySamples, mFeedback;
};

// ---------------------------------------------------------------------------
// Inputs drawn at random: delays held for a few blocks (or samples), some
// exactly 0, some whole samples, some beyond the memory.

std::vector<float> DrawDelays(std::mt19937& rng, size_t count, size_t maxHold, float upper) {
  std::uniform_int_distribution<size_t> hold(1, maxHold);
  // Of ten equally likely draws one is 0, one a whole number of samples and one well beyond the
  // memory. The other seven fall anywhere up to 5% past the longest delay, so some of those are
  // clipped too.
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_real_distribution<float> within(0.f, 1.05f * upper);
  std::vector<float> out;
  while (out.size() < count) {
    float samples;
    switch (kind(rng)) {
      case 0: samples = 0.f; break;
      case 1: samples = std::floor(within(rng)); break;
      case 2: samples = upper + 40.f; break;
      default: samples = within(rng); break;
    }
    // The units take seconds. The trip to seconds and back rounds, so a whole number of samples
    // may return slightly off and test the truncation.
    const auto value = static_cast<float>(samples / kRate);
    // Repeating a value is what reaches the unchanged-delay paths; the last hold is cut to fit
    // count.
    out.insert(out.end(), std::min(hold(rng), count - out.size()), value);
  }
  return out;
}

std::vector<float> DrawDecays(std::mt19937& rng, size_t count) {
  // Holds 0 and both signs. Decays are held for up to 8 blocks and control-rate delays for up to
  // 5, so changes come separately as well as together and reach each kind of ramp.
  static const float kDecays[] = {0.f, 0.005f, -0.005f, 0.05f, -0.3f, 1.f};
  std::uniform_int_distribution<size_t> hold(1, 8);
  std::uniform_int_distribution<size_t> pick(0, 5);
  std::vector<float> out;
  while (out.size() < count) out.insert(out.end(), std::min(hold(rng), count - out.size()), kDecays[pick(rng)]);
  return out;
}

std::vector<float> DrawSignal(std::mt19937& rng, size_t count) {
  std::uniform_real_distribution<float> amp(-1.f, 1.f);
  std::vector<float> out(count);
  for (float& v : out) v = amp(rng);
  return out;
}

// The unit under test fed by sources x, delay and (feedback forms) decay.
SynthDefBuilder LineDef(const LineUnit& u, float maxDelay, SynthDefInput x, SynthDefInput delay, SynthDefInput decay,
                        SynthDefBuilder d) {
  std::vector<SynthDefInput> in;
  // The order of inputs differs: a buffer line takes buffer, signal, delay, and a private one
  // takes signal, maximum, delay. Buffer 0 is the one the test allocates.
  if (u.buffer)
    in = {d.constant(0.f), x, delay};
  else
    in = {x, d.constant(maxDelay), delay};
  if (u.shape != Shape::Delay) in.push_back(decay);
  d.addUnit(u.name, Rate::Audio, in, 1);
  return d;
}

constexpr float kMaxDelay = 0.004f;      // private memories of 256 or 512 samples
constexpr int32_t kBufferSamples = 700;  // buffer lines: P = 512, warm-up 700
// Well past the longest warm-up of 700, and more than four times through a memory of 512.
constexpr size_t kSamples = 2400;

// The memory a line takes holds what the pool held: inf, as a freed synth
// may leave it. A negative maximum delay gives a memory of one sample, where
// CombC and AllpassC read, at a delay under 2 samples, the position they
// have not written yet: the inf used to turn the line into NaN for good.
TEST(DelayLines, MatchThePerSampleModelAtEveryBlockSize) {
  // Each combination gets its own seed, so the draws differ between them but are the same on every
  // run.
  int seed = 1;
  for (const LineUnit& u : kLineUnits) {
    for (const float maxDelay : {kMaxDelay, -1.f}) {
      if (u.buffer && maxDelay < 0.f) continue;  // buffer lines take no maximum
      for (bool audioDelay : {false, true}) {
        // 48 and 10 are not powers of two, so their ramp slopes are rounded; at 1 a ramp is
        // finished in a single sample.
        for (int32_t blockSize : {64, 48, 10, 1}) {
          SCOPED_TRACE(std::string(u.name) + (audioDelay ? " audio-rate delay" : " control-rate delay") +
                       std::string(", block size ").append(std::to_string(blockSize)) +
                       std::string(", maximum delay ").append(std::to_string(maxDelay)));
          RenderHarness h(blockSize, kRate);
          RegisterTestSeq();
          DirtyRealTimeMemory(h.world(), kInf);

          ModelSetup setup;
          setup.blockSize = blockSize;
          setup.audioDelay = audioDelay;
          // The cubic forms that read first need 2, so that their newest point is already written.
          // The buffer form BufDelayC has the same limit; DelayC, with private memory, goes down
          // to 1.
          setup.minDelay = (u.kind == Kind::C && (u.shape != Shape::Delay || u.buffer)) ? 2.f : 1.f;
          if (u.buffer) {
            SoundBuffer* buf = &h.world()->mBuffers[0];
            ASSERT_EQ(SoundBuffer_AllocData(buf, 1, kBufferSamples, kRate), 0);
            // So large that a single stale sample read during warm-up would show in the output.
            std::fill(buf->mData, buf->mData + kBufferSamples, 1e30f);  // what the buffer held before
            setup.length = 512;
            // One less than the length for every buffer form, while private Comb and Allpass lines
            // reach the full length.
            setup.upper = 511.f;
            setup.warmLength = kBufferSamples;
          } else {
            setup.length = ModelMemoryLength(maxDelay, blockSize);
            setup.upper = static_cast<float>(u.shape == Shape::Delay ? setup.length - 1 : setup.length);
            setup.warmLength = setup.length;
          }

          std::mt19937 rng(static_cast<uint32_t>(seed++));
          // The extra block covers the last partial one, which the model works through to its end.
          const size_t blocks = kSamples / static_cast<size_t>(blockSize) + 1;
          ModelInputs in;
          in.x = DrawSignal(rng, blocks * static_cast<size_t>(blockSize));
          in.delay =
              audioDelay ? DrawDelays(rng, in.x.size(), 40, setup.upper) : DrawDelays(rng, blocks, 5, setup.upper);
          in.decay = DrawDecays(rng, blocks);
          SeqTables()[0] = in.x;
          SeqTables()[1] = in.delay;
          SeqTables()[2] = in.decay;

          SynthDefBuilder d("line");
          const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
          const SynthDefInput delay = SeqSource(d, 1, audioDelay ? Rate::Audio : Rate::Control);
          const SynthDefInput decay = SeqSource(d, 2, Rate::Control);
          const std::vector<float> got = RenderDef(h, LineDef(u, maxDelay, x, delay, decay, d), kId, kSamples);
          ASSERT_EQ(got.size(), kSamples);
          if (!u.buffer) {
            // Checked first, because a different length would move the clipping limits and show up
            // as a puzzling difference in samples.
            ASSERT_EQ(static_cast<DelayLineState*>(LastUnit(h, kId))->memoryLength, setup.length);
          }

          LineModel model(u, setup, in.delay[0], in.decay[0]);
          const std::vector<float> want = model.Run(in, kSamples);
          const int64_t at = FirstDifference(got, want);
          // The message is evaluated on failure alone, so the -1 that means no difference is not
          // used as an index.
          ASSERT_EQ(at, -1) << "got " << got[static_cast<size_t>(at)] << ", model " << want[static_cast<size_t>(at)];
          EXPECT_TRUE(h.TakeLog().empty());
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Particular cases

// out[s] = x[s - delay] (0 before the first sample) for the counting input.
::testing::AssertionResult DelayedBy(const std::vector<float>& out, int64_t delay) {
  for (size_t s = 0; s < out.size(); ++s) {
    // The input counts 1, 2, 3 and so on, which leaves 0 to mean nothing has arrived: with a delay
    // of 480, sample 480 has to be 1. Such small whole numbers are exact in float.
    const float want = static_cast<int64_t>(s) < delay ? 0.f : static_cast<float>(static_cast<int64_t>(s) - delay + 1);
    if (out[s] != want) return ::testing::AssertionFailure() << "sample " << s << ": " << out[s] << ", want " << want;
  }
  return ::testing::AssertionSuccess();
}

struct LineCase {
  const char* what;
  std::vector<const char*> units;  // each is run on its own
  // The unit's inputs after the counting source x; "dt" is a control
  // (default 0) for rows that need one.
  std::function<std::vector<SynthDefInput>(SynthDefBuilder& d, SynthDefInput x)> inputs;
  size_t samples;
  // Also receives the line unit, for rows that look at its state as well as its output.
  std::function<void(const std::vector<float>& out, Unit* unit)> check;
};

TEST(DelayLines, Cases) {
  const float g1 = ModelFeedback(0.01f, 1.f);
  auto delayedBy = [](int64_t delay) {
    return [delay](const std::vector<float>& out, Unit*) { EXPECT_TRUE(DelayedBy(out, delay)); };
  };
  const std::vector<LineCase> cases = {
      {"a delay of 0.01 s: 480 zeros, then the input 480 samples late",
       {"DelayN", "DelayL", "DelayC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         // 0.01 as a float is slightly low, but its float product with 48000 rounds to exactly
         // 480, so N does not fall to 479.
         return std::vector<SynthDefInput>{x, d.constant(0.02f), d.constant(0.01f)};
       },
       2000,
       delayedBy(480)},
      {"the constant 0 passes the input from the first sample",
       {"DelayN", "DelayL", "DelayC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.1f), d.constant(0.f)};
       },
       300,
       delayedBy(0)},
      {"a control-rate delay of 0 delays by one sample",
       {"DelayN", "DelayL", "DelayC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         // The same 0 as in the row before, but through a control: here the shortest delay of 1
         // applies.
         return std::vector<SynthDefInput>{x, d.constant(0.1f), d.control(0)};
       },
       300,
       delayedBy(1)},
      {"a delay beyond the memory of a Delay is the longest it holds, L - 1 (not the sample just written)",
       {"DelayN", "DelayL", "DelayC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         // A maximum of 0 needs 1 + 64 = 65 samples, so the memory is 128; the 480000 samples
         // asked for are clipped to 127.
         return std::vector<SynthDefInput>{x, d.constant(0.f), d.constant(10.f)};
       },
       1000,
       [](const std::vector<float>& out, Unit* unit) {
         EXPECT_EQ(static_cast<DelayLineState*>(unit)->memoryLength, 128u);
         EXPECT_TRUE(DelayedBy(out, 127));
       }},
      {"Comb and Allpass read first and keep L; decay 0 makes them plain delays",
       {"CombN", "CombL", "CombC", "AllpassN", "AllpassL", "AllpassC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.f), d.constant(1e9f), d.constant(0.f)};
       },
       1000,
       delayedBy(128)},
      {"a delay above the maximum but within the memory is honoured",
       {"DelayN"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.001f), d.constant(0.0021f)};
       },
       1000,
       [](const std::vector<float>& out, Unit* unit) {
         EXPECT_EQ(static_cast<DelayLineState*>(unit)->memoryLength, 128u);
         // 0.0021 s is 100.8 samples, which N cuts to 100. That is over twice the maximum of 48,
         // yet fits the 128 the memory was rounded up to.
         EXPECT_TRUE(DelayedBy(out, static_cast<int32_t>(48000.f * 0.0021f)));
       }},
      {"delay 0 gives feedback 0 and the shortest delay: 1 sample",
       {"CombN", "CombL", "AllpassN", "AllpassL"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.1f), d.constant(0.f), d.constant(1.f)};
       },
       500,
       [](const std::vector<float>& out, Unit* unit) {
         EXPECT_TRUE(DelayedBy(out, 1));
         EXPECT_EQ(static_cast<FeedbackDelayState*>(unit)->feedback, 0.f);
       }},
      {"... 2 samples for the cubic ones",
       {"CombC", "AllpassC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.1f), d.constant(0.f), d.constant(1.f)};
       },
       500,
       delayedBy(2)},
      {"a decay time of -1 s gives the coefficient of +1 s, negated",
       {"CombL", "AllpassC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.1f), d.constant(0.01f), d.constant(-1.f)};
       },
       64,
       [g1](const std::vector<float>&, Unit* unit) {
         EXPECT_EQ(static_cast<FeedbackDelayState*>(unit)->feedback, -g1);
       }},
      {"while reading before the first write AllpassN and AllpassL give -g x",
       {"AllpassN", "AllpassL"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.02f), d.constant(0.01f), d.constant(1.f)};
       },
       480,
       [g1](const std::vector<float>& out, Unit*) {
         // Sample s reads phase s - 480, which is negative throughout these 480 samples, so the
         // memory adds nothing.
         for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], -g1 * static_cast<float>(s + 1)) << s;
       }},
      {"... and AllpassC 0 while even its newest point lies before it",
       {"AllpassC"},
       [](SynthDefBuilder& d, SynthDefInput x) {
         return std::vector<SynthDefInput>{x, d.constant(0.02f), d.constant(0.01f), d.constant(1.f)};
       },
       480,
       [g1](const std::vector<float>& out, Unit*) {
         for (size_t s = 0; s < 479; ++s) ASSERT_EQ(out[s], 0.f) << s;
         // The first sample enters as the outer point y0, and with a fraction of 0 the cubic
         // returns y1, still 0. So v is 0, the stored value is the input 480, and the output is -g
         // times that.
         EXPECT_EQ(out[479], -g1 * 480.f);  // its newest point is the first sample written
       }},
  };
  for (const LineCase& c : cases) {
    for (const char* name : c.units) {
      SCOPED_TRACE(std::string(c.what) + ": " + name);
      RenderHarness h(64, kRate);
      RegisterTestSeq();
      DirtyRealTimeMemory(h.world());
      SeqTables()[0] = Counting(100000);
      SynthDefBuilder d("case");
      // Declared for every row, before its inputs are built, as a row may refer to control 0.
      d.addControl("dt", 0.f);
      d.controlUnit();
      const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
      d.addUnit(name, Rate::Audio, c.inputs(d, x), 1);
      const std::vector<float> out = RenderDef(h, d, kId, static_cast<int64_t>(c.samples));
      ASSERT_EQ(out.size(), c.samples);
      c.check(out, LastUnit(h, kId));
      EXPECT_TRUE(h.TakeLog().empty());
    }
  }
}

TEST(DelayLines, MemoryIsAPowerOfTwoAtLeastABlockAboveTheMaximum) {
  const struct {
    float maxDelay;
    // With blocks of 64, 0.5 s needs 24000 + 1 + 64 = 24065 samples and gets 32768; 1 s needs
    // 48065 and gets 65536.
    uint32_t length;
  } rows[] = {{0.f, 128}, {0.5f, 32768}, {1.f, 65536}, {-1.f, 1}};
  for (const auto& r : rows) {
    RenderHarness h(64, kRate);
    SynthDefBuilder d("mem");
    d.addUnit("DelayL", Rate::Audio, {d.constant(0.f), d.constant(r.maxDelay), d.constant(0.1f)}, 1);
    ASSERT_TRUE(h.AddDef(d));
    ASSERT_EQ(h.NewSynth("mem", kId), 0);
    h.RenderBlock();
    const auto* unit = static_cast<DelayLineState*>(LastUnit(h, kId));
    EXPECT_EQ(unit->memoryLength, r.length) << r.maxDelay;
    EXPECT_EQ(unit->mask, r.length - 1);
  }
}

// A control-rate change from 0.1 s to 0.2 s at 48 kHz with 64-sample blocks
// ramps the delay by 75 samples per sample over one block; the next block
// holds 9600.
TEST(DelayLines, ControlRateChangeRampsOverOneBlock) {
  RenderHarness h(64, kRate);
  RegisterTestSeq();
  SeqTables()[0] = Counting(40000);
  SynthDefBuilder d("ramp");
  d.addControl("dt", 0.1f);
  d.controlUnit();
  const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
  d.addUnit("DelayN", Rate::Audio, {x, d.constant(0.25f), d.control(0)}, 1);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("ramp", kId), 0);
  // 300 blocks are 19200 samples, more than the 16384 that a maximum of 0.25 s takes, so the ramp
  // starts after the warm-up.
  const std::vector<float> before = RenderLast(h, kId, 300 * 64);
  ASSERT_TRUE(DelayedBy(before, 4800));
  ASSERT_EQ(h.Set(kId, "dt", 0.2f), 0);
  const std::vector<float> after = RenderLast(h, kId, 2 * 64);
  for (int j = 0; j < 64; ++j) {
    const int64_t s = 300 * 64 + j;
    // After j + 1 steps the delay is 4800 + 75 (j + 1). The first ramped sample, s = 19200,
    // therefore reads 4875 back and gives 14326.
    EXPECT_EQ(after[static_cast<size_t>(j)], static_cast<float>(s - (4800 + 75 * (j + 1)) + 1)) << j;
    EXPECT_EQ(after[static_cast<size_t>(64 + j)], static_cast<float>(s + 64 - 9600 + 1)) << j;
  }
  EXPECT_EQ(static_cast<DelayLineState*>(LastUnit(h, kId))->delaySamples, 9600.f);
}

// An impulse into a comb: out[k D] = g^(k - 1), in double; a negative decay
// time gives the same magnitudes with alternating signs; 0 between.
TEST(DelayLines, CombImpulseResponseDecaysBy60DbOverTheDecayTime) {
  for (float decay : {0.1f, -0.1f}) {
    for (const char* name : {"CombN", "CombL", "CombC"}) {
      SCOPED_TRACE(std::string(name) + std::string(" decay ").append(std::to_string(decay)));
      RenderHarness h(64, kRate);
      RegisterTestSeq();
      std::vector<float> impulse(20000, 0.f);
      impulse[0] = 1.f;
      SeqTables()[0] = impulse;
      SynthDefBuilder d("comb");
      const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
      d.addUnit(name, Rate::Audio, {x, d.constant(0.02f), d.constant(0.01f), d.constant(decay)}, 1);
      const std::vector<float> out = RenderDef(h, d, kId, 10 * 480 + 1);
      ASSERT_EQ(out.size(), 10u * 480 + 1);
      const double g = std::exp(-6.907755278982137 * 0.01 / 0.1);  // 10 passes per decay time: 0.5012
      for (size_t s = 0; s < out.size(); ++s) {
        // Sample 0 is silent as well, because a comb puts out what it read before the impulse was
        // stored.
        if (s == 0 || s % 480 != 0) {
          ASSERT_EQ(out[s], 0.f) << s;
          continue;
        }
        const auto k = static_cast<int>(s / 480);
        const double want = std::pow(decay < 0 ? -g : g, k - 1);
        // The tolerance is relative because the unit multiplies by a coefficient rounded to float
        // on every pass, while the model value stays in double.
        EXPECT_NEAR(out[s], want, 1e-5 * std::fabs(want)) << "pass " << k;
      }
      // Sample 4800 is pass 10 and holds g^9, as the first pass has full height; one more factor g
      // makes the ten that give 0.001.
      EXPECT_NEAR(std::fabs(out[10 * 480]) * g, 0.001, 1e-8);  // ten passes: -60 dB
    }
  }
}

// A memory the pool cannot give, or that would need more than 2^30 samples
// (sized in 64 bits: a 32-bit size wraps for long maxima), or whose maximum
// delay is not a finite number: the log line, silence, done.
TEST(DelayLines, AllocationFailureIsReportedAndSilent) {
  const struct {
    const char* unit;
    float maxDelay;
  } rows[] = {
      {"CombC", 60.f},      // 16 MB, more than the pool
      {"CombN", 3e4f},      // 1.44e9 samples: the next power of two overflows 32 bits
      {"DelayN", 1e5f},     // 4.8e9 samples: not a 32-bit number
      {"DelayL", kNaN},     //
      {"AllpassN", kInf},   //
      {"AllpassC", -kInf},  //
      {"Pluck", 1e30f},     //
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.unit) + std::string(" ").append(std::to_string(r.maxDelay)));
    RenderHarness h(64, kRate);
    RegisterTestSeq();
    SeqTables()[0] = Counting(1000);
    SynthDefBuilder d("big");
    const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
    // Pluck takes its maximum delay as the third input, so it needs a list of its own.
    if (std::string(r.unit) == "Pluck")
      d.addUnit(r.unit, Rate::Audio,
                {x, d.constant(1.f), d.constant(r.maxDelay), d.constant(0.01f), d.constant(1.f), d.constant(0.5f)}, 1);
    else
      d.addUnit(r.unit, Rate::Audio, {x, d.constant(r.maxDelay), d.constant(0.1f), d.constant(1.f)}, 1);
    const std::vector<float> out = RenderDef(h, d, kId, 256);
    ASSERT_EQ(out.size(), 256u);
    for (float v : out) ASSERT_EQ(v, 0.f);
    EXPECT_EQ(LastUnit(h, kId)->mDone, 1);
    EXPECT_EQ(static_cast<DelayLineState*>(LastUnit(h, kId))->memory, nullptr);
    // Comparing the whole log also makes sure that the message comes once and under the name of
    // the unit that failed.
    EXPECT_EQ(h.TakeLog(), std::vector<std::string>{std::string(r.unit) +
                                                    "_Ctor: alloc failed, increase server's RT memory (e.g. via the "
                                                    "-m option)\n"});
  }
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Write phases are unsigned and wrap: a line whose phase crosses 2^31 and
// 2^32 (after about 12 and 24 hours at 48 kHz) plays on exactly as a twin
// whose phase does not. Each twin plays to its own bus (the synths share
// wire buffers).
TEST(DelayLines, WritePhasesWrapWithoutAGlitch) {
  struct Row {
    const char* name;
    bool buffer;
  };
  const Row rows[] = {
      {"DelayN", false}, {"CombL", false}, {"AllpassC", false}, {"BufDelayN", true}, {"BufCombC", true}};
  for (const Row& r : rows) {
    // 2^31 is where a phase taken as signed would turn negative, and 2^32 is where the unsigned
    // phase returns to 0.
    for (uint64_t target : {uint64_t{1} << 31, uint64_t{1} << 32}) {
      SCOPED_TRACE(std::string(r.name) + std::string(" crossing ").append(std::to_string(target)));
      RenderHarness h(64, kRate);
      RegisterTestSeq();
      std::mt19937 rng(3);
      SeqTables()[0] = DrawSignal(rng, 4096);
      // One buffer for each twin, so that they do not write over each other. Of its 3000 samples
      // the line uses 2048.
      for (int b = 0; b < 2; ++b) ASSERT_EQ(SoundBuffer_AllocData(&h.world()->mBuffers[b], 1, 3000, kRate), 0);
      SynthDefBuilder d("twin");
      d.addControl("buf", 0.f);
      d.addControl("out", 4.f);
      d.controlUnit();
      const SynthDefInput x = SeqSource(d, 0, Rate::Audio);
      std::vector<SynthDefInput> in = r.buffer ? std::vector<SynthDefInput>{d.control(0), x, d.constant(0.0123f)}
                                               : std::vector<SynthDefInput>{x, d.constant(0.03f), d.constant(0.0123f)};
      // The Comb and Allpass names lack "Delay", and those units take a decay time as a further
      // input.
      if (std::string(r.name).find("Delay") == std::string::npos) in.push_back(d.constant(0.2f));
      const int line = d.addUnit(r.name, Rate::Audio, in, 1);
      d.addUnit("Out", Rate::Audio, {d.control(1), SynthDefBuilder::output(line)}, 0);
      ASSERT_TRUE(h.AddDef(d));
      ASSERT_EQ(h.NewSynth("twin", kId, {{"buf", 0.f}, {"out", 4.f}}), 0);
      ASSERT_EQ(h.NewSynth("twin", kId + 1, {{"buf", 1.f}, {"out", 5.f}}), 0);
      for (int b = 0; b < 100; ++b) h.RenderBlock();  // past the warm-up

      Unit* shifted = h.Synth(kId + 1)->mUnits[line];
      uint32_t* phase = r.buffer ? &static_cast<delay::BufDelayState*>(shifted)->writePhase
                                 : &static_cast<DelayLineState*>(shifted)->writePhase;
      const uint64_t length = r.buffer ? 2048 : static_cast<DelayLineState*>(shifted)->memoryLength;
      ASSERT_EQ(length, 2048u);
      // Rounding down to a multiple of the length leaves the phase 300 to 2347 samples short of
      // the target, which the 3840 samples rendered next will cross. From 6400 towards 2^31 the
      // distance is 2147475456 and the phase ends 1792 short.
      const uint64_t distance = (target - 300 - *phase) / length * length;  // the phase stays the same mod length
      *phase = static_cast<uint32_t>(*phase + distance);
      const uint32_t start = *phase;

      for (int b = 0; b < 60; ++b) {
        h.RenderBlock();
        ASSERT_EQ(h.AudioBus(4), h.AudioBus(5)) << "block " << b;
      }
      // Summed in 64 bits so it can be compared with a target of 2^32; the check on the phase then
      // cuts it back to 32.
      const uint64_t crossed = uint64_t{start} + 60 * 64;
      ASSERT_GT(crossed, target);
      EXPECT_EQ(*phase, static_cast<uint32_t>(crossed));
      // Two silent twins would also be equal, so the output must be shown to hold some signal.
      EXPECT_NE(h.AudioBus(4), std::vector<float>(64, 0.f));
    }
  }
}

}  // namespace
}  // namespace orvane::test
