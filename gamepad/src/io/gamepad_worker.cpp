#include "gamepad/src/io/gamepad_worker.h"

#include <type_traits>
#include <variant>
#include <vector>

#include "gamepad/src/device/gamepad_devices.h"
#include "gamepad/src/io/rumble.h"
#include "gamepad/src/schema/gamepad_messages.h"
#include "gamepad/src/state/worker_state.h"
#include "platform/game_controller.h"

namespace orvane::gamepad {
namespace {

// One event to the slot's handler, under the slot mutex for the whole call,
// so that a start or stop waits until the delivery is over. Without a
// handler the event is discarded.
void deliver(GamepadRuntime& runtime, const GamepadInputEvent& event) {
  std::lock_guard<std::mutex> lock(runtime.slot.mutex);
  if (!runtime.slot.sink) return;
  const std::vector<uint8_t> bytes = event.kind == GamepadInputEvent::Kind::DevicesChanged
                                         ? encode_device_list(kDevicesAddress, copy_device_list(runtime.devices))
                                         : encode_input_event(event);
  runtime.slot.sink.send(GamepadPacketKind::Broadcast, bytes);
}

void runQueued(GamepadRuntime& runtime, GamepadWorkerState& state) {
  for (const GamepadCommand& command : runtime.queue.takeAll()) {
    if (const auto* r = std::get_if<RumbleCommand>(&command)) {
      start_rumble(state, r->device, r->strong, r->weak, r->durationMs);
    } else if (const auto* s = std::get_if<RumbleStopCommand>(&command)) {
      stop_rumble(state, s->device);
    }
  }
}

}  // namespace

void run_gamepad_worker(GamepadRuntime& runtime) {
  // Lives on this thread's stack: the thread never ends once the library is
  // up, so it is never destroyed while SDL may still use it.
  platform::GameControllers library;
  if (!library.start()) {
    runtime.queue.closeReceiver();
    platform::GameControllers::releaseThreadState();
    return;
  }

  GamepadWorkerState state(library, runtime.devices);
  for (const platform::ControllerId id : library.connected()) (void)upsert_gamepad_device(state, id);

  for (;;) {
    const int64_t wait = state.known.empty() ? kIdleWaitNanos : kListeningWaitNanos;
    for (const GamepadInputEvent& event : pump_gamepad_events(state, wait)) deliver(runtime, event);
    runQueued(runtime, state);
    service_rumble(state);
  }
}

}  // namespace orvane::gamepad
