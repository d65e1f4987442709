// The gamepad worker's device table: registering controllers under unique
// names, removing them, and turning the library's events into shaped input
// events. Worker thread only; the device list is the one shared part.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gamepad/src/state/control_shaping.h"
#include "gamepad/src/state/input_event.h"
#include "gamepad/src/state/worker_state.h"
#include "platform/game_controller.h"

namespace orvane::gamepad {

// Registers a connected controller not yet known: its name is the normalised
// display name, with "_2", "_3", ... appended while a known controller has it
// (so a freed name is taken again), and its list entry gets the flag for new
// controllers. True when it was added; false when the id is known already or
// no connected controller has it.
bool upsert_gamepad_device(GamepadWorkerState& state, platform::ControllerId id);

// Forgets a controller that went away: its rumbles are dropped (there is
// nothing left to stop), its list entry removed, and the library closes it.
// True when it was known.
bool remove_gamepad_device(GamepadWorkerState& state, platform::ControllerId id);

// Every library event that is waiting, the first awaited at most waitNanos;
// at most one record per event, in the library's order. Changes of a
// controller whose list entry is not enabled update its slots but leave no
// record.
std::vector<GamepadInputEvent> pump_gamepad_events(GamepadWorkerState& state, int64_t waitNanos);

// The record of a change on the named controller, with the control's name.
GamepadInputEvent make_input_event(std::string_view device, const ControlChange& change);

}  // namespace orvane::gamepad
