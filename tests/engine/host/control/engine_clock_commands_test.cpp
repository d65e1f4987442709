// The Link Audio commands of the engine's "/clock/" handler on a booted
// engine whose World sets the bus numbers, with a clock on the in-process
// Link Audio backend, so that adding inputs and sinks can succeed and the
// handler's own bus and latency checks decide. The replies travel the real
// path: notify ring, gateway, in-process transport.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "clock/in_process_link_audio.h"
#include "engine/runtime/engine_world.h"
#include "fixtures/engine_fixture.h"

namespace orvane {
namespace {

using test::Osc;

// An OSC message with a float argument after strings (the fixture's Osc has
// no floats).
std::string OscLatency(const char* peer, const char* channel, float seconds) {
  // The stream writes into this stack buffer, so the packet is copied out by pointer and size; OSC
  // pads strings with zero bytes, and a copy that stopped at the first zero would keep little more
  // than the address.
  char buffer[256];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/clock/audio/input/latency/set") << peer << channel << seconds << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// Each test gets its own booted engine and its own clock with an in-process backend. The tests
// call the control object directly through exchange() and compare the reply texts, so inputs and
// sinks added in one test do not reach another.
class LinkAudioCommandsTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto owned = std::make_unique<InProcessLinkAudio>();
    // The raw pointer is taken before the backend moves into the options; after the move, `owned`
    // is null and the tests could no longer add peer channels.
    backend = owned.get();
    SuperClock::Options options;
    options.linkAudio = std::move(owned);
    clock = std::make_unique<SuperClock>(std::move(options));
    // The engine boots before the control object is attached to it, its egress and the clock, so
    // each command runs against an engine that is already up.
    boot();
    control.attach(&engine, &engine.egress(), clock.get());
  }

  // Handles the message as the gateway would, then a marker, and returns
  // the texts of what was answered before the marker's reply.
  std::vector<std::string> exchange(const std::string& packet) {
    // Each exchange asks with a fresh number, 1 for the first, so a marker reply from an earlier
    // exchange can't end this one.
    const std::string marker = Osc("/clock/visibility/get", {int32_t{++mMarker}});
    DrainCallCtx call;
    call.sourceId = 7;
    // Drops what earlier exchanges left in the output, so the texts gathered below belong to this
    // request.
    out.take();
    (void)control.handleLinkCommand(call, reinterpret_cast<const uint8_t*>(packet.data()),
                                    static_cast<uint32_t>(packet.size()));
    (void)control.handleLinkCommand(call, reinterpret_cast<const uint8_t*>(marker.data()),
                                    static_cast<uint32_t>(marker.size()));
    const std::string markerReply = "/clock/visibility.reply 0 " + std::to_string(mMarker);
    renderBlock();
    // Some commands answer nothing, so waiting for a count of replies would not work. The marker
    // is handled after the request, and its reply shows that the request's own replies, if any,
    // have come before it.
    const bool arrived = out.waitFor([&](const std::vector<test::Delivered>& v) {
      for (const test::Delivered& d : v)
        if (d.text() == markerReply) return true;
      return false;
    });
    // A fatal ASSERT can't be used in a function that returns a value, so a missing marker is
    // noted here and the texts gathered so far are still returned.
    EXPECT_TRUE(arrived) << markerReply;
    std::vector<std::string> texts;
    for (const std::string& t : out.texts()) {
      if (t == markerReply) break;
      texts.push_back(t);
    }
    return texts;
  }

  // Not owned: it points into the backend that the clock's options took over, so it must not be
  // used once the clock is gone.
  InProcessLinkAudio* backend = nullptr;
  std::unique_ptr<SuperClock> clock;
  // Declared after the clock, so it is destroyed before the clock it was attached to.
  EngineControl control;

 private:
  int32_t mMarker = 0;
};

using Texts = std::vector<std::string>;

// One request and the exact replies it draws.
struct Row {
  const char* what;
  std::string request;
  // Empty when the command must stay silent, as both remove requests for inputs do.
  Texts replies;
};

TEST_F(LinkAudioCommandsTest, InputsNeedAPairOfPrivateBusesAndALatencyInRange) {
  const int32_t buses = static_cast<int32_t>(engine_audio_bus_count());
  const int32_t firstPrivate = static_cast<int32_t>(engine_first_private_bus());
  // Keeps the last pair private: with a first private bus of 16, at least 19 buses are needed, and
  // the pair then starts at 17.
  ASSERT_LT(firstPrivate + 2, buses);
  // The one channel on offer; "Bass" is refused for want of a channel although its bus is a valid
  // one.
  backend->addPeerChannel("Drummer", "Drums");
  const std::string added = "/clock/audio/input/add.reply 1";
  const std::string refused = "/clock/audio/input/add.reply 0";

  // The order matters, as all rows share one clock: the latency rows need the input that "the last
  // pair" added, and the listing after them still ends in 0.050000 because the refused values
  // changed nothing. The largest int32_t would overflow if 1 were added to it for the right
  // channel, and NaN compares false with both ends of a range, so each needs a row of its own.
  const Row rows[] = {
      {"without a bus (the default -1)", Osc("/clock/audio/input/add", {"Drummer", "Drums"}), {refused}},
      {"a bus among the device's own",
       Osc("/clock/audio/input/add", {"Drummer", "Drums", firstPrivate - 1}),
       {refused}},
      {"the last bus: no room for the right channel",
       Osc("/clock/audio/input/add", {"Drummer", "Drums", buses - 1}),
       {refused}},
      {"far past the buses",
       Osc("/clock/audio/input/add", {"Drummer", "Drums", std::numeric_limits<int32_t>::max()}),
       {refused}},
      {"a channel nobody offers", Osc("/clock/audio/input/add", {"Drummer", "Bass", firstPrivate}), {refused}},
      {"the last pair", Osc("/clock/audio/input/add", {"Drummer", "Drums", buses - 2}), {added}},
      {"a latency of 50 ms", OscLatency("Drummer", "Drums", 0.05f), {"/clock/audio/input/latency/set.reply 1"}},
      {"a latency above 2 s", OscLatency("Drummer", "Drums", 2.5f), {"/clock/audio/input/latency/set.reply 0"}},
      {"a negative latency", OscLatency("Drummer", "Drums", -0.01f), {"/clock/audio/input/latency/set.reply 0"}},
      {"a latency that is not a number",
       OscLatency("Drummer", "Drums", std::numeric_limits<float>::quiet_NaN()),
       {"/clock/audio/input/latency/set.reply 0"}},
      {"a latency for no input", OscLatency("Drummer", "Bass", 0.1f), {"/clock/audio/input/latency/set.reply 0"}},
      {"the input, waiting for its first buffer, with the latency that stood",
       Osc("/clock/audio/inputs/get"),
       {"/clock/audio/inputs.reply 1 Drummer Drums " + std::to_string(buses - 2) + " 0 0 0.000000 1 0 0 0 0 0.050000"}},
      {"remove needs both names", Osc("/clock/audio/input/remove", {"Drummer"}), {}},
      {"still there",
       Osc("/clock/audio/inputs/get"),
       {"/clock/audio/inputs.reply 1 Drummer Drums " + std::to_string(buses - 2) + " 0 0 0.000000 1 0 0 0 0 0.050000"}},
      {"removed", Osc("/clock/audio/input/remove", {"Drummer", "Drums"}), {}},
      {"gone", Osc("/clock/audio/inputs/get"), {"/clock/audio/inputs.reply 0"}},
  };
  for (const Row& row : rows) EXPECT_EQ(exchange(row.request), row.replies) << row.what;
}

TEST_F(LinkAudioCommandsTest, SinksNeedBusesThatExist) {
  // A sink of two channels takes its bus and the next one, so buses - 2 is the highest start for a
  // pair; from buses - 1 the second channel would fall one past the end.
  const int32_t buses = static_cast<int32_t>(engine_audio_bus_count());
  const std::string added = "/clock/audio/sink/add.reply 1";
  const std::string refused = "/clock/audio/sink/add.reply 0";
  // These rows also build on each other. Unlike an input, a sink may start at bus 0. The listing
  // gives the count, then for each sink its name, bus, channel count and a 0 while nothing is
  // published; removing "Pair" leaves "Mono" as it was.
  const Row rows[] = {
      {"without buses", Osc("/clock/audio/sink/add", {"Pair"}), {refused}},
      {"without a channel count", Osc("/clock/audio/sink/add", {"Pair", 0}), {refused}},
      {"three channels", Osc("/clock/audio/sink/add", {"Pair", 0, 3}), {refused}},
      {"a pair from the last bus", Osc("/clock/audio/sink/add", {"Pair", buses - 1, 2}), {refused}},
      {"a negative bus", Osc("/clock/audio/sink/add", {"Pair", -1, 1}), {refused}},
      {"a pair on the last two buses", Osc("/clock/audio/sink/add", {"Pair", buses - 2, 2}), {added}},
      {"one bus", Osc("/clock/audio/sink/add", {"Mono", 0, 1}), {added}},
      {"both listed, nothing published yet",
       Osc("/clock/audio/sinks/get"),
       {"/clock/audio/sinks.reply 2 Pair " + std::to_string(buses - 2) + " 2 0 Mono 0 1 0"}},
      {"removed by name", Osc("/clock/audio/sink/remove", {"Pair"}), {}},
      {"one left", Osc("/clock/audio/sinks/get"), {"/clock/audio/sinks.reply 1 Mono 0 1 0"}},
  };
  for (const Row& row : rows) EXPECT_EQ(exchange(row.request), row.replies) << row.what;
}

TEST_F(LinkAudioCommandsTest, ChannelsListTheSessionsOffers) {
  backend->addPeerChannel("Drummer", "Drums");
  // The ids are read from the clock rather than written out here, and the size is asserted before
  // list[0] is used, since indexing an empty vector is undefined.
  const std::vector<LinkAudioChannelInfo> list = clock->linkAudioChannels();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(exchange(Osc("/clock/audio/channels/get")),
            Texts{"/clock/audio/channels.reply 1 " + list[0].channelId + " Drums " + list[0].peerId + " Drummer"});
}

}  // namespace
}  // namespace orvane
