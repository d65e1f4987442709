/*
 * Maps the platform's controls to the service's own indices and names through two constant tables.
 * A control is looked up by value to get its index, and the index then selects the name, so both
 * directions rely on the same row order. An index past its table has no name there, and
 * name_or_indexed builds one from a prefix and the number.
 */
#include "gamepad/src/state/control_names.h"

namespace orvane::gamepad {
namespace {

using platform::ControllerAxis;
using platform::ControllerButton;

// Position in the table = index.
struct ButtonName {
  ControllerButton control;
  const char* name;
};
// Row order is the contract: south is 0, left_trigger 6 and mode 16. Moving a row changes the
// index button_index returns for it, and a new row needs kButtonTableSize raised with it.
constexpr ButtonName kButtons[kButtonTableSize] = {
    {ControllerButton::A, "south"},
    {ControllerButton::B, "east"},
    {ControllerButton::X, "west"},
    {ControllerButton::Y, "north"},
    {ControllerButton::LeftShoulder, "left_shoulder"},
    {ControllerButton::RightShoulder, "right_shoulder"},
    {ControllerButton::LeftTrigger, "left_trigger"},
    {ControllerButton::RightTrigger, "right_trigger"},
    {ControllerButton::Back, "select"},
    {ControllerButton::Start, "start"},
    {ControllerButton::LeftStick, "left_thumb"},
    {ControllerButton::RightStick, "right_thumb"},
    {ControllerButton::DpadUp, "dpad_up"},
    {ControllerButton::DpadDown, "dpad_down"},
    {ControllerButton::DpadLeft, "dpad_left"},
    {ControllerButton::DpadRight, "dpad_right"},
    {ControllerButton::Guide, "mode"},
};

struct AxisName {
  ControllerAxis control;
  const char* name;
};
constexpr AxisName kAxes[kAxisTableSize] = {
    {ControllerAxis::LeftX, "left_x"},   {ControllerAxis::LeftY, "left_y"}, {ControllerAxis::RightX, "right_x"},
    {ControllerAxis::RightY, "right_y"}, {ControllerAxis::DpadX, "dpad_x"}, {ControllerAxis::DpadY, "dpad_y"},
};

// A linear search, with N taken from the array itself so that one function serves both tables.
template <typename Row, typename Control, uint32_t N>
std::optional<uint32_t> indexIn(const Row (&rows)[N], Control control) {
  for (uint32_t i = 0; i < N; ++i)
    if (rows[i].control == control) return i;
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> button_index(ControllerButton button) { return indexIn(kButtons, button); }
std::optional<uint32_t> axis_index(ControllerAxis axis) { return indexIn(kAxes, axis); }

// The bound check comes before the read, so an index of 17 gives null instead of reading past the
// array.
const char* button_table_name(uint32_t index) { return index < kButtonTableSize ? kButtons[index].name : nullptr; }
const char* axis_table_name(uint32_t index) { return index < kAxisTableSize ? kAxes[index].name : nullptr; }

std::string name_or_indexed(const char* tableName, std::string_view prefix, uint32_t index) {
  // The null test must come first, because a std::string cannot be built from a null pointer.
  if (tableName) return tableName;
  std::string name(prefix);
  name += '_';
  name += std::to_string(index);
  return name;
}

}  // namespace orvane::gamepad
