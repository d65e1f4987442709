// The units that talk to clients, through the server's own paths: a client
// registered with "/notify" receives the "/tr" trigger messages and the node
// replies that the World sends after each block; Poll's lines go to the
// engine log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/world.h"
#include "ugens/trigger_render.h"

namespace orvane::test {
namespace {

// The characters of `text` as constant inputs, after its length.
void AddName(std::vector<SeqIn>& inputs, const std::string& text) {
  inputs.push_back(ConstOf(static_cast<float>(text.size())));
  for (char c : text) inputs.push_back(ConstOf(static_cast<float>(c)));
}

// Starts the row's synth with a notified client; renders `samples` samples.
std::vector<Message> Sent(RenderHarness& h, const SeqRow& row, int64_t samples) {
  Notify(h);
  if (!Start(h, SeqRowDef(row), kId)) {
    ADD_FAILURE() << row.label << ": not started";
    return {};
  }
  RenderOutputs(h, kId, samples);
  return Decode(h.harness().TakeReplies());
}

// A trigger 0, 1, 1, 0, 1 within one block: two messages, with the value
// input's samples at the two rises; the same at every block size.
TEST(ReplyUnits, SendTrigAndSendReplySendOnePerRise) {
  std::vector<float> trig = {0, 1, 1, 0, 1}, values = {10, 11, 12, 13, 14};
  trig.resize(4096, 0.f);  // the sequences do not repeat within the render
  values.resize(4096, 15.f);
  for (int32_t block : kFormBlockSizes) {
    SCOPED_TRACE(std::string("block ").append(std::to_string(block)));
    {
      RenderHarness h(block);
      const auto tr =
          WithAddress(Sent(h, {"", "SendTrig", {SeqOf(trig), ConstOf(5), SeqOf(values)}, Rate::Audio, 0}, 8), "/tr");
      ASSERT_EQ(tr.size(), 2u);
      for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(tr[k].ints, (std::vector<int32_t>{kId, 5}));
        EXPECT_EQ(tr[k].floats, std::vector<float>{k == 0 ? 11.f : 14.f});
      }
    }
    {
      RenderHarness h(block);
      std::vector<SeqIn> in{SeqOf(trig), ConstOf(7)};
      AddName(in, "/reply");
      in.push_back(SeqOf(values));
      in.push_back(ConstOf(-2.5f));
      const auto replies = WithAddress(Sent(h, {"", "SendReply", in, Rate::Audio, 0}, 8), "/reply");
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[0].ints, (std::vector<int32_t>{kId, 7}));
      EXPECT_EQ(replies[0].floats, (std::vector<float>{11.f, -2.5f}));
      EXPECT_EQ(replies[1].floats, (std::vector<float>{14.f, -2.5f}));
    }
  }
}

// The previous trigger starts at 0: a trigger positive from the start sends
// once.
TEST(ReplyUnits, ATriggerPositiveFromTheStartSendsOnce) {
  RenderHarness h(64);
  const auto tr =
      WithAddress(Sent(h, {"", "SendTrig", {ConstOf(1), ConstOf(1), ConstOf(0.5f)}, Rate::Control, 0}, 640), "/tr");
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].floats, std::vector<float>{0.5f});
}

// An empty command name and no values: a message of the node and reply ids
// only, under an empty address.
TEST(ReplyUnits, SendReplyWithAnEmptyNameAndNoValues) {
  RenderHarness h(64);
  Notify(h);
  ASSERT_TRUE(Start(h, SeqRowDef({"", "SendReply", {ConstOf(1), ConstOf(3), ConstOf(0)}, Rate::Control, 0}), kId));
  RenderOutputs(h, kId, 64);
  std::vector<CapturedReply> sent;
  for (const CapturedReply& r : h.harness().TakeReplies())
    if (r.bytes.rfind("/n_go", 0) != 0) sent.push_back(r);  // the synth's own start
  ASSERT_EQ(sent.size(), 1u);
  // "" padded, ",ii", node, reply id.
  EXPECT_EQ(sent[0].bytes, std::string("\0\0\0\0,ii\0\0\0\x03\xe8\0\0\0\x03", 16));
}

// Poll prints "label: value" at each rise and posts a trigger when its
// trigger id is not negative; below verbosity -1 it never prints.
TEST(ReplyUnits, PollPrintsAndPostsByIdAndVerbosity) {
  struct PollCase {
    int32_t verbosity;
    float triggerId;
    int lines;
    size_t triggers;
  };
  for (const PollCase& c :
       {PollCase{0, 4, 2, 2}, PollCase{0, -1, 2, 0}, PollCase{-1, 4, 2, 2}, PollCase{-2, 4, 0, 2}}) {
    SCOPED_TRACE(std::string("verbosity ").append(std::to_string(c.verbosity)) +
                 std::string(" id ").append(std::to_string(c.triggerId)));
    RenderHarness h(64);
    h.world()->mVerbosityLevel = c.verbosity;
    std::vector<float> trig = {0, 1, 0, 1}, value = {1, 1.5f, 2, 2.25f};
    trig.resize(4096, 0.f);
    value.resize(4096, 3.f);
    std::vector<SeqIn> in{SeqOf(trig), SeqOf(value), ConstOf(c.triggerId)};
    AddName(in, "level");
    h.TakeLog();
    const auto tr = WithAddress(Sent(h, {"", "Poll", in, Rate::Audio, 0}, 64), "/tr");
    ASSERT_EQ(tr.size(), c.triggers);
    if (c.triggers) {
      EXPECT_EQ(tr[0].ints, (std::vector<int32_t>{kId, 4}));
      EXPECT_EQ(tr[1].floats, std::vector<float>{2.25f});
    }
    const std::vector<std::string> log = h.TakeLog();
    EXPECT_EQ(CountContaining(log, "level: 1.5"), c.lines / 2);
    EXPECT_EQ(CountContaining(log, "level: 2.25"), c.lines / 2);
  }
}

// SendPeakRMS at 20 replies per second, 48 kHz, audio rate: a tick is 2400
// samples. At block 64 the first reply comes in block 37 (after 37 full
// blocks and 32 samples) and the second, whose tick ends on the last sample
// of block 74, at the start of block 75; at block 10 (the plain analysis)
// ticks end on call boundaries, so replies come at the start of calls 240
// and 480. A signal of ±0.5 for the first tick gives held peak and RMS 0.5;
// silence then lets the held peak fall by the decay factor per reply (not at
// all with lag 0) and gives RMS 0.
TEST(ReplyUnits, SendPeakRMSRepliesEveryTickWithHeldPeakAndRMS) {
  for (int32_t block : {64, 10}) {
    for (float lag : {1.f, 0.f}) {
      SCOPED_TRACE(std::string("block ").append(std::to_string(block)) +
                   std::string(" lag ").append(std::to_string(lag)));
      RenderHarness h(block);
      Notify(h);
      std::vector<float> signal(48000, 0.f);
      for (size_t s = 0; s < 2400; ++s) signal[s] = (s % 2 ? -0.5f : 0.5f);
      std::vector<SeqIn> in{ConstOf(20), ConstOf(lag), ConstOf(9), ConstOf(1), SeqOf(signal)};
      AddName(in, "/peak");
      ASSERT_TRUE(Start(h, SeqRowDef({"", "SendPeakRMS", in, Rate::Audio, 0}), kId));
      std::vector<int> replyBlocks;
      std::vector<Message> replies;
      for (int call = 0; call < 5000 / block; ++call) {
        h.RenderBlock();
        for (const Message& m : WithAddress(Decode(h.harness().TakeReplies()), "/peak")) {
          replyBlocks.push_back(call);
          replies.push_back(m);
        }
      }
      EXPECT_EQ(replyBlocks, (std::vector<int>{2400 / block, 4800 / block}));
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[0].ints, (std::vector<int32_t>{kId, 9}));
      EXPECT_EQ(replies[0].floats, (std::vector<float>{0.5f, 0.5f}));
      const float decay =
          lag == 0.f ? 0.f : static_cast<float>(std::exp(-6.907755278982137 / static_cast<double>(lag * 20.f)));
      EXPECT_EQ(replies[1].floats, (std::vector<float>{0.5f * decay, 0.f}));
    }
  }
}

// A control-rate instance counts blocks: 750 blocks per second / 20 gives
// ticks of 37 blocks; a control-rate signal counts once per block.
TEST(ReplyUnits, ControlRateSendPeakRMSCountsBlocks) {
  RenderHarness h(64);
  Notify(h);
  std::vector<SeqIn> in{ConstOf(20), ConstOf(0), ConstOf(1), ConstOf(1), CtlOf(-0.25f)};
  AddName(in, "/k");
  ASSERT_TRUE(Start(h, SeqRowDef({"", "SendPeakRMS", in, Rate::Control, 0}), kId));
  std::vector<int> blocks;
  std::vector<Message> replies;
  for (int block = 0; block < 80; ++block) {
    h.RenderBlock();
    for (const Message& m : WithAddress(Decode(h.harness().TakeReplies()), "/k")) {
      blocks.push_back(block);
      replies.push_back(m);
    }
  }
  EXPECT_EQ(blocks, (std::vector<int>{36, 73}));
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0].floats, (std::vector<float>{0.25f, std::sqrt(36.f * 0.0625f / 37.f)}));
}

}  // namespace
}  // namespace orvane::test
