// Rumble on SDL virtual pads: the magnitudes each pad's motors are set to,
// over time. SDL may skip or repeat a call with unchanged magnitudes, so the
// checks look at the force in effect, never at call counts; time windows are
// generous.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scenario_fixture.h"

namespace orvane::gamepad::test {
namespace {

using namespace std::chrono_literals;
using GamepadRumble = GamepadScenario;

// Both strengths are fractions of full scale, strong for the first magnitude of a Force and weak
// for the second. A duration of zero or less sets no end.
std::vector<uint8_t> Rumble(const char* device, float strong, float weak, int32_t ms) {
  return Encode("/gamepad/out/rumble", {S(device), F(strong), F(weak), I(ms)});
}
std::vector<uint8_t> RumbleStop(const char* device) { return Encode("/gamepad/out/rumble_stop", {S(device)}); }

// A count, then a name and an enabled flag for each pad. Names follow attach order, so the pad
// attached first answers to the name without a suffix.
const std::vector<OscArg> kTwoPads = {I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(1)};

TEST_F(GamepadRumble, PlaysStrongOnTheLowMotorAndEndsAfterItsDuration) {
  Pad& pad = pads().attach();
  start();
  ASSERT_TRUE(listed(kOnePad));
  command(Rumble("xbox_controller", 1.0f, 0.5f, 200));
  // Fractions scale to 65535 and drop the remainder: 0.5 gives 32767.5, so 32767 is expected.
  const auto on = pad.rumble.waitFor({65535, 32767});
  ASSERT_TRUE(on);
  const auto off = pad.rumble.waitFor({0, 0});
  ASSERT_TRUE(off);
  EXPECT_GE(*off - *on, 195ms);  // not before its time (the deadline is set just after it starts)
}

TEST_F(GamepadRumble, DurationsBelowOneLastUntilStopped) {
  Pad& pad = pads().attach();
  start();
  ASSERT_TRUE(listed(kOnePad));
  for (int32_t duration : {0, -1}) {
    command(Rumble("xbox_controller", 0.25f, 0.75f, duration));
    ASSERT_TRUE(pad.rumble.waitFor({16383, 49151})) << duration;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pad.rumble.current(), (Force{16383, 49151})) << duration;
    // Silence between the passes makes the second duration start from motors at rest, as the first
    // did.
    command(RumbleStop("xbox_controller"));
    EXPECT_TRUE(pad.rumble.waitFor({0, 0})) << duration;
  }
}

TEST_F(GamepadRumble, TheLastOfTwoRumblesHolds) {
  Pad& pad = pads().attach();
  start();
  ASSERT_TRUE(listed(kOnePad));
  command(Rumble("xbox_controller", 1.0f, 1.0f, 100));
  // Zero gives this rumble no deadline of its own, so if the motors fell silent during the sleep
  // below, the first one's 100 ms would be the cause.
  command(Rumble("xbox_controller", 0.5f, 0.0f, 0));
  ASSERT_TRUE(pad.rumble.waitFor({32767, 0}));
  // The first one's deadline is gone with it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pad.rumble.current(), (Force{32767, 0}));
}

TEST_F(GamepadRumble, StarReachesEveryPadAndAStopByNameOnlyItsOwn) {
  Pad& first = pads().attach();
  Pad& second = pads().attach();
  start();
  ASSERT_TRUE(listed(kTwoPads));
  command(Rumble("*", 1.0f, 1.0f, 0));
  ASSERT_TRUE(first.rumble.waitFor({65535, 65535}));
  ASSERT_TRUE(second.rumble.waitFor({65535, 65535}));
  command(RumbleStop("xbox_controller"));
  ASSERT_TRUE(first.rumble.waitFor({0, 0}));
  // A call that should not happen cannot be waited for, so the pause gives a stray stop time to
  // show on the second pad.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second.rumble.current(), (Force{65535, 65535}));
  // A name that no pad has must not keep the star stop after it from working.
  command(RumbleStop("nobody"));
  command(RumbleStop("*"));
  EXPECT_TRUE(second.rumble.waitFor({0, 0}));
}

TEST_F(GamepadRumble, ADisabledPadStillRumblesAndAPadWithoutMotorsIsSkipped) {
  // Attached first, the pad without motors takes "xbox_controller", and the one with motors
  // becomes "xbox_controller_2".
  Pad& motorless = pads().attach(false);
  Pad& pad = pads().attach();
  start();
  ASSERT_TRUE(listed(kTwoPads));
  command(Encode("/gamepad/enable", {S("*"), I(0)}));
  command(Rumble("*", 0.5f, 0.5f, 0));
  EXPECT_TRUE(pad.rumble.waitFor({32767, 32767}));
  // Aimed at the motorless pad at full force: if it went astray, the other pad would show 65535
  // instead of 32767.
  command(Rumble("xbox_controller", 1.0f, 1.0f, 0));
  command(Rumble("nobody", 1.0f, 1.0f, 0));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(motorless.rumble.everCalled());
  EXPECT_EQ(pad.rumble.current(), (Force{32767, 32767}));
}

TEST_F(GamepadRumble, StoppingTheServiceSilencesEveryPad) {
  Pad& first = pads().attach();
  Pad& second = pads().attach();
  start();
  ASSERT_TRUE(listed(kTwoPads));
  command(Rumble("xbox_controller", 1.0f, 0.0f, 0));
  // A minute outlasts the waits here, so the zero expected below comes from the stop and not from
  // this deadline.
  command(Rumble("xbox_controller_2", 0.0f, 1.0f, 60000));
  ASSERT_TRUE(first.rumble.waitFor({65535, 0}));
  ASSERT_TRUE(second.rumble.waitFor({0, 65535}));
  // This destroys the service but leaves handle unchanged, so no command may go through it
  // afterwards.
  stop(handle);
  // Without a callback the worker paces at 250 ms; the stop still comes.
  EXPECT_TRUE(first.rumble.waitFor({0, 0}));
  EXPECT_TRUE(second.rumble.waitFor({0, 0}));
}

TEST_F(GamepadRumble, AnUnpluggedPadIsNotCalledAgain) {
  Pad& gone = pads().attach();
  Pad& stays = pads().attach();
  start();
  ASSERT_TRUE(listed(kTwoPads));
  command(Rumble("*", 1.0f, 1.0f, 0));
  ASSERT_TRUE(gone.rumble.waitFor({65535, 65535}));
  ASSERT_TRUE(stays.rumble.waitFor({65535, 65535}));
  pads().detach(gone);
  // Waiting for the shorter list ensures the service has dropped the pad before the star stop is
  // sent.
  EXPECT_EQ(Next(), Broadcast("/gamepad/devices", {I(1), S("xbox_controller_2"), I(1)}));
  command(RumbleStop("*"));
  ASSERT_TRUE(stays.rumble.waitFor({0, 0}));
  // The record keeps the last force set before the unplugging; a stop sent to this pad would have
  // turned it to zero.
  EXPECT_EQ(gone.rumble.current(), (Force{65535, 65535}));
}

}  // namespace
}  // namespace orvane::gamepad::test
