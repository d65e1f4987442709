// The piano against a table made here at exactly the size it reads, each
// keygroup's region a distinct constant: the note and the keygroup a
// frequency, hardness and velocity choose (seen in the region's constant on
// the output), the 16.16 step, a gate already high at construction, the
// damper rules, the refused short table, and top notes that never read past
// the last sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/mda_piano/mda_piano.h"
#include "ugens/mda_piano/mda_piano_table.h"
#include "ugens/unit_render.h"
#include "ugens/unit_signal_render.h"

namespace orvane {
namespace {

using piano::kMdaPianoKeygroupTable;
using piano::MdaPianoState;
using test::SignalRender;

using ::orvane::test::kNaN;

// Group 0 gives 1000 and group 14 gives 15000, which fits int16_t. No region holds 0, so a read in
// a gap cannot pass for a region.
int16_t RegionValue(int32_t group) { return static_cast<int16_t>(1000 * (group + 1)); }

// Region g (start to end + 1, the last sample interpolation reads) holds
// RegionValue(g); the gaps between regions hold 0.
std::vector<int16_t> MakeTable(size_t samples) {
  std::vector<int16_t> table(samples, 0);
  for (int32_t g = 0; g < piano::kMdaPianoKeygroups; ++g)
    for (int32_t i = kMdaPianoKeygroupTable[g].start; i <= kMdaPianoKeygroupTable[g].end + 1; ++i)
      table[static_cast<size_t>(i)] = RegionValue(g);
  return table;
}

// The order is that of the unit's inputs. The same numbers index the list from Params and name the
// controls through P, so all three must change together.
enum Param {
  kFreq,
  kGate,
  kVelocity,
  kDecay,
  kRelease,
  kHardness,
  kVelHard,
  kMuffle,
  kVelMuffle,
  kCurve,
  kStereo,
  kTune,
  kRandom,
  kStretch,
  kSustain
};

// Hardness 0.5 and velocity 40 leave the keygroup ranges unshifted, and tune 0.5, random 0 and
// stretch 0.5 give no detune. A case then shows just the effect of what it changes.
std::vector<float> Params(float freq, float gate = 0.f) {
  return {freq, gate, 40.f, 0.8f, 0.8f, 0.5f, 0.8f, 0.8f, 0.8f, 0.8f, 0.2f, 0.5f, 0.f, 0.5f, 0.f};
}

std::string P(int i) { return std::string("p").append(std::to_string(i)); }

class MdaPiano : public ::testing::Test {
 protected:
  void SetUp() override { Use(MakeTable(kMdaPianoMinTableSamples)); }
  // Withdraws the pointer while mTable still exists, before the fixture destroys the samples.
  void TearDown() override { MdaPiano_SetSampleTable(nullptr, 0); }
  void Use(std::vector<int16_t> table) {
    // The table is handed over as a bare pointer and a count, so the fixture keeps the samples in
    // mTable.
    mTable = std::move(table);
    MdaPiano_SetSampleTable(mTable.data(), mTable.size());
  }

  // One block of both outputs.
  static std::vector<std::vector<float>> Block(SignalRender& r, Unit* unit) {
    return r.Collect(unit, {}, r.h.blockSize());
  }

  std::vector<int16_t> mTable;
};

TEST_F(MdaPiano, NoteKeygroupAndStepFollowFrequencyHardnessAndVelocity) {
  ASSERT_EQ(MdaPiano_SampleTable().count, size_t{586348});
  struct Case {
    const char* name;
    float freq, hardness, velocity;
    int32_t note, group;
  };
  // The note is the nearest semitone, kept within 0 to 127. Hardness shifts the range limits by
  // trunc(12 x hardness - 6). Velocity adds to them only above 40: for middle C at 64, trunc(24 x
  // 0.096) = 2. Higher limits let a lower group take the note, as A4 shows by moving from group 8
  // to 7.
  const std::vector<Case> cases = {
      {"A4 plays the group rooted at 67", 440.f, 0.5f, 40.f, 69, 8},
      {"hardness 1 moves the ranges up by 6", 440.f, 1.f, 40.f, 69, 7},
      {"velocity 100 adds trunc(60 x 0.096) = 5", 440.f, 0.5f, 100.f, 69, 7},
      {"middle C", 261.6256f, 0.5f, 64.f, 60, 6},
      {"hardness 0 moves the ranges down by 6", 261.6256f, 0.f, 20.f, 60, 8},
      {"NaN is note 0", kNaN, 0.5f, 40.f, 0, 0},
      {"a negative frequency is note 0", -5.f, 0.5f, 40.f, 0, 0},
      {"far above the keyboard is note 127", 1e6f, 0.5f, 40.f, 127, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRender r(64);
    std::vector<float> params = Params(c.freq);
    params[kHardness] = c.hardness;
    params[kVelocity] = c.velocity;
    Unit* unit = r.Start({"MdaPiano", params, 2}, 0);
    ASSERT_NE(unit, nullptr);
    auto* p = static_cast<MdaPianoState*>(unit);
    (void)Block(r, unit);
    // The block before ran with the gate low, so this is a rise and starts the note.
    ASSERT_EQ(r.h.Set(SignalRender::kSynth, P(kGate), 1.f), 0);
    const auto out = Block(r, unit);
    EXPECT_EQ(p->mNote, c.note);
    const auto& kg = kMdaPianoKeygroupTable[c.group];
    EXPECT_EQ(p->mEnd, kg.end);
    EXPECT_EQ(p->mLoop, kg.loop);
    // Tune 0.5, random 0, stretch 0.5: no detune.
    const auto ratio =
        static_cast<float>(std::exp(static_cast<float>(c.note - kg.root) * 0.05776226505) * 22050.0 / 48000.0);
    // The step may be at most loop - 1 samples. From a position no later than the end, one advance
    // then lands at most loop - 1 past it, and subtracting the loop once is enough to return. The
    // factor exp(n x 0.05776226505) is 2^(n / 12).
    const double step = std::fmin(std::trunc(static_cast<double>(ratio) * 65536.0), (kg.loop - 1) * 65536.0);
    EXPECT_EQ(p->mStep, static_cast<int32_t>(step));
    // The first sample of the note: the region's constant through the
    // filter's first step and the left gain (the comb is still empty).
    const auto v = static_cast<float>(static_cast<int32_t>(c.velocity));
    // For velocity 40 and curve 0.8 the power is 2.6, so the level is 0.312^2.6 x 3.1, about 0.15.
    const float envelope = std::pow(v * 0.0078f, p->mCurvePower) * (p->mCurvePower + 0.5f);
    const float x = static_cast<float>(RegionValue(c.group)) * envelope / 32768.f;
    // Exact equality works because the region is constant, so interpolation changes nothing, and
    // because the filter starts from 0, which leaves coefficient times input.
    EXPECT_EQ(out[0][0], p->mFilterCoef * x * p->mLeftGain);
  }
  // A4: 2^(2/12) x 22050 / 48000 in 16.16.
  EXPECT_NEAR(piano::MdaPiano_Step(69, 8, 0.f, 48000.0), std::pow(2.0, 2.0 / 12.0) * 22050.0 / 48000.0 * 65536.0, 2.0);
}

// The voice written again from its rules: the note-on set-up from the
// inputs, then per sample the table read, the envelope, the muffling
// filter, the placement and the comb, and the damper at the note off.
struct PianoModel {
  // A reference, so the table must outlive the model.
  const std::vector<int16_t>& table;
  double rate = 48000.0;
  // `step` is 16.16 fixed point. `position` counts whole samples and `fraction` holds the low 16
  // bits between them.
  int32_t note = 0, combIndex = 0, step = 0, fraction = 0, position = 0, end = 0, loop = 0;
  float envelope = 0.f, decay = 0.99f, filter = 0.f, previous = 0.f, coef = 0.f, left = 0.f, right = 0.f, width = 0.f;
  // The index wraps at 128, so only the first half is used.
  std::vector<float> comb = std::vector<float>(256, 0.f);

  void NoteOn(const std::vector<float>& in) {
    const int32_t v = static_cast<int32_t>(in[kVelocity]);
    // Adding 0.5 before the cut rounds to the nearest note: 300 Hz gives 62.87 and so note 62.
    note = std::max(0, static_cast<int32_t>(12.0 * std::log2(double(in[kFreq]) * 0.0022727272) + 69.0 + 0.5));
    // The cut is toward zero: hardness 0.9 gives 4.8 and shifts by 4.
    const int32_t h = static_cast<int32_t>(in[kHardness] * 12.f - 6.f);
    const float vh = in[kVelHard] * 0.12f, vm = in[kVelMuffle] * in[kVelMuffle] * 5.f;
    const float curve = in[kCurve];
    // The two branches meet at curve 0.25, where both give 1.5.
    const float power = curve < 0.25f ? 0.25f + 5.f * curve : 1.f + 2.f * curve;
    width = in[kStereo] * in[kStereo];
    const float panDepth = std::min(0.03f, in[kStereo] * 0.04f);
    const float trim = 1.5f - 0.79f * width;
    const int32_t d = note - 60;
    double detune = in[kTune] - 0.5;
    // The spread is a fixed function of the note, which is why the model can repeat it. Note 62
    // with random 0.5 gives (4 - 6.5) x 0.25 x 0.077, about -0.048 semitones.
    detune += (double((d * d) % 13) - 6.5) * in[kRandom] * in[kRandom] * 0.077;
    if (note > 60) detune += double(d * d) * (in[kStretch] - 0.5) * 0.000434;
    const int32_t o = h + (v > 40 ? static_cast<int32_t>(float(v - 40) * vh) : 0);
    // Takes the first group whose shifted upper limit reaches the note. Group 14 takes whatever is
    // left, so the search cannot run off the table.
    int32_t g = 0;
    while (g < 14 && kMdaPianoKeygroupTable[g].highest + o < note) ++g;
    const auto& kg = kMdaPianoKeygroupTable[g];
    const auto ratio = static_cast<float>(std::exp((note - kg.root + detune) * 0.05776226505) * 22050.0 / rate);
    step = static_cast<int32_t>(ratio * 65536.0);
    fraction = 0;
    position = kg.start;
    end = kg.end;
    loop = kg.loop;
    envelope = std::pow(float(v) * 0.0078f, power) * (power + 0.5f);
    float c = in[kMuffle] * in[kMuffle] * 160.f + 50.f + float(v - 64) * vm;
    // The upper limit is applied last. Velocity 127 with muffle 1 gives 210 + 63 x 3.2 = 411.6,
    // cut to 210, so the coefficient is 210 x 210 / 48000 = 0.91875. The quiet case comes out
    // negative and is raised to 48 x 0.25 + 55 = 67.
    c = std::min(std::max(c, float(note) * 0.25f + 55.f), 210.f);
    coef = static_cast<float>(double(c) * c / rate);
    // The filter restarts with each note, while the comb and its index carry on.
    filter = previous = 0.f;
    const int32_t n = std::clamp(note, 12, 108);
    const float b = trim * 0.2f;
    right = b + b * panDepth * float(n - 60);
    // The two gains always add up to 2b, so placing a note moves level between the sides. With
    // stereo 1, note 48 gets 0.091 on the right and 0.193 on the left.
    left = 2.f * b - right;
    const float d2 = 2.f * in[kDecay];
    // Both branches give 1 at decay 0.5, so the curve has no jump there.
    const float k = d2 < 1.f ? 0.25f + 1.5f * in[kDecay] : d2;
    // A factor per sample, just below 1. Notes below 44 all decay like note 44.
    decay = static_cast<float>(std::exp(-std::exp(0.033 * std::max(n, 44) - 0.6 - k) / rate));
  }
  void NoteOff(const std::vector<float>& in) {
    // Leaving early keeps the decay of the held note, so the note rings on.
    if (in[kSustain] > 0.f || note >= 94) return;
    decay = static_cast<float>(std::exp(-std::exp(note * 0.017 + 2.0 - 2.0 * in[kRelease]) / rate));
  }
  void Sample(float* l, float* r) {
    // The position advances before the read. For A4 the step is 33792: the first sample reads
    // 33792 / 65536 past the start, and the second carries to 67584, one whole sample and a
    // fraction of 2048.
    fraction += step;
    position += fraction >> 16;
    fraction &= 0xFFFF;
    if (position > end) position -= loop;
    // The neighbour at position + 1 is read even at the end of the region, which is why MakeTable
    // fills one sample beyond it.
    const int32_t a = table[size_t(position)], z = table[size_t(position) + 1];
    // The product fits 32 bits here because the test's samples stay within 15000 either way: 30000
    // x 65535 is below 2^31.
    const int32_t sample = a + (((z - a) * fraction) >> 16);
    const float x = float(sample) * envelope / 32768.f;
    // The envelope falls after its use, so the first sample has the full starting level.
    envelope *= decay;
    filter = filter + coef * (x + previous - filter);
    previous = x;
    const float rr = filter * right, ll = filter * left;
    comb[size_t(combIndex)] = rr + ll;
    combIndex = (combIndex + 1) & 127;
    // The index has moved on to the oldest slot, written 127 samples ago. Its value is added on
    // the left and subtracted on the right, so it cancels in the sum of the channels.
    const float w = width * comb[size_t(combIndex)];
    *l = ll + w;
    *r = rr - w;
  }
};

TEST_F(MdaPiano, BothChannelsFollowTheVoiceModelThroughANoteAndItsRelease) {
  // A table that moves at every sample, so that the step, the fraction
  // and the interpolation all show.
  std::vector<int16_t> table(kMdaPianoMinTableSamples);
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<int16_t>(12000.0 * std::sin(double(i) * 0.013) + 3000.0 * std::sin(double(i) * 0.11));
  // Use takes its argument by value, so the unit plays a copy and `table` stays intact for the
  // model.
  Use(table);
  struct Case {
    const char* name;
    std::vector<std::pair<Param, float>> set;
  };
  const std::vector<Case> cases = {
      {"above middle C, stretched, soft curve, short decay",
       {{kFreq, 300.f},
        {kVelocity, 100.f},
        {kStereo, 0.6f},
        {kTune, 0.7f},
        {kRandom, 0.5f},
        {kStretch, 0.9f},
        {kMuffle, 0.5f},
        {kCurve, 0.1f},
        {kDecay, 0.3f}}},
      {"low, quiet, wide, detuned down",
       {{kFreq, 130.f},
        {kVelocity, 30.f},
        {kStereo, 1.f},
        {kTune, 0.3f},
        {kRandom, 0.9f},
        {kStretch, 0.2f},
        {kMuffle, 0.1f},
        {kDecay, 0.7f}}},
      {"high and hard, the cutoff at its top",
       {{kFreq, 1046.5f}, {kVelocity, 127.f}, {kMuffle, 1.f}, {kStereo, 0.3f}, {kHardness, 0.9f}, {kRelease, 0.2f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> params = Params(440.f);
    for (const auto& [k, v] : c.set) params[k] = v;
    SignalRender r(64);
    Unit* unit = r.Start({"MdaPiano", params, 2}, 0);
    ASSERT_NE(unit, nullptr);
    PianoModel model{table};
    for (int b = 0; b < 14; ++b) {
      // The gate is high for blocks 1 to 9, which is 576 samples and well past the comb's delay,
      // then four blocks follow the release.
      if (b == 1 || b == 10) {
        params[kGate] = b == 1 ? 1.f : 0.f;
        ASSERT_EQ(r.h.Set(SignalRender::kSynth, P(kGate), params[kGate]), 0);
        if (b == 1)
          model.NoteOn(params);
        else
          model.NoteOff(params);
      }
      const auto out = Block(r, unit);
      for (size_t j = 0; j < 64; ++j) {
        float l = 0.f, rr = 0.f;
        if (b >= 1) model.Sample(&l, &rr);
        // The tolerance is relative because the model rounds differently from the unit. The small
        // constant covers samples where both sides are about 0, such as the silent first block.
        const float tolerance = 2e-4f * (std::fabs(l) + std::fabs(rr)) + 1e-7f;
        ASSERT_NEAR(out[0][j], l, tolerance) << "left at " << b * 64 + int(j);
        ASSERT_NEAR(out[1][j], rr, tolerance) << "right at " << b * 64 + int(j);
      }
    }
  }
}

TEST_F(MdaPiano, AGateHighAtConstructionStartsTheNoteOnce) {
  SignalRender r(64);
  Unit* unit = r.Start({"MdaPiano", Params(440.f, 1.f), 2}, 0);
  ASSERT_NE(unit, nullptr);
  auto* p = static_cast<MdaPianoState*>(unit);
  const auto first = Block(r, unit);
  EXPECT_EQ(p->mNote, 69) << "started by the constructor's one-sample run";
  EXPECT_FALSE(test::Silent(first[0]));
  EXPECT_FALSE(test::Silent(first[1]));
  const float envelope = p->mEnvelope;
  (void)Block(r, unit);
  // A restart would set the envelope back to its starting level, so a lower value shows that the
  // same note goes on.
  EXPECT_LT(p->mEnvelope, envelope) << "held high, the note is not restarted";
}

TEST_F(MdaPiano, DampersActBelowNote94WithoutSustain) {
  struct Case {
    const char* name;
    float freq, sustain;
    bool damped;
  };
  // 1760 Hz is two octaves above A4, 69 + 24 = 93, the last note with a damper; 31 semitones above
  // A4 is note 100.
  const std::vector<Case> cases = {
      {"note 60 is damped", 261.6256f, 0.f, true},
      {"note 93 is damped", 1760.f, 0.f, true},
      {"sustain holds note 60", 261.6256f, 1.f, false},
      {"note 100 has no damper", 440.f * std::pow(2.f, 31.f / 12.f), 0.f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRender r(64);
    std::vector<float> params = Params(c.freq, 1.f);
    params[kSustain] = c.sustain;
    params[kRelease] = 0.5f;
    Unit* unit = r.Start({"MdaPiano", params, 2}, 0);
    ASSERT_NE(unit, nullptr);
    auto* p = static_cast<MdaPianoState*>(unit);
    (void)Block(r, unit);
    const float held = p->mDecay;
    ASSERT_EQ(r.h.Set(SignalRender::kSynth, P(kGate), 0.f), 0);
    (void)Block(r, unit);
    // Written in float like this so that the result can be compared exactly. For note 60 the inner
    // exponent is 1.02 + 2 - 1 = 2.02, which gives a factor of about 0.99984 per sample.
    const auto damped =
        static_cast<float>(std::exp(-std::exp(static_cast<float>(p->mNote) * 0.017f + 2.f - 2.f * 0.5f) / 48000.0));
    EXPECT_EQ(p->mDecay, c.damped ? damped : held) << "note " << p->mNote;
  }
}

TEST_F(MdaPiano, WithoutATableOrWithOneTooShortItIsSilent) {
  Use(MakeTable(kMdaPianoMinTableSamples - 1));
  EXPECT_EQ(MdaPiano_SampleTable().samples, nullptr) << "586347 samples are refused";
  SignalRender r(64);
  (void)r.h.TakeLog();
  Unit* unit = r.Start({"MdaPiano", Params(440.f, 1.f), 2}, 0);
  ASSERT_NE(unit, nullptr);
  for (const auto& channel : Block(r, unit)) EXPECT_TRUE(test::Silent(channel));
  // The player is told why, once for the piano started.
  const std::vector<std::string> log = r.h.TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "MdaPiano: no piano sample table loaded (--piano-wavetable) - the piano is silent\n"),
            1);
  // The gate rose while there was no table: the table that comes later
  // starts no note until the gate rises again.
  Use(MakeTable(kMdaPianoMinTableSamples));
  for (const auto& channel : Block(r, unit)) EXPECT_TRUE(test::Silent(channel));
  // The low gate needs a block of its own, or the unit would not see the next high value as a
  // rise.
  ASSERT_EQ(r.h.Set(SignalRender::kSynth, P(kGate), 0.f), 0);
  (void)Block(r, unit);
  ASSERT_EQ(r.h.Set(SignalRender::kSynth, P(kGate), 1.f), 0);
  EXPECT_FALSE(test::Silent(Block(r, unit)[0]));
}

TEST_F(MdaPiano, NoFrequencyOrTuningReadsPastTheLastSample) {
  struct Case {
    const char* name;
    float freq, tune, hardness;
  };
  // The tunings drive the step to extremes or make it no number at all, and the high notes end in
  // the last keygroups, nearest the end of the table.
  const std::vector<Case> cases = {
      {"the top of the keyboard", 20000.f, 0.5f, 0.f},
      {"far above it", 1e9f, 0.5f, 1.f},
      {"an absurd tuning", 1e6f, 1e6f, 0.5f},
      {"an infinite tuning", 440.f, std::numeric_limits<float>::infinity(), 0.5f},
      {"a NaN tuning", 440.f, kNaN, 0.5f},
      {"a NaN hardness", 4000.f, 0.5f, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRender r(64);
    std::vector<float> params = Params(c.freq, 1.f);
    params[kTune] = c.tune;
    params[kHardness] = c.hardness;
    Unit* unit = r.Start({"MdaPiano", params, 2}, 0);
    ASSERT_NE(unit, nullptr);
    auto* p = static_cast<MdaPianoState*>(unit);
    // 300 blocks are 19200 samples, which gives a fast step many passes through its loop.
    for (int b = 0; b < 300; ++b) {
      (void)Block(r, unit);
      ASSERT_LE(p->mPosition, p->mEnd) << "block " << b;
      // Interpolation also reads the sample after the position, so that index has to be within
      // bounds too.
      ASSERT_LE(p->mPosition + 1, 586344);
      ASSERT_GE(p->mPosition, 0);
    }
    ASSERT_GE(p->mStep, 0);
    // At this limit a single subtraction of the loop still brings the position back to the end or
    // before it.
    ASSERT_LE(p->mStep, (p->mLoop - 1) * 65536);
  }
}

}  // namespace
}  // namespace orvane
