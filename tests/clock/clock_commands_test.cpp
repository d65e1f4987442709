// The "/clock/" message table through SuperClock::handleClockCommand.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include "clock/super_clock.h"
#include "fake_time.h"
#include "fixtures/oscpack_overread_message.h"
#include "fixtures/test_values.h"

namespace orvane {
namespace {

using Arg = std::variant<int32_t, int64_t, float, double, std::string>;

using ::orvane::test::kNaN;

std::vector<char> encode(const std::string& address, const std::vector<Arg>& args) {
  std::vector<char> buffer(1024);
  osc::OutboundPacketStream stream(buffer.data(), buffer.size());
  stream << osc::BeginMessage(address.c_str());
  for (const Arg& arg : args) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int32_t>) stream << static_cast<osc::int32>(v);
          if constexpr (std::is_same_v<T, int64_t>) stream << static_cast<osc::int64>(v);
          if constexpr (std::is_same_v<T, float>) stream << v;
          if constexpr (std::is_same_v<T, double>) stream << v;
          if constexpr (std::is_same_v<T, std::string>) stream << v.c_str();
        },
        arg);
  }
  stream << osc::EndMessage;
  buffer.resize(stream.Size());
  return buffer;
}

// "address i:1 h:2 f:3 d:4 s:x" for one reply.
std::string describe(const char* data, uint32_t size) {
  osc::ReceivedMessage message{osc::ReceivedPacket(data, static_cast<osc::osc_bundle_element_size_t>(size))};
  std::string text = message.AddressPattern();
  char value[96];
  for (auto it = message.ArgumentsBegin(); it != message.ArgumentsEnd(); ++it) {
    switch (it->TypeTag()) {
      case 'i': std::snprintf(value, sizeof value, " i:%d", static_cast<int>(it->AsInt32())); break;
      case 'h': std::snprintf(value, sizeof value, " h:%" PRId64, static_cast<int64_t>(it->AsInt64())); break;
      case 'f': std::snprintf(value, sizeof value, " f:%g", static_cast<double>(it->AsFloat())); break;
      case 'd': std::snprintf(value, sizeof value, " d:%.9g", it->AsDouble()); break;
      case 's': std::snprintf(value, sizeof value, " s:%s", it->AsString()); break;
      default: std::snprintf(value, sizeof value, " %c:?", it->TypeTag()); break;
    }
    text += value;
  }
  return text;
}

class ClockCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mTime.system100ns = 17000000000000000;  // NTP 3908988800 s
    mTime.micros = 10000000;
    mClock = test::makeClock(mTime);
    mClock->stopSessionWorker();
  }

  struct Outcome {
    bool handled = false;
    std::vector<std::string> replies;
  };

  Outcome send(const std::vector<char>& packet) {
    Outcome outcome;
    outcome.handled = mClock->handleClockCommand(
        packet.data(), static_cast<uint32_t>(packet.size()),
        [&](const char* data, uint32_t size) { outcome.replies.push_back(describe(data, size)); });
    return outcome;
  }

  static constexpr int64_t kWall = 3908988800000000;  // NTP microseconds now
  test::FakeTime mTime;
  std::unique_ptr<SuperClock> mClock;
};

struct Row {
  std::string address;
  std::vector<Arg> args;
  bool handled;
  std::vector<std::string> replies;
};

TEST_F(ClockCommandsTest, MessageTable) {
  const std::string port = "midi:Port A";
  const int64_t w = kWall;
  const auto h = [](int64_t v) { return "h:" + std::to_string(v); };
  // Rows run in order against one clock; later rows see earlier effects.
  const std::vector<Row> rows = {
      // Link tempo, with and without the source, with a request tag.
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:120"}},
      {"/clock/link/tempo/get", {}, true, {"/clock/link/tempo.reply d:120"}},
      {"/clock/tempo/get", {int32_t{7}}, true, {"/clock/tempo.reply d:120 i:7"}},
      {"/clock/tempo/set", {133.0f}, true, {}},
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:133"}},
      // What is not a number changes nothing and is answered as a refused
      // value is (see RefusedValuesTable); numbers of every kind are taken
      // (see NumbersOfEveryKindAreTaken).
      {"/clock/tempo/set", {std::string("140")}, true, {"/clock/unsupported s:/clock/tempo/set"}},
      {"/clock/tempo/set", {}, true, {"/clock/unsupported s:/clock/tempo/set"}},
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:133"}},
      // Fixed reply addresses, whatever the source.
      {"/clock/link/enabled/get", {}, true, {"/clock/enabled.reply i:0"}},
      {"/clock/start_stop_sync/get", {}, true, {"/clock/start_stop_sync.reply i:0"}},
      {"/clock/start_stop_sync/set", {int32_t{1}}, true, {}},
      {"/clock/midi/start_stop_sync/get", {int32_t{3}}, true, {"/clock/start_stop_sync.reply i:1 i:3"}},
      {"/clock/time/now/get", {}, true, {"/clock/time/now.reply " + h(w)}},
      {"/clock/peers/count/get", {}, true, {"/clock/peers/count.reply i:0"}},
      {"/clock/capabilities/get", {}, true, {"/clock/capabilities.reply s:link i:1 s:link_audio i:0 s:midi i:1"}},
      // A MIDI port without a timeline: the invalid results; queries create nothing.
      {"/clock/" + port + "/tempo/get", {}, true, {"/clock/" + port + "/tempo.reply d:60"}},
      {"/clock/" + port + "/transport/get", {}, true, {"/clock/" + port + "/transport.reply i:0 i:0"}},
      {"/clock/midi/tempo/get", {}, true, {"/clock/midi/tempo.reply d:60"}},
      // Setting tempo and transport creates it.
      {"/clock/" + port + "/tempo/set", {100.0f}, true, {}},
      {"/clock/" + port + "/transport/set", {int32_t{1}}, true, {}},
      {"/clock/midi/tempo/get", {}, true, {"/clock/midi/tempo.reply d:100"}},
      {"/clock/" + port + "/transport/get", {int32_t{4}}, true, {"/clock/" + port + "/transport.reply i:1 i:1 i:4"}},
      {"/clock/" + port + "/transport/time/get", {}, true, {"/clock/" + port + "/transport/time.reply " + h(w)}},
      // Conversions on that timeline (100 BPM, beat 0 now).
      {"/clock/" + port + "/rpc/beat_at_time",
       {w + 1200000, 4.0f, int32_t{9}},
       true,
       {"/clock/" + port + "/rpc/beat_at_time.reply d:2 i:9"}},
      {"/clock/" + port + "/rpc/phase_at_time",
       {w + 1200000, 1.5f},
       true,
       {"/clock/" + port + "/rpc/phase_at_time.reply d:0.5"}},
      {"/clock/" + port + "/rpc/beat_phase_at_time",
       {w - 300000, 4.0f},
       true,
       {"/clock/" + port + "/rpc/beat_phase_at_time.reply d:-0.5 d:3.5"}},
      {"/clock/" + port + "/rpc/time_at_beat",
       {3.0f, 4.0f},
       true,
       {"/clock/" + port + "/rpc/time_at_beat.reply " + h(w + 1800000)}},
      {"/clock/" + port + "/rpc/time_at_beat",
       {int64_t{3000000}, 4.0f},
       true,
       {"/clock/" + port + "/rpc/time_at_beat.reply " + h(w + 1800000)}},
      {"/clock/" + port + "/rpc/beat_phase_now",
       {4.0f},
       true,
       {"/clock/" + port + "/rpc/beat_phase_now.reply " + h(w) + " d:0 d:0"}},
      // A time must be 'h': an int32 is no NTP time.
      {"/clock/" + port + "/rpc/beat_at_time",
       {int32_t{5}, 4.0f},
       true,
       {"/clock/unsupported s:/clock/" + port + "/rpc/beat_at_time"}},
      {"/clock/timelines/get",
       {},
       true,
       {"/clock/timelines.reply s:link s:link f:133 i:1 i:0 i:0 s:" + port + " s:Port A f:100 i:1 i:0 i:1"}},
      // Not handled here: unknown verbs, unknown sources, the engine's own verbs.
      {"/clock/bogus/get", {}, false, {}},
      {"/clock/tape/tempo/get", {}, false, {}},
      {"/clock/midi:/tempo/get", {}, false, {}},
      {"/clock/peers/get", {}, false, {}},
      {"/clock/link/visibility/set", {int32_t{1}}, false, {}},
      {"/orvane/status", {}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const Outcome outcome = send(encode(row.address, row.args));
    EXPECT_EQ(outcome.handled, row.handled);
    EXPECT_EQ(outcome.replies, row.replies);
  }
}

// A number may come as any numeric kind, as every other command takes it:
// tempo, quantum, beat and the on/off words alike. An int32 that is the
// verb's own argument is no request tag; one after them is.
TEST_F(ClockCommandsTest, NumbersOfEveryKindAreTaken) {
  const std::string none = "/clock/midi:Nobody";
  const int64_t w = kWall;
  const std::vector<Row> rows = {
      // The session holds its tempo to 20..999 bpm.
      {"/clock/tempo/set", {int32_t{5}}, true, {}},
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:20"}},
      {"/clock/tempo/set", {int32_t{2000}}, true, {}},
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:999"}},
      {"/clock/tempo/set", {140.5}, true, {}},
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:140.5"}},
      {"/clock/tempo/set", {int64_t{96}, int32_t{4}}, true, {}},
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:96"}},
      {"/clock/midi:Port C/tempo/set", {int32_t{100}}, true, {}},
      {"/clock/midi:Port C/tempo/get", {}, true, {"/clock/midi:Port C/tempo.reply d:100"}},
      {"/clock/midi:Port C/transport/set", {1.0f}, true, {}},
      {"/clock/midi:Port C/transport/get", {}, true, {"/clock/midi:Port C/transport.reply i:1 i:1"}},
      {"/clock/start_stop_sync/set", {1.0}, true, {}},
      {"/clock/start_stop_sync/get", {}, true, {"/clock/start_stop_sync.reply i:1"}},
      {"/clock/start_stop_sync/set", {int64_t{0}}, true, {}},
      {"/clock/start_stop_sync/get", {}, true, {"/clock/start_stop_sync.reply i:0"}},
      // Conversions on a source without a timeline: beat = Link time / 1e6.
      {none + "/rpc/beat_at_time", {w, int32_t{4}}, true, {none + "/rpc/beat_at_time.reply d:10"}},
      {none + "/rpc/beat_at_time", {w, int32_t{4}, int32_t{6}}, true, {none + "/rpc/beat_at_time.reply d:10 i:6"}},
      {none + "/rpc/phase_at_time", {w, 3.0}, true, {none + "/rpc/phase_at_time.reply d:1"}},
      {none + "/rpc/beat_phase_at_time", {w, int32_t{4}}, true, {none + "/rpc/beat_phase_at_time.reply d:10 d:2"}},
      {none + "/rpc/time_at_beat",
       {int32_t{3}, int32_t{4}},
       true,
       {none + "/rpc/time_at_beat.reply h:" + std::to_string(w - 10000000 + 3000000)}},
      {none + "/rpc/beat_phase_now",
       {int32_t{4}},
       true,
       {none + "/rpc/beat_phase_now.reply h:" + std::to_string(w) + " d:10 d:2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const Outcome outcome = send(encode(row.address, row.args));
    EXPECT_EQ(outcome.handled, row.handled);
    EXPECT_EQ(outcome.replies, row.replies);
  }
}

// Every value the clock refuses is answered "/clock/unsupported" with the
// request's address (and tag) and changes nothing; the accepted value beside
// each shows where the boundary lies. Conversions run on a MIDI source
// without a timeline, whose results are exact: beat = Link time / 1e6, and
// NTP time w is Link time 10 s.
TEST_F(ClockCommandsTest, RefusedValuesTable) {
  const std::string none = "/clock/midi:Nobody";
  const std::string port = "/clock/midi:Port B";
  const int64_t w = kWall;
  const float inf = std::numeric_limits<float>::infinity();
  const float aboveQuantum = std::nextafter(1e6f, inf);  // 1000000.0625
  const float aboveBeat = std::nextafter(1e9f, inf);     // 1000000064
  const auto refused = [](const std::string& address, const std::string& tag = "") {
    return std::vector<std::string>{"/clock/unsupported s:" + address + tag};
  };
  const std::vector<Row> rows = {
      // tempo/set: a tempo that is not a number reaches neither Link nor a
      // MIDI timeline, and creates no timeline.
      {"/clock/tempo/set", {kNaN}, true, refused("/clock/tempo/set")},
      {"/clock/tempo/set", {inf, int32_t{7}}, true, refused("/clock/tempo/set", " i:7")},
      {"/clock/link/tempo/set", {-inf}, true, refused("/clock/link/tempo/set")},
      {port + "/tempo/set", {kNaN}, true, refused(port + "/tempo/set")},
      {"/clock/timelines/get", {}, true, {"/clock/timelines.reply s:link s:link f:120 i:1 i:0 i:0"}},
      // The largest finite tempo is taken, and held to the session's range.
      {"/clock/tempo/set", {std::numeric_limits<float>::max()}, true, {}},
      {"/clock/tempo/get", {}, true, {"/clock/tempo.reply d:999"}},
      // Quantum beyond 1e6 either way, or not a number.
      {none + "/rpc/beat_at_time", {w, aboveQuantum}, true, refused(none + "/rpc/beat_at_time")},
      {none + "/rpc/beat_at_time", {w, -aboveQuantum}, true, refused(none + "/rpc/beat_at_time")},
      {none + "/rpc/beat_at_time", {w, kNaN, int32_t{2}}, true, refused(none + "/rpc/beat_at_time", " i:2")},
      {none + "/rpc/beat_at_time", {w, 1e6f}, true, {none + "/rpc/beat_at_time.reply d:10"}},
      {none + "/rpc/phase_at_time", {w, aboveQuantum}, true, refused(none + "/rpc/phase_at_time")},
      {none + "/rpc/phase_at_time", {w, 1e6f}, true, {none + "/rpc/phase_at_time.reply d:10"}},
      {none + "/rpc/beat_phase_at_time", {w, inf}, true, refused(none + "/rpc/beat_phase_at_time")},
      {none + "/rpc/beat_phase_at_time", {w, 1e6f}, true, {none + "/rpc/beat_phase_at_time.reply d:10 d:10"}},
      {none + "/rpc/beat_phase_now", {aboveQuantum}, true, refused(none + "/rpc/beat_phase_now")},
      {none + "/rpc/beat_phase_now", {kNaN, int32_t{3}}, true, refused(none + "/rpc/beat_phase_now", " i:3")},
      {none + "/rpc/beat_phase_now",
       {1e6f},
       true,
       {none + "/rpc/beat_phase_now.reply h:" + std::to_string(w) + " d:10 d:10"}},
      // time_at_beat: a beat beyond 1e9 (as 'f' or as 'h' micro-beats), a
      // beat that is not a number, a quantum beyond 1e6.
      {none + "/rpc/time_at_beat", {aboveBeat, 4.0f}, true, refused(none + "/rpc/time_at_beat")},
      {none + "/rpc/time_at_beat", {int64_t{1000000000000001}, 4.0f}, true, refused(none + "/rpc/time_at_beat")},
      {none + "/rpc/time_at_beat", {kNaN, 4.0f}, true, refused(none + "/rpc/time_at_beat")},
      {none + "/rpc/time_at_beat", {3.0f, aboveQuantum}, true, refused(none + "/rpc/time_at_beat")},
      {none + "/rpc/time_at_beat",
       {1e9f, 1e6f},
       true,
       {none + "/rpc/time_at_beat.reply h:" + std::to_string(w - 10000000 + 1000000000000000)}},
      {none + "/rpc/time_at_beat",
       {int64_t{1000000000000000}, 4.0f},
       true,
       {none + "/rpc/time_at_beat.reply h:" + std::to_string(w - 10000000 + 1000000000000000)}},
      // A time outside the Link timeline's range.
      {"/clock/rpc/beat_at_time", {INT64_MAX, 4.0f}, true, refused("/clock/rpc/beat_at_time")},
      {"/clock/link/rpc/phase_at_time", {INT64_MIN, 4.0f}, true, refused("/clock/link/rpc/phase_at_time")},
      {"/clock/rpc/beat_phase_at_time", {INT64_MAX, 4.0f}, true, refused("/clock/rpc/beat_phase_at_time")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const Outcome outcome = send(encode(row.address, row.args));
    EXPECT_EQ(outcome.handled, row.handled);
    EXPECT_EQ(outcome.replies, row.replies);
  }
}

// The Link timeline holds times up to 2^52 microseconds either side of its
// origin; its beat there is Link's own, so only the kind of answer is checked.
TEST_F(ClockCommandsTest, LinkTimelineRefusesTimesBeyondItsRange) {
  const int64_t linkNow = 10000000;
  const int64_t edge = kWall - linkNow + (int64_t{1} << 52);  // Link time 2^52
  Outcome outcome = send(encode("/clock/rpc/beat_at_time", {edge, 4.0f}));
  ASSERT_EQ(outcome.replies.size(), 1u);
  EXPECT_EQ(outcome.replies[0].rfind("/clock/rpc/beat_at_time.reply d:", 0), 0u) << outcome.replies[0];
  EXPECT_EQ(outcome.replies[0].find("nan"), std::string::npos) << outcome.replies[0];

  outcome = send(encode("/clock/rpc/beat_at_time", {edge + 1, 4.0f}));
  EXPECT_EQ(outcome.replies, (std::vector<std::string>{"/clock/unsupported s:/clock/rpc/beat_at_time"}));
}

// A reply's address echoes the source the client named: it goes whole, the
// longest source before the longest reply name, so that the client can tell
// the reply for what it asked.
TEST_F(ClockCommandsTest, SourceNamesUpToSixtyThreeCharactersAndReplyAddressesWhole) {
  const std::string longest = "midi:" + std::string(58, 'x');  // 63 characters
  Outcome outcome = send(encode("/clock/" + longest + "/rpc/beat_phase_at_time", {kWall, 4.0f}));
  EXPECT_TRUE(outcome.handled);
  ASSERT_EQ(outcome.replies.size(), 1u);
  const std::string full = "/clock/" + longest + "/rpc/beat_phase_at_time.reply";
  ASSERT_EQ(full.size(), 99u);
  EXPECT_EQ(outcome.replies[0].substr(0, outcome.replies[0].find(' ')), full);

  outcome = send(encode("/clock/" + longest + "x/tempo/get", {}));
  EXPECT_FALSE(outcome.handled);
  EXPECT_TRUE(outcome.replies.empty());
}

TEST_F(ClockCommandsTest, MalformedPacketsAreSwallowedWithoutReply) {
  std::vector<char> good = encode("/clock/tempo/get", {int32_t{1}});
  struct Case {
    const char* what;
    std::vector<char> packet;
    bool handled;
  };
  std::vector<char> truncated(good.begin(), good.end() - 4);  // the int32 is missing
  std::vector<char> odd(good.begin(), good.end() - 1);        // not a multiple of 4
  std::vector<char> noTerminator(16, 'a');
  std::memcpy(noTerminator.data(), "/clock/tempo/get", 16);  // address never ends
  // A blob whose size runs far past the packet, then an argument after it:
  // the parser must not follow the size out of the packet (it did, and the
  // handler read the next argument from wild memory).
  auto hostileBlob = [](const char* address, uint32_t blobSize) {
    std::vector<char> p;
    auto put = [&p](const char* text) {
      const size_t n = std::strlen(text) + 1;
      p.insert(p.end(), text, text + n);
      while (p.size() % 4) p.push_back('\0');
    };
    put(address);
    put(",bi");
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>((blobSize >> shift) & 0xFF));
    for (int i = 0; i < 8; ++i) p.push_back('\0');
    return p;
  };
  const Case cases[] = {
      {"blob size past the packet", hostileBlob("/clock/tempo/get", 0xFFFFFFF0u), true},
      {"blob size past the packet, tagged", hostileBlob("/clock/link/beat/get", 0x7FFFFFF0u), true},
      {"negative blob size", hostileBlob("/clock/tempo/get", 0x80000000u), true},
      {"negative blob size, tagged", hostileBlob("/clock/link/beat/get", 0xC0000000u), true},
      {"argument missing", truncated, true},
      {"size not a multiple of 4", odd, true},
      {"unterminated address", noTerminator, true},
      {"shorter than 8 bytes", std::vector<char>{'/', 'c', 'l', 'o', 'c', 'k', '/'}, false},
      {"another prefix", encode("/clocks/tempo/get", {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = send(c.packet);
    EXPECT_EQ(outcome.handled, c.handled);
    EXPECT_TRUE(outcome.replies.empty());
  }
}

TEST(ClockUnsupported, RepliesWithTheAddressAndTag) {
  std::vector<std::string> replies;
  const auto reply = [&](const char* data, uint32_t size) { replies.push_back(describe(data, size)); };
  const std::vector<char> tagged = encode("/clock/peers/get", {int32_t{5}});
  send_clock_unsupported(tagged.data(), static_cast<uint32_t>(tagged.size()), reply);
  const std::vector<char> plain = encode("/clock/nothing", {std::string("x")});
  send_clock_unsupported(plain.data(), static_cast<uint32_t>(plain.size()), reply);
  const std::vector<char> broken(tagged.begin(), tagged.end() - 2);
  send_clock_unsupported(broken.data(), static_cast<uint32_t>(broken.size()), reply);
  EXPECT_EQ(replies, (std::vector<std::string>{"/clock/unsupported s:/clock/peers/get i:5",
                                               "/clock/unsupported s:/clock/nothing"}));
}

// Bytes after the last argument send oscpack's reader past the packet: such a
// message is swallowed (handled, no reply) and never answered as unsupported.
TEST(ClockCommandsHostile, BytesAfterTheArgumentsNeverReachTheReader) {
  SuperClock clock;
  std::vector<std::string> replies;
  const auto reply = [&](const char* data, uint32_t size) { replies.push_back(describe(data, size)); };
  for (const char* address : {"/clock/tempo", "/clock/pq"}) {
    const std::vector<uint8_t> bytes = test::OscpackOverreadMessage(address);
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    EXPECT_TRUE(clock.handleClockCommand(data, static_cast<uint32_t>(bytes.size()), reply)) << address;
    send_clock_unsupported(data, static_cast<uint32_t>(bytes.size()), reply);
  }
  EXPECT_TRUE(replies.empty());
}

}  // namespace
}  // namespace orvane
