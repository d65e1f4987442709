// Control-bus commands: writes with their stamps, reads back, ranges at both
// ends of the buses, and the reply size limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"

namespace orvane::test {
namespace {

constexpr int32_t kBuses = 16384;

class BusCommandsTest : public CommandsTest {
 protected:
  WorldConfig Config() const override {
    WorldConfig c = WorldHarness::SmallConfig();
    c.numControlBuses = kBuses;
    return c;
  }

  // Every bus holds its own number and was written before this block.
  void ResetBuses() {
    for (int32_t i = 0; i < kBuses; ++i) {
      world->mControlBuses[i] = static_cast<float>(i);
      world->mControlBusStamps[i] = -1;
    }
  }

  // "index=value" for every bus written since ResetBuses, in order; a written
  // bus carries the block count as its stamp.
  std::string Written() {
    std::string s;
    for (int32_t i = 0; i < kBuses; ++i) {
      if (world->mControlBusStamps[i] == -1 && world->mControlBuses[i] == static_cast<float>(i)) continue;
      EXPECT_EQ(world->mControlBusStamps[i], world->mBlockCount) << "bus " << i;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%s%d=%g", s.empty() ? "" : " ", i, static_cast<double>(world->mControlBuses[i]));
      s += buf;
    }
    return s;
  }
};

struct BusCase {
  std::string message;
  int32_t code;
  std::vector<std::string> replies;
  const char* written;
};

TEST_F(BusCommandsTest, WriteAndReadTable) {
  const BusCase cases[] = {
      {M("/c_set", 3, 0.5f, 16383, 2, 7, 1.5), 0, {}, "3=0.5 7=1.5 16383=2"},
      {M("/c_set", 3, 0.5f, -1, 1.f, 4, 1.f), 8, {Fail("/c_set", "index out of range")}, "3=0.5"},
      {M("/c_set", 16384, 1.f), 8, {Fail("/c_set", "index out of range")}, ""},
      {M("/c_set", 3, 0.5f, 9), 0, {}, "3=0.5"},  // a trailing index without a value
      {M("/c_set", 3.9f, "x"), 0, {}, "3=0"},     // float index truncated, string value reads 0
      // A double or 64-bit index is the bus it names, never bus 0; past 32
      // bits it is out of range.
      {M("/c_set", 5.0, 1.f, osc::int64(6), 2.f), 0, {}, "5=1 6=2"},
      {M("/c_set", osc::int64(int64_t{1} << 32), 1.f), 8, {Fail("/c_set", "index out of range")}, ""},
      {M("/c_setn", 9.0, 1, 4.f), 0, {}, "9=4"},
      {M("/c_setn", 16380, 4, 1.f, 2.f, 3.f, 4.f), 0, {}, "16380=1 16381=2 16382=3 16383=4"},
      {M("/c_setn", 16380, 5, 1.f, 2.f, 3.f, 4.f, 5.f), 8, {Fail("/c_setn", "index out of range")}, ""},
      {M("/c_setn", 10, 0), 0, {}, ""},  // an empty group at a bus that exists
      {M("/c_setn", 10, 5, 1.f, 2.f), 0, {}, "10=1 11=2"},
      {M("/c_setn", 10, 2, 1.f, 2.f, 20, 1, 3.f, -1, 1, 4.f),
       8,
       {Fail("/c_setn", "index out of range")},
       "10=1 11=2 20=3"},
      {M("/c_setn", 2147483647, 2147483647, 1.f), 8, {Fail("/c_setn", "index out of range")}, ""},
      {M("/c_fill", -2, 5, 1.f), 0, {}, "0=1 1=1 2=1"},
      {M("/c_fill", 16383, 10, 2.f), 0, {}, "16383=2"},
      {M("/c_fill", 16384, 10, 2.f, 5, 2, 9.f), 0, {}, "5=9 6=9"},
      {M("/c_fill", -2147483647 - 1, 2147483647, 2.f, 2147483647, 2147483647, 3.f), 0, {}, ""},
      {M("/c_fill", 1, 2, 3.f, 4, 5), 0, {}, "1=3 2=3"},  // a last group of 8 bytes is ignored
      {M("/c_get"), 0, {M("/c_set")}, ""},
      {M("/c_get", 0, 16383, 5), 0, {M("/c_set", 0, 0.f, 16383, 16383.f, 5, 5.f)}, ""},
      {M("/c_get", 0, 99999), 8, {Fail("/c_get", "index out of range")}, ""},
      {M("/c_getn", 16382, 2, 4, 1), 0, {M("/c_setn", 16382, 2, 16382.f, 16383.f, 4, 1, 4.f)}, ""},
      {M("/c_getn", 4, 1, 7), 8, {Fail("/c_getn", "index out of range")}, ""},  // count missing
      {M("/c_getn", 16383, 2), 8, {Fail("/c_getn", "index out of range")}, ""},
      {M("/c_getn", -1, 2), 8, {Fail("/c_getn", "index out of range")}, ""},
  };
  for (const BusCase& c : cases) {
    SCOPED_TRACE(Describe(c.message));
    ResetBuses();
    EXPECT_EQ(Send(c.message), c.code);
    ExpectReplies(c.replies);
    EXPECT_EQ(Written(), c.written);
  }
}

TEST_F(BusCommandsTest, SetThenGetRoundTripsByNumber) {
  ResetBuses();
  // Numbered 27 (c_fill) and 41 (c_getn), as a client may address them.
  EXPECT_EQ(Send(Numbered(27, 100, 3, 0.25f)), 0);
  EXPECT_EQ(Send(Numbered(41, 99, 5)), 0);
  ExpectReplies({M("/c_setn", 99, 5, 99.f, 0.25f, 0.25f, 0.25f, 103.f)});
}

TEST_F(BusCommandsTest, GetnReplyLimit) {
  ResetBuses();
  EXPECT_EQ(Send(M("/c_getn", 0, 13099)), 0);
  const std::vector<std::string> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 65516u);
  EXPECT_EQ(Send(M("/c_getn", 0, 13100)), 1);
  ExpectReplies({Fail("/c_getn", "buffer overflow")});
}

}  // namespace
}  // namespace orvane::test
