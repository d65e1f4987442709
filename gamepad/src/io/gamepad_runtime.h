// The gamepad service's one runtime per process: the handler slot that the
// worker's broadcasts go to, the command queue and the shared device list,
// and the worker thread "orvane-gamepad", which owns the game-controller
// library and runs for the rest of the process.
//
// Made once, on first use, and never destroyed: the detached worker may still
// be inside the library while the process exits, so nothing it touches may
// have a static destructor. The runtime is a heap object that is never freed.
//
// Locks: the worker holds the slot mutex for the whole delivery of one event,
// the handler included, and may take the device list's mutex inside it;
// nothing takes the slot mutex while holding the device list's.
#pragma once

#include <mutex>

#include "gamepad/src/io/command_queue.h"
#include "gamepad/src/io/packet_sink.h"
#include "gamepad/src/state/device_list.h"

namespace orvane::gamepad {

class GamepadService;

struct GamepadCallbackSlot {
  std::mutex mutex;
  GamepadPacketSink sink;                 // empty: no handler
  const GamepadService* owner = nullptr;  // the service that filled it
};

struct GamepadRuntime {
  GamepadCallbackSlot slot;
  GamepadCommandQueue queue;
  GamepadDeviceList devices;
};

// The runtime, made (and its worker started) by the first call; concurrent
// first calls make one. A worker that cannot start leaves the runtime
// without a receiver: commands sent to it are dropped and no controller is
// ever listed.
GamepadRuntime& gamepad_runtime();

}  // namespace orvane::gamepad
