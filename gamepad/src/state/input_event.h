// One record of what the worker saw: a shaped button or axis change of an
// enabled controller, or a change of the device list (whose contents are read
// when the message is built).
#pragma once

#include <string>

namespace orvane::gamepad {

struct GamepadInputEvent {
  enum class Kind { Button, Axis, DevicesChanged };

  Kind kind = Kind::DevicesChanged;
  bool pressed = false;
  float value = 0.0f;
  std::string device;   // the controller's name
  std::string control;  // the button or axis name

  bool operator==(const GamepadInputEvent&) const = default;
};

}  // namespace orvane::gamepad
