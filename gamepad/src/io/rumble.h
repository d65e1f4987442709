// Rumble on the gamepad worker: each playing rumble drives both motors of one
// controller, until its deadline, a stop for its controller, a new rumble on
// the same controller (which replaces it) or the controller's removal. A
// rumble never depends on the controller's enabled flag.
#pragma once

#include <cstdint>
#include <string_view>

#include "gamepad/src/state/worker_state.h"

namespace orvane::gamepad {

// trunc(clamp(x, 0, 1) * 65535); NaN gives 0.
uint16_t rumble_magnitude(float x);

// On the named controller, or every known one for "*": replaces what plays
// there with strong and weak, for durationMs milliseconds (below 1: until
// stopped). A controller that is gone, has no motors or refuses is skipped
// silently.
void start_rumble(GamepadWorkerState& state, std::string_view device, float strong, float weak, int32_t durationMs);

// Stops and forgets the rumbles of the named controller, or all for "*".
void stop_rumble(GamepadWorkerState& state, std::string_view device);

// Stops and forgets every rumble whose deadline has come.
void service_rumble(GamepadWorkerState& state);

}  // namespace orvane::gamepad
