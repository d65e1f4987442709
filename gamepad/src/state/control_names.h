// The names and indices under which the gamepad service reports buttons and
// axes, in the XInput-style vocabulary its clients see ("south", "left_x").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/game_controller.h"

namespace orvane::gamepad {

inline constexpr uint32_t kButtonTableSize = 17;  // indices 0..16
inline constexpr uint32_t kAxisTableSize = 6;     // indices 0..5

// The index of a control, keyed by the library's control; none for a control
// outside the tables.
std::optional<uint32_t> button_index(platform::ControllerButton button);
std::optional<uint32_t> axis_index(platform::ControllerAxis axis);

// The table's name for an index, or nothing past the table.
const char* button_table_name(uint32_t index);
const char* axis_table_name(uint32_t index);

// tableName when there is one, else prefix + "_" + the index in decimal
// ("button_17", "axis_6").
std::string name_or_indexed(const char* tableName, std::string_view prefix, uint32_t index);

}  // namespace orvane::gamepad
