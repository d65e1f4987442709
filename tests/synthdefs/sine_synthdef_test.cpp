// synthdefs/sine.hxsyndef, the tone clients load with "d_load": read through
// the real command from the committed file, then played and steered by its
// three controls; tones on one bus mix.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include "test-tools/render_harness.h"

namespace orvane::test {
namespace {

std::string Message(const char* address, const char* text) {
  char buffer[1024];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage(address) << text << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

float Peak(const std::vector<float>& x) {
  float peak = 0.f;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

// Upward zero crossings: one per period of a sine.
int Cycles(const std::vector<float>& x) {
  int n = 0;
  for (size_t i = 1; i < x.size(); ++i) n += x[i - 1] <= 0.f && x[i] > 0.f;
  return n;
}

TEST(SineSynthDefTest, LoadsFromItsFileAndPlaysFreqAmpAndOut) {
  RenderHarness h(64, 48000.0);
  ASSERT_EQ(h.Perform(Message("/d_load", ORVANE_SINE_SYNTHDEF)), 0);
  const std::vector<CapturedReply> replies = h.harness().TakeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes, Message("/done", "/d_load"));

  // 9600 samples: 0.2 s.
  constexpr int32_t kBlocks = 150;

  ASSERT_EQ(h.NewSynth("sine", 1000, {{"freq", 750.f}, {"amp", 0.25f}}), 0);
  std::vector<std::vector<float>> buses = h.RenderBuses({0, 1}, kBlocks);
  EXPECT_GT(Peak(buses[0]), 0.245f);
  EXPECT_LE(Peak(buses[0]), 0.2501f);
  EXPECT_NEAR(Cycles(buses[0]), 150, 1);
  EXPECT_EQ(Peak(buses[1]), 0.f);
  ASSERT_EQ(h.Free(1000), 0);

  // The defaults: 440 Hz at 0.1 on bus 0.
  ASSERT_EQ(h.NewSynth("sine", 1001), 0);
  buses = h.RenderBuses({0, 1}, kBlocks);
  EXPECT_GT(Peak(buses[0]), 0.098f);
  EXPECT_LE(Peak(buses[0]), 0.1001f);
  EXPECT_NEAR(Cycles(buses[0]), 88, 1);
  EXPECT_EQ(Peak(buses[1]), 0.f);

  // "out" moves the tone to another bus.
  ASSERT_EQ(h.Set(1001, "out", 1.f), 0);
  buses = h.RenderBuses({0, 1}, kBlocks);
  EXPECT_EQ(Peak(buses[0]), 0.f);
  EXPECT_GT(Peak(buses[1]), 0.098f);
  EXPECT_NEAR(Cycles(buses[1]), 88, 1);

  // Two tones on one bus add: in phase at the same level they double.
  ASSERT_EQ(h.Free(1001), 0);
  ASSERT_EQ(h.NewSynth("sine", 1002, {{"freq", 750.f}, {"amp", 0.25f}}), 0);
  ASSERT_EQ(h.NewSynth("sine", 1003, {{"freq", 750.f}, {"amp", 0.25f}}), 0);
  buses = h.RenderBuses({0}, kBlocks);
  EXPECT_GT(Peak(buses[0]), 0.49f);
  EXPECT_LE(Peak(buses[0]), 0.5001f);

  EXPECT_EQ(h.TakeLog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::test
