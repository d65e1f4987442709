// The service's process-wide runtime: which service's handler the worker's
// broadcasts reach, what a stop leaves, and what survives a stop and a new
// start.
#include <gtest/gtest.h>

#include "scenario_fixture.h"

namespace orvane::gamepad::test {
namespace {

using GamepadRuntimeScenario = GamepadScenario;

Packet South(const char* device, int pressed) {
  return Broadcast("/gamepad/in/button", {S(device), S("south"), I(pressed), F(pressed ? 1.0f : 0.0f)});
}

TEST_F(GamepadRuntimeScenario, BroadcastsGoToTheLatestStartAndAForeignStopOnlySilencesRumble) {
  Pad& pad = pads().attach();
  PacketLog first, second;
  GamepadService* h1 = start(first);
  GamepadService* h2 = start(second);
  ASSERT_TRUE(listed(h2, second, {I(1), S("xbox_controller"), I(1)}));

  pads().button(pad, Raw::A, true);
  EXPECT_EQ(second.next(), South("xbox_controller", 1));

  command(h2, Encode("/gamepad/out/rumble", {S("*"), F(1.0f), F(1.0f), I(0)}));
  ASSERT_TRUE(pad.rumble.waitFor({65535, 65535}));
  // The first service's stop leaves the slot to the second but still stops
  // every rumble.
  stop(h1);
  EXPECT_TRUE(pad.rumble.waitFor({0, 0}));
  pads().button(pad, Raw::A, false);
  EXPECT_EQ(second.next(), South("xbox_controller", 0));
  EXPECT_TRUE(first.packets().empty());
}

TEST_F(GamepadRuntimeScenario, AStopAndANewStartKeepNamesFlagsAndControllers) {
  pads().attach();
  Pad& marker = pads().attach();
  PacketLog before;
  GamepadService* h1 = start(before);
  ASSERT_TRUE(listed(h1, before, {I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(1)}));
  command(h1, Encode("/gamepad/enable", {S("*"), I(0)}));
  command(h1, Encode("/gamepad/enable", {S("xbox_controller_2"), I(1)}));
  stop(h1);

  start();
  command(Encode("/gamepad/devices/get"));
  EXPECT_EQ(Next(), Reply("/gamepad/devices.reply", {I(2), S("xbox_controller"), I(0), S("xbox_controller_2"), I(1)}));
  // Nothing was registered anew: the first broadcast is the marker's press.
  pads().button(marker, Raw::A, true);
  EXPECT_EQ(Next(), South("xbox_controller_2", 1));
  // New controllers still take the flag set before the stop.
  pads().attach();
  EXPECT_EQ(Next(), Broadcast("/gamepad/devices", {I(3), S("xbox_controller"), I(0), S("xbox_controller_2"), I(1),
                                                   S("xbox_controller_3"), I(0)}));
}

TEST_F(GamepadRuntimeScenario, APadPluggedWhileNobodyListensIsListedButNotAnnounced) {
  Pad& marker = pads().attach();
  PacketLog asking, replaced;
  GamepadService* h = start(asking);
  GamepadService* other = start(replaced);
  ASSERT_TRUE(listed(h, asking, {I(1), S("xbox_controller"), I(1)}));
  stop(other);  // the slot held the other service's handler: empty now

  pads().attach();
  // h still runs commands, on this thread and to its own handler.
  EXPECT_TRUE(listed(h, asking, {I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(1)}));
  EXPECT_TRUE(replaced.packets().empty());

  start();
  pads().button(marker, Raw::A, true);
  EXPECT_EQ(Next(), South("xbox_controller", 1));  // no late "/gamepad/devices"
}

TEST(GamepadRuntimeAlone, ASubscriberWithoutControllersGetsAnEmptyList) {
  GAMEPAD_SCENARIO_PROCESS();
  PacketLog log;
  auto service = std::make_unique<GamepadService>(log.handler());
  service->onSubscribe();
  EXPECT_EQ(log.next(), Reply("/gamepad/devices.reply", {I(0)}));
  // Empty and undecodable packets do nothing.
  service->handleOsc({});
  const uint8_t bundle[] = "#bundle\0\0\0\0\0\0\0\0\0";
  service->handleOsc(std::span(bundle, sizeof bundle - 1));
  const std::vector<uint8_t> refresh = Encode("/gamepad/refresh");
  service->handleOsc(std::span(refresh).first(refresh.size() - 1));  // truncated
  EXPECT_TRUE(log.packets().empty());
  service.reset();
}

}  // namespace
}  // namespace orvane::gamepad::test
