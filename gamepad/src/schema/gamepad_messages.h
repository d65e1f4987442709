// The OSC messages the gamepad service sends (type tags in brackets):
//   "/gamepad/in/button"      device [s], button [s], pressed [i] 1 or 0, value [f]
//   "/gamepad/in/axis"        device [s], axis [s], value [f]
//   "/gamepad/devices"        count [i], then per entry name [s], enabled [i]
//   "/gamepad/devices.reply"  the same as "/gamepad/devices"
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gamepad/src/state/device_list.h"
#include "gamepad/src/state/input_event.h"
#include "osc/src/osc/osc_arg.h"

namespace orvane::gamepad {

inline constexpr std::string_view kDevicesAddress = "/gamepad/devices";
inline constexpr std::string_view kDevicesReplyAddress = "/gamepad/devices.reply";

// The count, then each entry's name and flag in list order; a lone 0 for an
// empty list.
std::vector<osc_codec::OscArg> device_list_args(const std::vector<GamepadDeviceEntry>& entries);

std::vector<uint8_t> encode_device_list(std::string_view address, const std::vector<GamepadDeviceEntry>& entries);

// "/gamepad/in/button" or "/gamepad/in/axis"; empty for a DevicesChanged
// record, whose message is built from the list.
std::vector<uint8_t> encode_input_event(const GamepadInputEvent& event);

}  // namespace orvane::gamepad
