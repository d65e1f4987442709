// The commands of the gamepad service, as decoded from "/gamepad/" messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace orvane::gamepad {

// device: a controller name as listed, or "*" for all of them.
struct RumbleCommand {
  std::string device;
  float strong = 0.0f;  // 0..1, or NaN (played as 0)
  float weak = 0.0f;
  int32_t durationMs = 0;  // below 1: until stopped

  bool operator==(const RumbleCommand&) const = default;
};
struct RumbleStopCommand {
  std::string device;
  bool operator==(const RumbleStopCommand&) const = default;
};
struct EnableCommand {
  std::string device;
  bool enabled = true;
  bool operator==(const EnableCommand&) const = default;
};
struct DevicesCommand {
  bool operator==(const DevicesCommand&) const = default;
};
struct RefreshCommand {
  bool operator==(const RefreshCommand&) const = default;
};
struct SubscribeCommand {
  bool operator==(const SubscribeCommand&) const = default;
};
struct UnsubscribeCommand {
  bool operator==(const UnsubscribeCommand&) const = default;
};

using GamepadCommand = std::variant<RumbleCommand, RumbleStopCommand, EnableCommand, DevicesCommand, RefreshCommand,
                                    SubscribeCommand, UnsubscribeCommand>;

}  // namespace orvane::gamepad
