// The peak, extreme and change units: a case table of input sequences and the
// samples the units' rules give, rendered at block sizes 64, 48, 10 and 1;
// then the forms with control-rate triggers and decays, and Peak at control
// rate over blocks of 64 and of 60 samples, whose results differ by design.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ugens/trigger_render.h"

namespace orvane::test {
namespace {

const std::vector<SeqCase>& PeakCases() {
  static const std::vector<SeqCase> cases = {
      {{"Peak resets after the trigger sample's output",
        "Peak",
        {SeqOf({1, -3, 2, -1, 0.5f, -4, 1}), SeqOf({0, 0, 0, 1, 0, 0, 0})}},
       {1, 3, 3, 3, 1, 4, 4}},
      {{"RunningMax is signed", "RunningMax", {SeqOf({-3, -5, -1}), ConstOf(0)}}, {-3, -3, -1}},
      {{"RunningMax with an audio reset", "RunningMax", {SeqOf({1, 5, 2, 3, 1, 0}), SeqOf({0, 0, 1, 0, 0, 0})}},
       {1, 5, 5, 3, 3, 3}},
      {{"RunningMin with an audio reset", "RunningMin", {SeqOf({3, 1, 2, 0, 4, -2}), SeqOf({0, 0, 0, 1, 0, 0})}},
       {3, 1, 1, 0, 0, -2}},
      {{"RunningMax ignores NaN", "RunningMax", {SeqOf({1, NAN, 2}), ConstOf(0)}}, {1, 1, 2}},
      {{"PeakFollower halves each sample", "PeakFollower", {SeqOf({1, 0, 0, 0, 0}), ConstOf(0.5f)}},
       {1, 0.5f, 0.25f, 0.125f, 0.0625f}},
      {{"PeakFollower rises at once", "PeakFollower", {SeqOf({0.5f, 0, -2, 0}), ConstOf(0.5f)}}, {0.5f, 0.25f, 2, 1}},
      {{"MostChange: b on the first tie, then the larger change",
        "MostChange",
        {SeqOf({2, 3, 3, 6, 6}), SeqOf({-2, -2, 0, 0, 0})}},
       {-2, 3, 0, 6, 6}},
      {{"LeastChange: a on the first tie, then the smaller change",
        "LeastChange",
        {SeqOf({2, 3, 3, 6, 6}), SeqOf({-2, -2, 0, 0, 0})}},
       {2, -2, 3, 0, 0}},
      {{"LastValue threshold 0 delays by one sample", "LastValue", {SeqOf({1, 2, 3, 4}), ConstOf(0)}}, {1, 1, 2, 3}},
      {{"LastValue threshold 1.5", "LastValue", {SeqOf({0, 1, 2, 2.5f, 5, 5.2f}), ConstOf(1.5f)}}, {0, 0, 0, 0, 2, 2}},
  };
  return cases;
}

TEST(PeakUnits, CaseTableAtEveryBlockSize) { ExpectCasesAtEveryBlockSize(PeakCases()); }

// An audio-rate Peak with a control-rate trigger runs through the block of
// the rise and starts the next block from the block's last sample.
TEST(PeakUnits, AudioPeakWithAControlTriggerResetsAtTheBlockEnd) {
  std::vector<float> in(192, 0.25f);
  for (int s = 0; s < 64; ++s) in[static_cast<size_t>(s)] = -static_cast<float>(s + 1);
  for (int s = 64; s < 128; ++s) in[static_cast<size_t>(s)] = 0.5f;
  in[127] = -2.f;
  BlockByBlock b(64);
  ASSERT_TRUE(Start(b.h, SeqRowDef({"", "Peak", {SeqOf(in), CtlOf(0)}}), 1000));
  const std::vector<float> first = b.Next();
  for (int s = 0; s < 64; ++s) ASSERT_EQ(first[static_cast<size_t>(s)], static_cast<float>(s + 1));
  EXPECT_EQ(b.Next(1, 1.f), std::vector<float>(64, 64.f));
  EXPECT_EQ(b.Next(), std::vector<float>(64, 2.f));
}

// Peak at control rate over an audio input, the trigger rising before the
// second block. Blocks of a multiple of 8 output max(level, block) and
// restart from the block's last sample; others restart from its first.
TEST(PeakUnits, ControlPeakAtBlocks64And60) {
  for (const auto& [block, expected] : {std::pair<int32_t, std::vector<float>>{64, {10, 10, 1}}, {60, {10, 3, 3}}}) {
    SCOPED_TRACE(std::string("block ").append(std::to_string(block)));
    std::vector<float> in(static_cast<size_t>(3 * block), 1.f);
    in[0] = 10.f;
    for (int32_t s = block; s < 2 * block; ++s) in[static_cast<size_t>(s)] = 3.f;
    in[static_cast<size_t>(block)] = 2.f;
    in[static_cast<size_t>(2 * block - 1)] = 0.5f;
    BlockByBlock b(block);
    ASSERT_TRUE(Start(b.h, SeqRowDef({"", "Peak", {SeqOf(in), CtlOf(0)}, Rate::Control}), 1000));
    std::vector<float> out;
    out.push_back(b.Next()[0]);
    out.push_back(b.Next(1, 1.f)[0]);
    out.push_back(b.Next()[0]);
    EXPECT_EQ(out, expected);
  }
}

// A decay that changes between blocks moves over the next block, one step
// per falling sample, and holds from then on.
TEST(PeakUnits, PeakFollowerRampsAChangedDecay) {
  std::vector<float> in(192, 0.f);
  in[0] = 1.f;
  BlockByBlock b(64);
  ASSERT_TRUE(Start(b.h, SeqRowDef({"", "PeakFollower", {SeqOf(in), CtlOf(0.5f)}}), 1000));
  std::vector<float> got = b.Next();
  const std::vector<float> second = b.Next(1, 0.9f);
  const std::vector<float> third = b.Next();
  got.insert(got.end(), second.begin(), second.end());
  got.insert(got.end(), third.begin(), third.end());

  // The stored decay starts as the input at construction; a block whose
  // decay input differs from it ramps from it, and stores the value reached.
  std::vector<float> model;
  float level = 1.f, stored = 0.5f;
  for (int block = 0; block < 3; ++block) {
    const float input = block == 0 ? 0.5f : 0.9f;
    const float slope = input == stored ? 0.f : (input - stored) * static_cast<float>(1.0 / 64.0);
    float d = stored;
    for (int s = 64 * block; s < 64 * block + 64; ++s) {
      const float a = std::fabs(in[static_cast<size_t>(s)]);
      if (a >= level) {
        level = a;
      } else {
        level = (level - a) * d + a;
        d += slope;
      }
      model.push_back(level);
    }
    stored = d;
  }
  EXPECT_EQ(FirstDifference(got, model), -1);
}

}  // namespace
}  // namespace orvane::test
