// Input shaping as the worker applies it, with the expected values computed
// here from the formulas in 32-bit floats: clamp, round to 1/127 with halves
// away from zero, the axis dead zone, the button press hysteresis.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "fixtures/test_values.h"
#include "gamepad/src/device/gamepad_devices.h"
#include "gamepad/src/state/control_names.h"
#include "gamepad/src/state/control_shaping.h"

namespace orvane::gamepad {
namespace {

using ::orvane::test::kInf;
using ::orvane::test::kNaN;

float steps(float n) { return n / 127.0f; }

std::optional<ControlChange> Button(bool pressed, float value, uint32_t index = 6) {
  return ControlChange{ControlKind::Button, pressed, value, index};
}

TEST(GamepadShaping, AxisValuesAreClampedDeadZonedAndRoundedToSteps) {
  // The travel past the dead zone, rescaled, in float as the worker does it.
  auto formula = [](float v) {
    const float m = std::fabs(v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v));
    if (m < 0.08f) return 0.0f;
    const float t = std::fmin(1.0f, (m - 0.08f) / 0.92f);
    return std::roundf((v < 0.0f ? -1.0f : 1.0f) * t * 127.0f) / 127.0f;
  };
  struct Row {
    float in;
    float expected;
  } rows[] = {
      {0.05f, 0.0f},        {0.08f, 0.0f},
      {-0.0799f, 0.0f},     {0.54f, steps(64)},
      {-0.54f, steps(-64)},  // exactly half a step: away from zero
      {1.5f, 1.0f},         {-1.5f, -1.0f},
      {0.1f, steps(3)},     {32768.0f / 32767.0f, 1.0f},  // an SDL Y axis at raw -32768, negated
  };
  for (const Row& r : rows) {
    EXPECT_EQ(quantise_axis(r.in), r.expected) << r.in;
    EXPECT_EQ(quantise_axis(r.in), formula(r.in)) << r.in;
  }
}

TEST(GamepadShaping, ButtonValuesRoundHalvesUp) {
  struct Row {
    float in;
    float expected;
  } rows[] = {{0.5f, steps(64)}, {0.0039f, 0.0f}, {-3.0f, 0.0f}, {7.0f, 1.0f}, {1.0f, 1.0f}};
  for (const Row& r : rows) EXPECT_EQ(quantise_unit(r.in), r.expected) << r.in;
}

// A run of events on one slot array, each with the change it must make.
struct Step {
  const char* what;
  std::optional<ControlChange> (*apply)(std::vector<ButtonSlot>&, float);
  float value;
  std::optional<ControlChange> expected;
};

std::optional<ControlChange> Value(std::vector<ButtonSlot>& s, float v) { return button_value_changed(s, 6, v); }
std::optional<ControlChange> Press(std::vector<ButtonSlot>& s, float) { return button_pressed(s, 6); }
std::optional<ControlChange> Release(std::vector<ButtonSlot>& s, float) { return button_released(s, 6); }

void RunSteps(const std::vector<Step>& run) {
  std::vector<ButtonSlot> slots;
  for (const Step& s : run) EXPECT_EQ(s.apply(slots, s.value), s.expected) << s.what;
}

TEST(GamepadShaping, AnalogTriggerPressesAtSixTenthsAndReleasesAtThreeTenths) {
  RunSteps({
      {"0.2: below the press threshold", Value, 0.2f, Button(false, std::roundf(0.2f * 127.0f) / 127.0f)},
      {"0.6: pressed", Value, 0.6f, Button(true, std::roundf(0.6f * 127.0f) / 127.0f)},
      {"0.4: still pressed", Value, 0.4f, Button(true, std::roundf(0.4f * 127.0f) / 127.0f)},
      {"0.3: released", Value, 0.3f, Button(false, std::roundf(0.3f * 127.0f) / 127.0f)},
      {"0.3 again: no change", Value, 0.3f, std::nullopt},
  });
}

TEST(GamepadShaping, DigitalPressAndReleaseKeepAnAnalogValue) {
  RunSteps({
      {"press from rest: 1.0", Press, 0, Button(true, 1.0f)},
      {"the library's value 1.0 alongside: nothing", Value, 1.0f, std::nullopt},
      {"release from 1.0: 0.0", Release, 0, Button(false, 0.0f)},
      {"analog 0.4: not pressed", Value, 0.4f, Button(false, steps(51))},
      {"press keeps 0.4", Press, 0, Button(true, steps(51))},
      {"release keeps 0.4", Release, 0, Button(false, steps(51))},
  });
}

TEST(GamepadShaping, NonFiniteValuesAndFarIndicesChangeNothing) {
  std::vector<ButtonSlot> buttons;
  ASSERT_TRUE(button_value_changed(buttons, 6, 0.7f));
  for (float v : {kNaN, kInf, -kInf}) {
    EXPECT_FALSE(button_value_changed(buttons, 6, v)) << v;
    EXPECT_FALSE(quantise_button_value(buttons, 6, false, v)) << v;
  }
  EXPECT_TRUE(buttons[6].pressed);
  EXPECT_EQ(buttons[6].value, steps(89));

  EXPECT_FALSE(quantise_button_value(buttons, 64, true, 1.0f));
  EXPECT_FALSE(button_pressed(buttons, 64));
  EXPECT_EQ(buttons.size(), 7u);  // slots grow only to indices they take
  EXPECT_EQ(quantise_button_value(buttons, 63, true, 1.0f), (ControlChange{ControlKind::Button, true, 1.0f, 63}));

  std::vector<float> axes;
  ASSERT_TRUE(axis_value_changed(axes, 1, -0.54f));
  for (float v : {kNaN, kInf, -kInf}) EXPECT_FALSE(axis_value_changed(axes, 1, v)) << v;
  EXPECT_EQ(axes[1], steps(-64));
}

TEST(GamepadShaping, AnAxisResting0IsNeverAChange) {
  std::vector<float> axes;
  EXPECT_FALSE(axis_value_changed(axes, 0, 0.0f));   // a new slot already holds 0
  EXPECT_FALSE(axis_value_changed(axes, 0, 0.05f));  // inside the dead zone
  EXPECT_EQ(axis_value_changed(axes, 0, 0.54f), (ControlChange{ControlKind::Axis, false, steps(64), 0}));
  EXPECT_EQ(axis_value_changed(axes, 0, 0.03f), (ControlChange{ControlKind::Axis, false, 0.0f, 0}));
  EXPECT_FALSE(axis_value_changed(axes, 0, -0.02f));
}

TEST(GamepadShaping, ControlNamesComeFromTheTablesOrTheIndex) {
  struct Row {
    ControlChange change;
    const char* name;
  } rows[] = {
      {{ControlKind::Button, true, 1.0f, 0}, "south"},        {{ControlKind::Button, true, 1.0f, 1}, "east"},
      {{ControlKind::Button, true, 1.0f, 6}, "left_trigger"}, {{ControlKind::Button, true, 1.0f, 8}, "select"},
      {{ControlKind::Button, true, 1.0f, 16}, "mode"},        {{ControlKind::Button, true, 1.0f, 17}, "button_17"},
      {{ControlKind::Axis, false, 0.5f, 1}, "left_y"},        {{ControlKind::Axis, false, 0.5f, 5}, "dpad_y"},
      {{ControlKind::Axis, false, 0.5f, 6}, "axis_6"},
  };
  for (const Row& r : rows) {
    const GamepadInputEvent e = make_input_event("pad", r.change);
    EXPECT_EQ(e.control, r.name);
    EXPECT_EQ(e.device, "pad");
    EXPECT_EQ(e.value, r.change.value);
    EXPECT_EQ(e.kind,
              r.change.kind == ControlKind::Button ? GamepadInputEvent::Kind::Button : GamepadInputEvent::Kind::Axis);
  }
  // Keyed by the library's control, not by its position: SDL numbers BACK 4
  // and GUIDE 5, which are "select" (8) and "mode" (16) here.
  EXPECT_EQ(button_index(platform::ControllerButton::Back), 8u);
  EXPECT_EQ(button_index(platform::ControllerButton::Guide), 16u);
  EXPECT_EQ(button_index(platform::ControllerButton::LeftStick), 10u);
  EXPECT_EQ(axis_index(platform::ControllerAxis::RightY), 3u);
}

}  // namespace
}  // namespace orvane::gamepad
