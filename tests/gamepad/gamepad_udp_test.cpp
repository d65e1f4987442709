// The gamepad bridge end to end over the real UDP command transport: an
// engine booted headless (its own driver renders the blocks) with a virtual
// pad present at start-up, and an external OSC client on its own socket.
// Virtual pads live only in the process that makes them, so the engine runs
// here rather than as the server program.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <optional>
#include <vector>

#include "engine/host/orvane_engine.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test-tools/osc_client.h"
#include "test_virtual_pads.h"
#include "transport/udp_osc_transport.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using osc_codec::OscArg;
using test::message;
using test::OscClient;

EngineConfig headlessConfig() {
  EngineConfig c;
  c.udpPort = 0;  // no shared segment: the transport's port is the test's own
  c.headless = true;
  c.blockSize = 64;
  c.numBuffers = 16;
  c.maxNodes = 64;
  c.maxGraphDefs = 16;
  c.maxWireBuffers = 16;
  c.numAudioBuses = 32;
  c.numControlBuses = 64;
  c.realTimeMemoryKB = 2048;
  return c;
}

uint16_t freeUdpPort() {
  const platform::UdpSocket s = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  return s.isOpen() ? s.localAddress()->port : 0;
}

TEST(GamepadOverUdp, APressReachesASubscribedClientWhileItsRequestsAreAnswered) {
  GAMEPAD_SCENARIO_PROCESS();
  juce::ScopedJuceInitialiser_GUI juce;
  gamepad::test::VirtualPads pads;  // before the engine starts the service
  gamepad::test::Pad& pad = pads.attach();

  UdpOscTransport udp;
  OrvaneEngine engine;  // after the transport: it goes first
  const uint16_t port = freeUdpPort();
  ASSERT_NE(port, 0);
  udp.setPort(port);
  udp.setBindAddress("127.0.0.1");
  udp.setPacketHandler([&engine](const uint8_t* p, uint32_t n, uint32_t id) { engine.deliverPacket(p, n, id); });
  udp.start();
  ASSERT_TRUE(udp.listening());
  engine.setCommandTransport(&udp);
  engine.init(headlessConfig());
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::Headless);

  OscClient client(port);
  ASSERT_TRUE(client.ok());
  // The worker registers start-up pads once SDL is up on its thread.
  const std::vector<OscArg> listed{OscArg::int32(1), OscArg::string("xbox_controller"), OscArg::int32(1)};
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    client.send(message("/gamepad/devices/get"));
    const auto reply = client.waitFor("/gamepad/devices.reply", 2s);
    seen = reply && reply->args == listed;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen);

  client.send(message("/gamepad/notify/subscribe", {OscArg::int32(7)}));
  const auto ack = client.waitFor("/gamepad/notify/subscribe.reply");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->args, (std::vector<OscArg>{OscArg::int32(7)}));

  pads.button(pad, gamepad::test::Raw::A, true);
  client.send(message("/status"));
  // The press and the reply come in either order.
  const std::vector<OscArg> pressed{OscArg::string("xbox_controller"), OscArg::string("south"), OscArg::int32(1),
                                    OscArg::float32(1.0f)};
  const auto has = [](const std::vector<osc_codec::DecodedOscMessage>& got, const char* address) {
    for (const auto& m : got)
      if (m.address == address) return &m;
    return static_cast<const osc_codec::DecodedOscMessage*>(nullptr);
  };
  ASSERT_TRUE(
      client.waitUntil([&](const auto& got) { return has(got, "/gamepad/in/button") && has(got, "/status.reply"); }));
  const auto got = client.received();
  EXPECT_EQ(has(got, "/gamepad/in/button")->args, pressed);
  EXPECT_TRUE(client.sync(42));

  // The server ends before the engine it hands packets to.
  udp.stop();
  engine.shutdown();
}

}  // namespace
}  // namespace orvane
