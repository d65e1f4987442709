// The loop of the worker thread "orvane-gamepad": brings the library up,
// registers the controllers present (without announcing them), then for the
// life of the process pumps events to the callback slot, runs queued rumble
// commands and ends rumbles whose time is up.
#pragma once

#include <cstdint>

#include "gamepad/src/io/gamepad_runtime.h"

namespace orvane::gamepad {

// How long one pass waits for the library's first event: short while a
// controller is open (its input and rumbles need it), long while none is, when
// the only thing to notice is a controller's arrival. An idle server thus
// wakes four times a second for the gamepads.
inline constexpr int64_t kListeningWaitNanos = 4'000'000;
inline constexpr int64_t kIdleWaitNanos = 250'000'000;

// Returns only when the library cannot be brought up (the queue's receiver is
// then closed).
void run_gamepad_worker(GamepadRuntime& runtime);

}  // namespace orvane::gamepad
