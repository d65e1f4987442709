/*
 * Turns raw button and axis readings into ControlChange records, returning one only when the
 * quantised state differs from what the control's slot holds. The caller owns the slot vectors,
 * which grow as higher indices appear. Press, release and value readings of a button all end in
 * quantise_button_value, so they share one slot and a repeated state is reported once.
 */
#include "gamepad/src/state/control_shaping.h"

#include <cmath>

namespace orvane::gamepad {
namespace {

float clampTo(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

template <typename Slot>
Slot& slotAt(std::vector<Slot>& slots, uint32_t index) {
  // Index 5 on an empty vector makes six slots. Growth may move the storage, so a reference from
  // an earlier call must not be used afterwards.
  if (slots.size() <= index) slots.resize(static_cast<size_t>(index) + 1);
  return slots[index];
}

}  // namespace

float quantise_unit(float v) { return std::roundf(clampTo(v, 0.0f, 1.0f) * kValueSteps) / kValueSteps; }

float quantise_axis(float v) {
  const float c = clampTo(v, -1.0f, 1.0f);
  const float m = std::fabs(c);
  if (m < kAxisDeadZone) return 0.0f;
  const float sign = c < 0.0f ? -1.0f : 1.0f;
  // Rescaling makes the output start from 0 at the dead zone's edge instead of jumping; fmin keeps
  // rounding from pushing it past 1.
  const float travel = std::fmin(1.0f, (m - kAxisDeadZone) / kAxisTravel);
  return std::roundf(sign * travel * kValueSteps) / kValueSteps;
}

std::optional<ControlChange> quantise_button_value(std::vector<ButtonSlot>& slots, uint32_t index, bool pressed,
                                                   float value) {
  // Checked before slotAt, so a huge index cannot grow the vector and a NaN, which never equals
  // itself, cannot be stored and reported endlessly.
  if (index >= kMaxButtonSlots || !std::isfinite(value)) return std::nullopt;
  ButtonSlot& slot = slotAt(slots, index);
  const float q = quantise_unit(value);
  if (slot.pressed == pressed && slot.value == q) return std::nullopt;
  slot.pressed = pressed;
  slot.value = q;
  return ControlChange{ControlKind::Button, pressed, q, index};
}

std::optional<ControlChange> button_pressed(std::vector<ButtonSlot>& slots, uint32_t index) {
  const float prev = index < slots.size() ? slots[index].value : 0.0f;
  // A press without a value keeps an analogue reading already stored, say 0.4, and otherwise
  // reports 1.
  return quantise_button_value(slots, index, true, prev > 0.0f ? prev : 1.0f);
}

std::optional<ControlChange> button_released(std::vector<ButtonSlot>& slots, uint32_t index) {
  const float prev = index < slots.size() ? slots[index].value : 0.0f;
  // The mirror case: a stored 1 falls to 0, while a partial 0.3 is kept.
  return quantise_button_value(slots, index, false, prev < 1.0f ? prev : 0.0f);
}

std::optional<ControlChange> button_value_changed(std::vector<ButtonSlot>& slots, uint32_t index, float value) {
  if (index >= kMaxButtonSlots || !std::isfinite(value)) return std::nullopt;
  const bool wasPressed = slotAt(slots, index).pressed;
  // The stored state picks the threshold, so a value above the release threshold but below the
  // press one changes nothing.
  const bool pressed = wasPressed ? value > kReleaseThreshold : value >= kPressThreshold;
  return quantise_button_value(slots, index, pressed, value);
}

std::optional<ControlChange> axis_value_changed(std::vector<float>& axes, uint32_t index, float value) {
  if (index >= kMaxButtonSlots || !std::isfinite(value)) return std::nullopt;
  float& slot = slotAt(axes, index);
  const float q = quantise_axis(value);
  if (slot == q) return std::nullopt;
  slot = q;
  return ControlChange{ControlKind::Axis, false, q, index};
}

}  // namespace orvane::gamepad
