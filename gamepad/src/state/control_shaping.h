// Input shaping: what a raw button or axis value becomes before it leaves as
// an event, and whether it is a change at all.
//
// Every button and axis of a controller has a slot with its last reported
// state. Values are clamped and rounded to steps of 1/127 (halves away from
// zero), axes have a dead zone, and analog buttons are pressed at 0.6 and
// released only at or below 0.3. Only a state that differs from the slot is
// a change; the slot then takes it. All arithmetic is in 32-bit floats with
// float constants, so results are the same wherever they are computed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::gamepad {

inline constexpr uint32_t kMaxButtonSlots = 64;  // button indices from 64 up are ignored
inline constexpr float kValueSteps = 127.0f;
inline constexpr float kPressThreshold = 0.6f;    // an unpressed button becomes pressed at or above
inline constexpr float kReleaseThreshold = 0.3f;  // a pressed button stays pressed above
inline constexpr float kAxisDeadZone = 0.08f;
inline constexpr float kAxisTravel = 0.92f;  // 1 - the dead zone

struct ButtonSlot {
  bool pressed = false;
  float value = 0.0f;
};

enum class ControlKind : uint8_t { Button, Axis };

struct ControlChange {
  ControlKind kind = ControlKind::Button;
  bool pressed = false;  // buttons only
  float value = 0.0f;
  uint32_t index = 0;

  bool operator==(const ControlChange&) const = default;
};

// round(clamp(v, 0, 1) * 127) / 127.
float quantise_unit(float v);
// 0 inside the dead zone, else the rest of the travel rescaled to 0..1 with
// the sign kept, in steps of 1/127.
float quantise_axis(float v);

// Stores (pressed, quantised value) in slot index when either differs from
// it. None for index 64 or more, or a NaN or infinite value. The slots grow to
// the index; new slots are not pressed, 0.
std::optional<ControlChange> quantise_button_value(std::vector<ButtonSlot>& slots, uint32_t index, bool pressed,
                                                   float value);

// A digital press keeps an analog value above 0 (else 1); a release keeps a
// value below 1 (else 0).
std::optional<ControlChange> button_pressed(std::vector<ButtonSlot>& slots, uint32_t index);
std::optional<ControlChange> button_released(std::vector<ButtonSlot>& slots, uint32_t index);
// An analog value, with the press threshold's hysteresis.
std::optional<ControlChange> button_value_changed(std::vector<ButtonSlot>& slots, uint32_t index, float value);

// An axis value; none for a NaN or infinite value or an unchanged quantised
// value. The slots grow to the index.
std::optional<ControlChange> axis_value_changed(std::vector<float>& axes, uint32_t index, float value);

}  // namespace orvane::gamepad
