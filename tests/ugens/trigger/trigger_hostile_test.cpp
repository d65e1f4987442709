// Hostile inputs to the trigger and pan families: definitions whose lengths
// reach past their inputs, reply rates that would make empty ticks,
// non-finite durations, rates, ranges and positions. Nothing may crash, hang
// or read outside memory (the sanitizer build runs these); malformed reply
// units stay silent and set their done flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/trigger_render.h"

namespace orvane::test {
namespace {

// What the units sent: every message but the node notifications.
std::vector<Message> Replies(RenderHarness& h) {
  std::vector<Message> out;
  for (const Message& m : Decode(h.harness().TakeReplies()))
    if (m.address.rfind("/n_", 0) != 0) out.push_back(m);
  return out;
}

// A malformed reply unit: constructed, silent, done, and sends nothing while
// its trigger rises.
TEST(TriggerHostile, LengthsPastTheInputsLeaveReplyUnitsSilent) {
  const SeqIn trig = SeqOf({0, 1});
  const std::vector<SeqRow> rows = {
      {"SendReply length past the inputs", "SendReply", {trig, ConstOf(1), ConstOf(5), ConstOf(65)}, Rate::Audio, 0},
      {"SendReply negative length", "SendReply", {trig, ConstOf(1), ConstOf(-2), ConstOf(65)}, Rate::Audio, 0},
      {"SendReply NaN length", "SendReply", {trig, ConstOf(1), ConstOf(kNaN)}, Rate::Audio, 0},
      {"Poll label past the inputs", "Poll", {trig, ConstOf(1), ConstOf(1), ConstOf(3), ConstOf(65)}, Rate::Audio, 0},
      {"Poll negative label", "Poll", {trig, ConstOf(1), ConstOf(1), ConstOf(-1)}, Rate::Audio, 0},
      {"SendPeakRMS channels past the inputs",
       "SendPeakRMS",
       {ConstOf(1000), ConstOf(1), ConstOf(1), ConstOf(4), trig},
       Rate::Audio,
       0},
      {"SendPeakRMS negative channels",
       "SendPeakRMS",
       {ConstOf(1000), ConstOf(1), ConstOf(1), ConstOf(-3), trig},
       Rate::Audio,
       0},
      {"SendPeakRMS name past the inputs",
       "SendPeakRMS",
       {ConstOf(1000), ConstOf(1), ConstOf(1), ConstOf(1), trig, ConstOf(9), ConstOf(65)},
       Rate::Audio,
       0},
      {"SendPeakRMS negative name length",
       "SendPeakRMS",
       {ConstOf(1000), ConstOf(1), ConstOf(1), ConstOf(1), trig, ConstOf(-9), ConstOf(65)},
       Rate::Control,
       0},
  };
  for (const SeqRow& row : rows) {
    SCOPED_TRACE(row.label);
    RenderHarness h(64);
    Notify(h);
    ASSERT_TRUE(Start(h, SeqRowDef(row), 1000));
    EXPECT_EQ(LastUnit(h, 1000)->mDone, 1);
    for (int b = 0; b < 40; ++b) h.RenderBlock();
    EXPECT_TRUE(Replies(h).empty());
    EXPECT_EQ(CountContaining(h.TakeLog(), "lengths do not fit the inputs"), 1);
  }
}

// Reply rates that give no whole sample per tick, or none at all: a tick is
// at least one sample (one reply per sample), a rate of 0 never replies.
TEST(TriggerHostile, SendPeakRMSTicksAreAtLeastOneSample) {
  struct RateCase {
    float rate;
    size_t replies;  // over 10 blocks of 64 at audio rate
  };
  for (const RateCase& c :
       {RateCase{1e9f, 640}, RateCase{kInf, 640}, RateCase{-1.f, 640}, RateCase{kNaN, 640}, RateCase{0.f, 0}}) {
    SCOPED_TRACE(std::to_string(c.rate));
    RenderHarness h(64);
    Notify(h);
    const SeqRow row{"",
                     "SendPeakRMS",
                     {ConstOf(c.rate), ConstOf(kNaN), ConstOf(1), ConstOf(1), SeqOf({0.5f}), ConstOf(1), ConstOf(47)},
                     Rate::Audio,
                     0};
    ASSERT_TRUE(Start(h, SeqRowDef(row), 1000));
    size_t replies = 0;
    for (int b = 0; b < 10; ++b) {
      h.RenderBlock();
      replies += Replies(h).size();
    }
    EXPECT_EQ(replies, c.replies);
  }
}

// Non-finite and huge numbers in every counting, timing and ranging input:
// the units keep running (at block 64 and 1) and every output stays defined
// where the rule defines it.
TEST(TriggerHostile, NonFiniteDurationsRatesAndRanges) {
  const SeqIn trig = SeqOf({0, 1, 0, 0, 1, kNaN, kInf, -kInf, 0});
  const std::vector<SeqRow> rows = {
      {"Trig1 infinite", "Trig1", {trig, ConstOf(kInf)}},
      {"Trig1 NaN", "Trig1", {trig, ConstOf(kNaN)}},
      {"Trig huge", "Trig", {trig, ConstOf(1e30f)}},
      {"TDelay infinite", "TDelay", {trig, ConstOf(kInf)}},
      {"TDelay NaN", "TDelay", {trig, ConstOf(kNaN)}},
      {"PulseDivider huge start, NaN divisor", "PulseDivider", {trig, ConstOf(kNaN), ConstOf(1e30f)}},
      {"Stepper extreme range",
       "Stepper",
       {trig, ConstOf(0), ConstOf(-3e9f), ConstOf(3e9f), ConstOf(2e9f), ConstOf(kNaN)}},
      {"Stepper reversed range", "Stepper", {trig, ConstOf(0), ConstOf(100), ConstOf(-100), ConstOf(7), ConstOf(3)}},
      {"Phasor NaN range", "Phasor", {trig, ConstOf(1), ConstOf(kNaN), ConstOf(kInf), ConstOf(0)}},
      {"Phasor huge rate", "Phasor", {trig, ConstOf(1e30f), ConstOf(-1), ConstOf(1), ConstOf(0)}},
      {"Sweep infinite rate", "Sweep", {trig, SeqOf({kInf, kNaN, 1})}},
      {"ZeroCrossing", "ZeroCrossing", {trig}},
      {"Timer", "Timer", {trig}},
      {"PeakFollower NaN decay", "PeakFollower", {trig, CtlOf(kNaN)}},
      {"Pan2 NaN position and level", "Pan2", {trig, CtlOf(kNaN), CtlOf(kInf)}, Rate::Audio, 2},
      {"Rotate2 NaN position", "Rotate2", {trig, trig, CtlOf(kNaN)}, Rate::Audio, 2},
      {"Pan4 infinite point", "Pan4", {trig, CtlOf(kInf), CtlOf(-kInf), CtlOf(1)}, Rate::Audio, 4},
      {"PanB2 huge azimuth", "PanB2", {trig, CtlOf(1e30f), CtlOf(1)}, Rate::Audio, 3},
      {"PanB NaN angles", "PanB", {trig, CtlOf(kNaN), CtlOf(kNaN), CtlOf(1)}, Rate::Audio, 4},
      {"DecodeB2 NaN orientation", "DecodeB2", {trig, trig, trig, ConstOf(kNaN)}, Rate::Audio, 5},
  };
  for (const SeqRow& row : rows) {
    for (int32_t block : {64, 1}) {
      SCOPED_TRACE(row.label + std::string(" at block ").append(std::to_string(block)));
      const Outputs out = RenderSeqRow(row, block, 256);
      ASSERT_EQ(out.size(), static_cast<size_t>(row.outputs));
      for (const auto& channel : out) ASSERT_EQ(channel.size(), 256u);
    }
  }
  // A NaN duration makes a one-sample pulse; an infinite one holds.
  EXPECT_EQ(RenderSeqRow({"", "Trig1", {SeqOf({0, 1, 0, 0}), ConstOf(kNaN)}}, 64, 4)[0],
            (std::vector<float>{0, 1, 0, 0}));
  EXPECT_EQ(RenderSeqRow({"", "Trig1", {SeqOf({0, 1, 0, 0}), ConstOf(kInf)}}, 64, 4)[0],
            (std::vector<float>{0, 1, 1, 1}));
}

}  // namespace
}  // namespace orvane::test
