// GamepadControl: the engine's side of the gamepad bridge.
//
// It starts and stops the gamepad service and keeps its handle. Every control
// message under "/gamepad/" reaches handleOsc on the gateway thread: the
// subscription commands are answered here, with the subscriber list kept in
// the command transport through OscEgress; every other "/gamepad/" command
// goes to the service unchanged. What the service sends comes back through
// onPacket: replies go to the client of the latest "/gamepad/" message, all
// else to every gamepad subscriber, and each device-list broadcast is also
// logged as "[gamepad] devices: [...]".
//
//   GamepadControl gamepad;
//   gamepad.init(&egress);                  // boot, after the MIDI bridge
//   gamepad.handleOsc(call, packet, size);  // gateway thread
//   gamepad.shutdown();                     // after the gateway stopped
//
// Threads: init and shutdown on the engine's start-up and shutdown thread;
// handleOsc on the gateway thread, where the service's replies to it also
// arrive, so a reply always finds the requester its own message set. The
// service's worker calls onPacket with broadcasts at the same time; that path
// reads only the egress pointer, which is therefore atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "gamepad/src/ffi/gamepad_service.h"

namespace orvane {

class GamepadControl {
 public:
  GamepadControl() = default;
  // Stops the service if it still runs, so the worker cannot call back into
  // a destroyed object.
  ~GamepadControl() { shutdown(); }
  GamepadControl(const GamepadControl&) = delete;
  GamepadControl& operator=(const GamepadControl&) = delete;

  // Stores the egress (not owned; may be none, and then nothing is sent) and
  // starts the service unless it runs; a second init only replaces the
  // egress.
  void init(OscEgress* egress);

  // One control message. False only when its address does not begin with
  // "/gamepad/" (or the packet is under 12 bytes); nothing is done then.
  bool handleOsc(const DrainCallCtx& call, const uint8_t* packet, uint32_t size);

  // Stops the service and forgets its handle; nothing when not started. The
  // object can be initialised again; the service's runtime is reused.
  void shutdown();

  // The service's packet callback (context: the GamepadControl).
  static void onPacket(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length);

  // Writes deviceLogLine's text, when there is one, to the engine's log.
  static void logDevices(const uint8_t* packet, uint32_t size);
  // "[gamepad] devices: [a, b]\n" for a well-formed "/gamepad/devices"
  // message: an int32 count, then per entry a string name and a flag. None
  // for anything else: another address, a packet the codec's decoder
  // refuses, a count that is not an int32, or an entry whose name is not a
  // string.
  static std::optional<std::string> deviceLogLine(const uint8_t* packet, uint32_t size);

  [[nodiscard]] bool running() const { return mHandle != nullptr; }

 private:
  gamepad::GamepadHandle* mHandle = nullptr;
  std::atomic<OscEgress*> mEgress{nullptr};
  std::atomic<uint32_t> mLastRequester{0};
};

}  // namespace orvane
