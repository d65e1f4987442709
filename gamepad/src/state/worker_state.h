// What the gamepad worker keeps for itself: the library, the controllers it
// knows with their control slots, and the rumbles playing. Touched by the
// worker thread alone; only the device list it refers to is shared.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gamepad/src/state/control_shaping.h"
#include "gamepad/src/state/device_list.h"
#include "platform/game_controller.h"

namespace orvane::gamepad {

struct KnownGamepad {
  std::string name;  // also its name in the device list
  std::vector<ButtonSlot> buttons;
  std::vector<float> axes;
};

struct ActiveRumble {
  platform::RumbleEffect effect;
  std::string device;                                             // a KnownGamepad name
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: until stopped
};

struct GamepadWorkerState {
  GamepadWorkerState(platform::GameControllers& library, GamepadDeviceList& devices)
      : library(library), devices(devices) {}

  platform::GameControllers& library;
  GamepadDeviceList& devices;
  std::map<platform::ControllerId, KnownGamepad> known;
  std::vector<ActiveRumble> rumbles;  // in the order started
};

}  // namespace orvane::gamepad
