// Input from SDL virtual pads through the gamepad service's worker: shaped
// button, trigger and stick events, the enabled flag, names of pads that
// come and go, and a mapping line from SDL_GAMECONTROLLERCONFIG. Raw values
// stay clear of the 0.6, 0.3 and 0.08 thresholds, so SDL's own scaling
// cannot tip a case.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "scenario_fixture.h"

namespace orvane::gamepad::test {
namespace {

constexpr int kA = Raw::A;
constexpr int kLeftX = Raw::LeftX;
constexpr int kLeftY = Raw::LeftY;
constexpr int kLeftTrigger = Raw::LeftTrigger;

Packet ButtonEvent(const char* device, const char* button, int pressed, float value) {
  return Broadcast("/gamepad/in/button", {S(device), S(button), I(pressed), F(value)});
}
Packet AxisEvent(const char* device, const char* axis, float value) {
  return Broadcast("/gamepad/in/axis", {S(device), S(axis), F(value)});
}

// A stick value past the dead zone as the service reports it, from the
// formula in float.
float StickValue(float v) {
  const float sign = v < 0.0f ? -1.0f : 1.0f;
  return std::roundf(sign * std::fmin(1.0f, (std::fabs(v) - 0.08f) / 0.92f) * 127.0f) / 127.0f;
}

using GamepadInput = GamepadScenario;

TEST_F(GamepadInput, SouthIsPressedAtOneAndReleasedAtZero) {
  Pad& pad = pads().attach();
  start();
  ASSERT_TRUE(listed(kOnePad));
  pads().button(pad, kA, true);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller", "south", 1, 1.0f));
  pads().button(pad, kA, false);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller", "south", 0, 0.0f));
}

TEST_F(GamepadInput, TriggersAreButtonsAndDownOnAStickIsNegative) {
  Pad& pad = pads().attach();
  start();
  ASSERT_TRUE(listed(kOnePad));
  pads().axis(pad, kLeftTrigger, 32767);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller", "left_trigger", 1, 1.0f));
  pads().axis(pad, kLeftTrigger, -32768);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller", "left_trigger", 0, 0.0f));

  pads().axis(pad, kLeftY, 20000);  // SDL's Y grows downwards
  const float down = StickValue(-(20000.0f / 32767.0f));
  ASSERT_LT(down, 0.0f);
  EXPECT_EQ(Next(), AxisEvent("xbox_controller", "left_y", down));
  pads().axis(pad, kLeftY, -32768);  // full up: negated in float, clamped to 1
  EXPECT_EQ(Next(), AxisEvent("xbox_controller", "left_y", 1.0f));
  pads().axis(pad, kLeftX, 20000);
  EXPECT_EQ(Next(), AxisEvent("xbox_controller", "left_x", StickValue(20000.0f / 32767.0f)));
}

TEST_F(GamepadInput, AStickAtRestSendsNothingNotEvenZero) {
  Pad& pad = pads().attach();
  start();
  ASSERT_TRUE(listed(kOnePad));
  // All inside the dead zone (2,621 of 32,767).
  pads().axis(pad, kLeftX, 1000);
  pads().axis(pad, kLeftY, -1500);
  pads().axis(pad, Raw::RightX, 2000);
  pads().axis(pad, kLeftX, 0);
  // Events leave in order: what the moves caused would come first.
  pads().button(pad, kA, true);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller", "south", 1, 1.0f));
}

TEST_F(GamepadInput, ADisabledPadSendsNothingAndAfterEnablingOnlyNewMovement) {
  Pad& quiet = pads().attach();
  Pad& marker = pads().attach();
  start();
  ASSERT_TRUE(listed({I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(1)}));

  command(Encode("/gamepad/enable", {S("xbox_controller"), I(0)}));
  EXPECT_EQ(Next(), Broadcast("/gamepad/devices", {I(2), S("xbox_controller"), I(0), S("xbox_controller_2"), I(1)}));
  pads().axis(quiet, kLeftX, 20000);
  pads().button(quiet, kA, true);
  pads().button(quiet, kA, false);
  pads().axis(quiet, kLeftX, 0);
  // The marker's press and release come in the same pump as the quiet pad's
  // moves or a later one.
  pads().button(marker, kA, true);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller_2", "south", 1, 1.0f));
  pads().button(marker, kA, false);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller_2", "south", 0, 0.0f));

  command(Encode("/gamepad/enable", {S("xbox_controller"), I(1)}));
  EXPECT_EQ(Next(), Broadcast("/gamepad/devices", {I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(1)}));
  pads().button(marker, kA, true);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller_2", "south", 1, 1.0f));  // no stale 0 from the quiet pad
  pads().axis(quiet, kLeftX, 20000);
  EXPECT_EQ(Next(), AxisEvent("xbox_controller", "left_x", StickValue(20000.0f / 32767.0f)));
}

TEST_F(GamepadInput, AFreedNameIsTakenAgainAndListedInOrder) {
  Pad& first = pads().attach();
  pads().attach();
  start();
  ASSERT_TRUE(listed({I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(1)}));
  pads().detach(first);
  EXPECT_EQ(Next(), Broadcast("/gamepad/devices", {I(1), S("xbox_controller_2"), I(1)}));
  pads().attach();
  EXPECT_EQ(Next(), Broadcast("/gamepad/devices", {I(2), S("xbox_controller_2"), I(1), S("xbox_controller"), I(1)}));
}

TEST_F(GamepadInput, AMappingLineFromTheEnvironmentDecidesTheButtons) {
  // SDL's GUID of a virtual pad of this name, checked below. SDL matches a
  // mapping line by the GUID without the name checksum (bytes 2 and 3).
  const std::string guid = "ff00a53e58626f7820436f6e74007601";
  std::string line = guid.substr(0, 4) + "0000" + guid.substr(8);
  // a and b swapped.
  line +=
      ",Xbox Controller,a:b1,b:b0,x:b2,y:b3,leftshoulder:b4,rightshoulder:b5,back:b6,start:b7,"
      "guide:b8,leftstick:b9,rightstick:b10,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,"
      "leftx:a0,lefty:a1,lefttrigger:a2,rightx:a3,righty:a4,righttrigger:a5,";
  ASSERT_EQ(setenv("SDL_GAMECONTROLLERCONFIG", line.c_str(), 1), 0);
  Pad& pad = pads().attach();
  ASSERT_EQ(VirtualPads::guid(pad), guid);
  start();
  ASSERT_TRUE(listed(kOnePad));
  pads().button(pad, Raw::A, true);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller", "east", 1, 1.0f));
  pads().button(pad, Raw::B, true);
  EXPECT_EQ(Next(), ButtonEvent("xbox_controller", "south", 1, 1.0f));
}

// No VirtualPads here: the service alone brings SDL up. Even with the
// environment asking SDL for its signal handlers, SIGINT and SIGTERM stay at
// their defaults, so the process still stops on them.
TEST(GamepadSignals, SdlLeavesSigintAndSigtermAlone) {
  GAMEPAD_SCENARIO_PROCESS();
  ASSERT_EQ(setenv("SDL_NO_SIGNAL_HANDLERS", "0", 1), 0);
  PacketLog log;
  auto service = std::make_unique<GamepadService>(log.handler());
  ASSERT_TRUE(Eventually([] { return SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0; }));
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << sig;
  }
  service.reset();
}

}  // namespace
}  // namespace orvane::gamepad::test
