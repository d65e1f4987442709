// The gamepad service's plain interface: start with a context and a packet
// callback, hand it "/gamepad/" command packets, tell it about a new
// subscriber, stop. It never talks to a client: every message it makes goes
// to a packet callback, marked Broadcast (for every gamepad subscriber) or
// Reply (for the client whose request caused it).
//
// Order: gamepad_start first; gamepad_handle_osc and gamepad_on_subscribe any
// number of times; gamepad_stop last for that handle, which is invalid
// afterwards. No function lets anything propagate to its caller; null
// handles and null bytes do nothing.
//
// The service's runtime and its worker, made by the first start, live until
// the process ends; a later start reuses them with their controllers, names
// and flags. Broadcasts of input and device changes come from the worker
// thread to the callback of the latest start; the messages a command causes
// come on the thread that called gamepad_handle_osc, through that handle's
// own callback. The callback may thus run on two threads at once, and must
// not call gamepad_start or gamepad_stop.
#pragma once

#include <cstdint>

#include "gamepad/src/io/packet_sink.h"

namespace orvane::gamepad {

struct GamepadHandle {
  GamepadPacketCallback callback = nullptr;
  void* context = nullptr;
};

// A new handle; the worker's broadcasts go to this callback from now on,
// replacing whatever a previous start installed. Null only when the handle
// cannot be made.
GamepadHandle* gamepad_start(void* context, GamepadPacketCallback callback);

// Takes the callback out of the worker's slot if it is still this handle's
// (by context), asks the worker to stop every rumble, and frees the handle.
// Returns after any delivery in progress to the slot has ended.
void gamepad_stop(GamepadHandle* handle);

// One "/gamepad/" command packet: a message that does not decode, or does not
// name a command, does nothing.
void gamepad_handle_osc(GamepadHandle* handle, const uint8_t* bytes, uint32_t length);

// The device list as "/gamepad/devices.reply" through the handle's callback.
void gamepad_on_subscribe(GamepadHandle* handle);

}  // namespace orvane::gamepad
