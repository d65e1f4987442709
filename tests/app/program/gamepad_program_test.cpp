// The gamepad bridge in the real program on a machine without a controller:
// it boots, lists no pad, takes hostile "/gamepad/" packets without harm and
// still ends with status 0 on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// An address, then a type tag string and argument bytes as they stand: for
// packets the encoder would never make.
Bytes raw(const char* address, const char* tags, const std::vector<uint8_t>& argBytes) {
  Bytes p(address, address + std::strlen(address) + 1);
  p.resize((p.size() + 3) & ~size_t{3});
  if (tags) {
    p.insert(p.end(), tags, tags + std::strlen(tags) + 1);
    p.resize((p.size() + 3) & ~size_t{3});
  }
  p.insert(p.end(), argBytes.begin(), argBytes.end());
  return p;
}

TEST(GamepadProgram, WithoutAControllerItListsNoneAndSurvivesHostilePackets) {
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());

  client.send(message("/gamepad/devices/get"));
  auto reply = client.waitFor("/gamepad/devices.reply");
  ASSERT_TRUE(reply) << server.process().stderrText();
  EXPECT_EQ(reply->args, (std::vector<OscArg>{OscArg::int32(0)}));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Bytes blob(64, 0xAB);
  const std::vector<Bytes> hostile = {
      raw("/gamepad", nullptr, {}),
      raw("/gamepad/", nullptr, {}),
      raw("/gamepad/enable", ",si", {'x', 0, 0}),  // cut inside its string
      // A blob whose size runs 2 GB past the packet, then more arguments.
      raw("/gamepad/notify/subscribe", ",bbi", {0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xF0}),
      raw("/gamepad/out/rumble", ",sfff", {'*', 0, 0, 0}),  // arguments missing
      message("/gamepad/out/rumble",
              {OscArg::string("*"), OscArg::float32(nan), OscArg::float32(inf), OscArg::float32(nan)}),
      message("/gamepad/out/rumble",
              {OscArg::string("*"), OscArg::float32(1e30f), OscArg::float32(-1e30f), OscArg::float32(inf)}),
      message("/gamepad/out/rumble", {OscArg::blob(blob), OscArg::blob(blob), OscArg::blob(blob)}),
      message("/gamepad/out/rumble_stop", {OscArg::int32(-1)}),
      message("/gamepad/enable", {OscArg::blob(blob), OscArg::float32(nan)}),
      message("/gamepad/enable", {OscArg::string(std::string(3000, 'n')), OscArg::int32(1)}),
      message("/gamepad/refresh", {OscArg::int64(std::numeric_limits<int64_t>::min())}),
      message("/gamepad/no/such/command", {OscArg::int32(1)}),
      message("/gamepad/notify/unsubscribe", {OscArg::string("x")}),
  };
  for (int round = 0; round < 3; ++round)
    for (const Bytes& packet : hostile) client.send(packet);

  // Still serving, the bridge included.
  ASSERT_TRUE(client.sync(1)) << server.process().stderrText();
  client.send(message("/gamepad/notify/subscribe", {OscArg::int32(7)}));
  reply = client.waitFor("/gamepad/devices.reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->args, (std::vector<OscArg>{OscArg::int32(0)}));
  const auto ack = client.waitFor("/gamepad/notify/subscribe.reply");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->args, (std::vector<OscArg>{OscArg::int32(7)}));

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

}  // namespace
}  // namespace orvane::test
