// The "/gamepad/" commands as a table: each message with the broadcast,
// reply or queued rumble it must cause, run in order against one device list
// as the service runs them on the caller's thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "gamepad/src/io/command_queue.h"
#include "gamepad/src/io/gamepad_commands.h"
#include "gamepad/src/io/rumble.h"
#include "gamepad/src/schema/command_schema.h"
#include "test_packet_log.h"

namespace orvane::gamepad {
namespace {

using namespace test;

// One message and everything it must cause. An empty `sent` or `queued` is an expectation too: the
// message must send nothing, or leave nothing for the worker.
struct Row {
  const char* why;
  std::vector<uint8_t> message;
  std::vector<Packet> sent;            // through the handle's callback
  std::vector<GamepadCommand> queued;  // for the worker
};

class GamepadCommandsTest : public ::testing::Test {
 protected:
  // Rows share one list and one queue, so a row's expected packets depend on the rows before it;
  // moving or removing one can change what later rows should see. Sent packets and queued commands
  // are taken after each row, so that each is compared with its own effects only.
  void Run(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const auto decoded = osc_codec::osc_decode_message(std::span(r.message));
      // A failed ASSERT leaves only this helper: the remaining rows are skipped, but the test body
      // goes on after Run returns.
      ASSERT_TRUE(decoded) << r.why;
      // A message that does not parse runs nothing, yet the row still goes on to check that
      // nothing was sent or queued.
      if (const auto command = parse_gamepad_command(*decoded))
        execute_gamepad_command(*command, list, queue, log.sink());
      const std::vector<Packet> sent = log.take();
      EXPECT_EQ(sent, r.sent) << r.why << "; sent:" << Describe(sent);
      EXPECT_EQ(queue.takeAll(), r.queued) << r.why;
    }
  }

  // GoogleTest builds a new fixture for each test, so every test starts with an empty list and
  // queue.
  GamepadDeviceList list;
  GamepadCommandQueue queue;
  PacketLog log;
};

TEST_F(GamepadCommandsTest, WithoutControllers) {
  Run({
      {"enable * 0 turns new controllers off: a change",
       Encode("/gamepad/enable", {S("*"), I(0)}),
       {Broadcast("/gamepad/devices", {I(0)})},
       {}},
      {"the same again changes nothing", Encode("/gamepad/enable", {S("*"), I(0)}), {}, {}},
      {"the list is asked for", Encode("/gamepad/devices/get"), {Reply("/gamepad/devices.reply", {I(0)})}, {}},
      {"refresh broadcasts even unchanged", Encode("/gamepad/refresh"), {Broadcast("/gamepad/devices", {I(0)})}, {}},
      {"rumble is the worker's, clamped",
       Encode("/gamepad/out/rumble", {S("*"), F(2.0f), F(-1.0f), I(500)}),
       {},
       {RumbleCommand{"*", 1.0f, 0.0f, 500}}},
      {"rumble with three arguments", Encode("/gamepad/out/rumble", {S("*"), F(1.0f), F(1.0f)}), {}, {}},
      {"rumble with a blob as device",
       Encode("/gamepad/out/rumble", {OscArg::blob(std::vector<uint8_t>{'*'}), F(1.0f), F(1.0f), I(5)}),
       {},
       {}},
      {"rumble from integers, int64 and double",
       Encode("/gamepad/out/rumble", {OscArg::symbol("a"), I(1), OscArg::float64(0.25), OscArg::int64(7)}),
       {},
       {RumbleCommand{"a", 1.0f, 0.25f, 7}}},
      {"rumble stop", Encode("/gamepad/out/rumble_stop", {S("pad")}), {}, {RumbleStopCommand{"pad"}}},
      {"rumble stop without a device", Encode("/gamepad/out/rumble_stop", {I(1)}), {}, {}},
      {"subscribe is the host's", Encode("/gamepad/notify/subscribe", {I(7)}), {}, {}},
      {"an unknown address", Encode("/gamepad/devices/gett"), {}, {}},
      {"a known address with a longer prefix", Encode("/gamepad/refresh/now"), {}, {}},
  });
  // With no controllers listed, the packets carry only the count 0, so the flag for new
  // controllers has to be read from the list itself.
  EXPECT_FALSE(list.enableNew());
}

TEST_F(GamepadCommandsTest, WithTwoControllers) {
  // Both start enabled because a fresh list enables new controllers; the first row relies on this
  // when it expects 0 for the first and 1 for the second.
  list.append("xbox_controller");
  list.append("xbox_controller_2");
  // The list as sent: the count, then a name and flag for each controller in the order they were
  // appended.
  auto listed = [](int a, int b) {
    return std::vector<OscArg>{I(2), S("xbox_controller"), I(a), S("xbox_controller_2"), I(b)};
  };
  Run({
      {"0.9 truncates to 0: disabled",
       Encode("/gamepad/enable", {S("xbox_controller"), F(0.9f)}),
       {Broadcast("/gamepad/devices", listed(0, 1))},
       {}},
      {"1.5 truncates to 1: enabled",
       Encode("/gamepad/enable", {S("xbox_controller"), F(1.5f)}),
       {Broadcast("/gamepad/devices", listed(1, 1))},
       {}},
      {"int64 2^32 has low bits 0: disabled",
       Encode("/gamepad/enable", {S("xbox_controller_2"), OscArg::int64(4294967296LL)}),
       {Broadcast("/gamepad/devices", listed(1, 0))},
       {}},
      {"NaN converts to 0: no change",
       Encode("/gamepad/enable", {S("xbox_controller_2"), OscArg::float64(std::nan(""))}),
       {},
       {}},
      {"huge doubles saturate: enabled",
       Encode("/gamepad/enable", {S("xbox_controller_2"), OscArg::float64(-1e300)}),
       {Broadcast("/gamepad/devices", listed(1, 1))},
       {}},
      {"a name not listed", Encode("/gamepad/enable", {S("xbox"), I(0)}), {}, {}},
      {"a flag that is a string", Encode("/gamepad/enable", {S("xbox_controller"), S("0")}), {}, {}},
      {"only one argument", Encode("/gamepad/enable", {S("xbox_controller")}), {}, {}},
      {"list with extra arguments still replies",
       Encode("/gamepad/devices/list", {I(1), S("x")}),
       {Reply("/gamepad/devices.reply", listed(1, 1))},
       {}},
      {"refresh broadcasts the unchanged list",
       Encode("/gamepad/refresh"),
       {Broadcast("/gamepad/devices", listed(1, 1))},
       {}},
      {"* 0 turns every flag off",
       Encode("/gamepad/enable", {S("*"), I(0)}),
       {Broadcast("/gamepad/devices", listed(0, 0))},
       {}},
  });
  // The last row's "*" also set the default for new controllers, so one appended afterwards starts
  // disabled.
  list.append("late");
  EXPECT_EQ(copy_device_list(list).back(), (GamepadDeviceEntry{"late", false}));
}

// This case stands outside the tables because NaN never equals itself, so comparing whole commands
// there would fail.
TEST(GamepadCommandArgs, ANanStrengthStaysNanAndDrivesTheMotorAtZero) {
  // A NaN strength stays NaN in the command and drives the motor at 0.
  const auto c = parse_gamepad_command(
      *osc_codec::osc_decode_message(Encode("/gamepad/out/rumble", {S("*"), F(std::nanf("")), F(0.5f), I(0)})));
  // Both conditions must hold before the lines below dereference the optional and call std::get,
  // which throws on another alternative.
  ASSERT_TRUE(c && std::holds_alternative<RumbleCommand>(*c));
  EXPECT_TRUE(std::isnan(std::get<RumbleCommand>(*c).strong));
  EXPECT_EQ(rumble_magnitude(std::get<RumbleCommand>(*c).strong), 0);
  // Half of 65535 is 32767.5, and the fraction is dropped.
  EXPECT_EQ(rumble_magnitude(0.5f), 32767);
  EXPECT_EQ(rumble_magnitude(1.0f), 65535);
  EXPECT_EQ(rumble_magnitude(-0.1f), 0);
}

TEST(GamepadCommandQueue, RefusesOnceTheReceiverIsGone) {
  GamepadCommandQueue queue;
  EXPECT_TRUE(queue.send(RumbleStopCommand{"*"}));
  queue.closeReceiver();
  EXPECT_FALSE(queue.send(RumbleStopCommand{"*"}));
  // The command accepted before the close was never taken, and it is gone as well: closing
  // discards what was still waiting.
  EXPECT_TRUE(queue.takeAll().empty());
}

}  // namespace
}  // namespace orvane::gamepad
