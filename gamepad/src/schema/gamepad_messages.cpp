/*
 * Lays out the service's outgoing messages as OSC arguments and encodes them, with one argument
 * layout shared by the device broadcast and its reply.
 */
#include "gamepad/src/schema/gamepad_messages.h"

#include "osc/src/osc/osc_encoder.h"

namespace orvane::gamepad {

using osc_codec::OscArg;

// Two entries give five arguments: 2, name, flag, name, flag. The leading count tells a reader how
// many pairs follow.
std::vector<OscArg> device_list_args(const std::vector<GamepadDeviceEntry>& entries) {
  std::vector<OscArg> args;
  args.reserve(1 + 2 * entries.size());
  args.push_back(OscArg::int32(static_cast<int32_t>(entries.size())));
  for (const GamepadDeviceEntry& e : entries) {
    args.push_back(OscArg::string(e.name));
    args.push_back(OscArg::int32(e.enabled ? 1 : 0));
  }
  return args;
}

std::vector<uint8_t> encode_device_list(std::string_view address, const std::vector<GamepadDeviceEntry>& entries) {
  const std::vector<OscArg> args = device_list_args(entries);
  return osc_codec::osc_encode_message(address, args);
}

std::vector<uint8_t> encode_input_event(const GamepadInputEvent& event) {
  switch (event.kind) {
    // The argument order is the wire format that clients read by position, so reordering it breaks
    // them.
    case GamepadInputEvent::Kind::Button: {
      const OscArg args[] = {OscArg::string(event.device), OscArg::string(event.control),
                             OscArg::int32(event.pressed ? 1 : 0), OscArg::float32(event.value)};
      return osc_codec::osc_encode_message("/gamepad/in/button", args);
    }
    case GamepadInputEvent::Kind::Axis: {
      const OscArg args[] = {OscArg::string(event.device), OscArg::string(event.control), OscArg::float32(event.value)};
      return osc_codec::osc_encode_message("/gamepad/in/axis", args);
    }
    case GamepadInputEvent::Kind::DevicesChanged: break;
  }
  // Reached for DevicesChanged, since the record alone does not hold the list; the worker's
  // deliver picks encode_device_list for that kind instead.
  return {};
}

}  // namespace orvane::gamepad
