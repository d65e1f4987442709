// The trigger, latch, counter and timer units: one case table of input
// sequences and the samples the units' rules give for them, each row rendered
// at block sizes 64, 48, 10 and 1 (every block size must give the same
// samples); then the forms chosen by the rates of the inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/trigger_render.h"

namespace orvane::test {
namespace {

// A duration whose pulse or delay is `samples` samples long at 48 kHz.
float Samples(int samples) { return static_cast<float>(samples) / 48000.f; }

// `values` repeated `times` times.
std::vector<float> Repeat(const std::vector<float>& values, int times) {
  std::vector<float> out;
  for (int t = 0; t < times; ++t) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// A one at `at` in `length` zeros.
std::vector<float> Impulse(size_t length, size_t at = 0, float value = 1.f) {
  std::vector<float> v(length, 0.f);
  v[at] = value;
  return v;
}

// Sweep: r = rate × sample duration (a constant rate: in double once per
// call); at a rising trigger the level restarts at the crossing's fraction of
// a sample times r; output the level, then add r.
std::vector<float> SweepModel(const std::vector<float>& trig, float rate) {
  const double r = static_cast<double>(rate) * (1.0 / kRate);
  std::vector<float> out;
  double level = 0.0;
  float prev = 0.f;
  for (float x : trig) {
    if (x > 0.f && prev <= 0.f) level = static_cast<double>(-prev / (x - prev)) * r;
    out.push_back(static_cast<float>(level));
    level += r;
    prev = x;
  }
  return out;
}

// Sweep with an audio-rate rate: each sample's own r, in single precision
// (the restart too); the level stays a double.
std::vector<float> SweepModel(const std::vector<float>& trig, const std::vector<float>& rates) {
  std::vector<float> out;
  double level = 0.0;
  float prev = 0.f;
  for (size_t k = 0; k < trig.size(); ++k) {
    const float r = rates[k] * static_cast<float>(1.0 / kRate);
    const float x = trig[k];
    if (x > 0.f && prev <= 0.f) level = (-prev / (x - prev)) * r;
    out.push_back(static_cast<float>(level));
    level += r;
    prev = x;
  }
  return out;
}

// ZeroCrossing of the sequence, the first value as the previous input.
std::vector<float> ZeroCrossingModel(const std::vector<float>& in) {
  std::vector<float> out;
  float level = 0.f, prevFrac = 0.f, prev = in[0];
  int64_t counter = 0;
  for (float x : in) {
    ++counter;
    if (counter > 4 && prev <= 0.f && x > 0.f) {
      const float frac = -prev / (x - prev);
      level = static_cast<float>(kRate / static_cast<double>(static_cast<float>(counter) + frac - prevFrac));
      counter = 0;
      prevFrac = frac;
    }
    out.push_back(level);
    prev = x;
  }
  return out;
}

std::vector<SeqCase> TriggerCases() {
  const std::vector<float> alternating = Repeat({1.f, 0.f}, 6);
  const std::vector<float> period3 = Repeat({-1.f, -1.f, 1.f}, 5);
  std::vector<float> timerTrig = Impulse(4800);  // triggers 4800 samples apart
  std::vector<float> timerExpected(4810, 0.f);
  for (size_t s = 4800; s < timerExpected.size(); ++s) timerExpected[s] = static_cast<float>(4800.0 * (1.0 / kRate));
  std::vector<float> trig48(60, 0.f), pulse48(60, 0.f);
  trig48[0] = 1.f;
  for (size_t s = 0; s < 48; ++s) pulse48[s] = 1.f;
  const std::vector<float> sweepTrig = {0.f, 1.f, 0.f, 0.f, 0.f, -1.f, 0.5f, 0.f, 0.f, 2.f};
  const std::vector<float> sweepRates = {24000.f, 48000.f, 12000.f, 0.f,    -24000.f,
                                         96000.f, 6000.f,  36000.f, 1000.f, 24000.f};

  return {
      // Trig1 and Trig
      {{"Trig1 pulse of 3, triggers during it ignored",
        "Trig1",
        {SeqOf({0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0}), ConstOf(Samples(3))}},
       {0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0}},
      {{"Trig1 duration 0: one sample", "Trig1", {SeqOf({0, 1, 0, 1, 0}), ConstOf(0.f)}}, {0, 1, 0, 1, 0}},
      {{"Trig1 negative duration: one sample", "Trig1", {SeqOf({0, 1, 0, 1, 0}), ConstOf(-1.f)}}, {0, 1, 0, 1, 0}},
      {{"Trig1 0.001 s at 48 kHz: 48 samples", "Trig1", {SeqOf(trig48), ConstOf(0.001f)}}, pulse48},
      {{"Trig holds the trigger's value", "Trig", {SeqOf({0, 0.5f, 2, 0, 0, 0.25f, 0, 0}), ConstOf(Samples(2))}},
       {0, 0.5f, 0.5f, 0, 0, 0.25f, 0.25f, 0}},
      // Flip-flops, latch, gate, Schmidt trigger
      {{"ToggleFF", "ToggleFF", {SeqOf({0, 1, 1, 0, 1, 0, 0, 1, 0.5f, -1, 2})}}, {0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0}},
      {{"SetResetFF: a reset wins over a set",
        "SetResetFF",
        {SeqOf({0, 1, 0, 0, 1, 1, 0, 1}), SeqOf({0, 0, 0, 1, 1, 0, 0, 1})}},
       {0, 1, 1, 0, 1, 1, 1, 0}},
      {{"Latch", "Latch", {SeqOf({10, 11, 12, 13, 14, 15, 16, 17}), SeqOf({0, 1, 0, 0, 1, 1, 0, 1})}},
       {0, 11, 11, 11, 14, 14, 14, 17}},
      {{"Gate", "Gate", {SeqOf({10, 11, 12, 13, 14, 15, 16, 17}), SeqOf({0, 1, 1, 0, 0, 1, 0, 0})}},
       {0, 11, 12, 12, 12, 15, 15, 15}},
      {{"Schmidt", "Schmidt", {SeqOf({0, 0.6f, 0.8f, 0.5f, 0.1f, 0.3f, 0.9f, 0.25f}), ConstOf(0.2f), ConstOf(0.7f)}},
       {0, 0, 1, 1, 0, 0, 1, 1}},
      // Counters
      {{"PulseDivider 3 from 0: 3rd and 6th", "PulseDivider", {SeqOf(alternating), ConstOf(3), ConstOf(0)}},
       {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}},
      {{"PulseDivider 3 from 2: 1st and 4th", "PulseDivider", {SeqOf(alternating), ConstOf(3), ConstOf(2)}},
       {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {{"PulseDivider 1: every trigger", "PulseDivider", {SeqOf(alternating), ConstOf(1), ConstOf(0)}}, alternating},
      {{"PulseCount with an audio reset",
        "PulseCount",
        {SeqOf({1, 0, 1, 0, 1, 0, 1, 0}), SeqOf({0, 0, 0, 0, 0, 1, 0, 0})}},
       {1, 1, 2, 2, 3, 0, 1, 1}},
      {{"PulseCount: a scalar reset never resets", "PulseCount", {SeqOf({1, 0, 1, 0, 1, 0}), ConstOf(1)}},
       {1, 1, 2, 2, 3, 3}},
      {{"PulseCount: a control reset of 1 resets once", "PulseCount", {SeqOf({1, 0, 1, 0, 1, 0}), CtlOf(1)}},
       {0, 0, 1, 1, 2, 2}},
      {{"Stepper 0..3 step 1",
        "Stepper",
        {SeqOf(Repeat({1, 0}, 5)), ConstOf(0), ConstOf(0), ConstOf(3), ConstOf(1), ConstOf(0)}},
       {1, 1, 2, 2, 3, 3, 0, 0, 1, 1}},
      {{"Stepper step -1 from 0 goes to 3",
        "Stepper",
        {SeqOf({1, 0, 1, 0}), ConstOf(0), ConstOf(0), ConstOf(3), ConstOf(-1), ConstOf(0)}},
       {3, 3, 2, 2}},
      {{"Stepper with an empty range stays at the minimum",
        "Stepper",
        {SeqOf({1, 0, 1, 0}), ConstOf(0), ConstOf(5), ConstOf(4), ConstOf(1), ConstOf(0)}},
       {5, 5, 5, 5}},
      {{"Stepper with an audio reset",
        "Stepper",
        {SeqOf({1, 0, 1, 0, 1, 0, 1, 0}), SeqOf({0, 0, 0, 1, 0, 0, 0, 0}), ConstOf(0), ConstOf(7), ConstOf(2),
         ConstOf(5)}},
       {7, 7, 1, 5, 7, 7, 1, 1}},  // from the reset value 5
      // Delays and timers
      {{"TDelay 0: the pulse one sample after", "TDelay", {SeqOf({0, 1, 0, 0, 0, 1, 0, 0}), ConstOf(0)}},
       {0, 0, 1, 0, 0, 0, 1, 0}},
      {{"TDelay 3 samples, a trigger while waiting ignored",
        "TDelay",
        {SeqOf({1, 0, 1, 0, 0, 0, 0, 0}), ConstOf(Samples(3))}},
       {0, 0, 0, 1, 0, 0, 0, 0}},
      {{"ZeroCrossing: crossings 3 apart count every other", "ZeroCrossing", {SeqOf(period3)}},
       ZeroCrossingModel(period3)},
      {{"Timer: triggers 4800 apart give 0.1", "Timer", {SeqOf(timerTrig)}}, timerExpected},
      // Ramps
      {{"Sweep resets at the crossing's fraction", "Sweep", {SeqOf(sweepTrig), ConstOf(24000)}},
       SweepModel(sweepTrig, 24000)},
      {{"Sweep with an audio-rate rate: each sample's own increment", "Sweep", {SeqOf(sweepTrig), SeqOf(sweepRates)}},
       SweepModel(sweepTrig, sweepRates)},
      {{"Sweep with a scalar trigger and an audio-rate rate: no restart", "Sweep", {ConstOf(0), SeqOf(sweepRates)}},
       SweepModel(std::vector<float>(sweepRates.size(), 0.f), sweepRates)},
      {{"Phasor 0..1 by 0.25", "Phasor", {ConstOf(0), ConstOf(0.25f), ConstOf(0), ConstOf(1), ConstOf(0)}},
       {0, 0.25f, 0.5f, 0.75f, 0, 0.25f, 0.5f, 0.75f, 0}},
      {{"Phasor with end = start holds start",
        "Phasor",
        {ConstOf(0), ConstOf(0.25f), ConstOf(2), ConstOf(2), ConstOf(0)}},
       {2, 2, 2, 2}},
      {{"Phasor reset lands a fraction past the reset position",
        "Phasor",
        {SeqOf({0, 0, 1, 0, 0}), ConstOf(0.25f), ConstOf(0), ConstOf(10), ConstOf(3)}},
       {0, 0.25f, 3.25f, 3.5f, 3.75f}},
  };
}

TEST(TriggerUnits, CaseTableAtEveryBlockSize) { ExpectCasesAtEveryBlockSize(TriggerCases()); }

// ---------------------------------------------------------------------------
// Forms chosen by the rates of the inputs (block 64)

// An audio-rate Latch with a control-rate trigger latches the first sample of
// its input at the rise and fills the block with it.
TEST(TriggerUnits, LatchWithAControlTriggerLatchesTheBlocksFirstSample) {
  BlockByBlock s;
  ASSERT_TRUE(Start(s.h, SeqRowDef({"", "Latch", {SeqOf(Counting(4096)), CtlOf(0)}}), 1000));
  EXPECT_EQ(s.Next(), std::vector<float>(64, 0.f));
  EXPECT_EQ(s.Next(1, 1.f), std::vector<float>(64, 65.f));  // sample 64 of the sequence 1, 2, 3, ...
  EXPECT_EQ(s.Next(), std::vector<float>(64, 65.f));
}

// A control-rate gate passes whole blocks while it is open and holds the
// last passed sample while it is closed.
TEST(TriggerUnits, GateWithAControlGateCopiesOrHoldsBlocks) {
  BlockByBlock s;
  ASSERT_TRUE(Start(s.h, SeqRowDef({"", "Gate", {SeqOf(Counting(4096)), CtlOf(1)}}), 1000));
  const std::vector<float> open = s.Next();
  for (int k = 0; k < 64; ++k) ASSERT_EQ(open[static_cast<size_t>(k)], static_cast<float>(k + 1));
  EXPECT_EQ(s.Next(1, 0.f), std::vector<float>(64, 64.f));
}

// An audio-rate Phasor with a control-rate trigger resets to the reset
// position exactly, at the start of the block. Its audio-rate rate is read
// before the output, which may take the rate's block.
TEST(TriggerUnits, PhasorWithAControlTriggerResetsWithoutFraction) {
  BlockByBlock s;
  ASSERT_TRUE(
      Start(s.h, SeqRowDef({"", "Phasor", {CtlOf(0), SeqOf({0.5f}), ConstOf(0), ConstOf(100), ConstOf(7)}}), 1000));
  const std::vector<float> first = s.Next();
  EXPECT_EQ(first[63], 31.5f);
  const std::vector<float> reset = s.Next(0, 1.f);
  EXPECT_EQ(reset[0], 7.f);
  EXPECT_EQ(reset[1], 7.5f);
}

// Control-rate units run once per block: Trig1's duration counts blocks.
TEST(TriggerUnits, ControlRateTrig1CountsControlPeriods) {
  BlockByBlock s;
  const float twoBlocks = 2.f * 64.f / 48000.f;
  ASSERT_TRUE(Start(s.h, SeqRowDef({"", "Trig1", {CtlOf(0), ConstOf(twoBlocks)}, Rate::Control}), 1000));
  std::vector<float> values;
  values.push_back(s.Next()[0]);
  values.push_back(s.Next(0, 1.f)[0]);
  for (int b = 0; b < 3; ++b) values.push_back(s.Next()[0]);
  EXPECT_EQ(values, (std::vector<float>{0, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace orvane::test
