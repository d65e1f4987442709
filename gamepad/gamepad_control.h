// GamepadControl: the engine's side of the gamepad bridge (control_bridge.h).
//
// It owns the gamepad service while started. Every control message under
// "/gamepad/" reaches handleOsc on the gateway thread: the subscription
// commands are answered by the bridge; every other "/gamepad/" command goes
// to the service unchanged. What the service sends comes back through
// deliver: replies go to the client of the latest "/gamepad/" message, all
// else to every gamepad subscriber, and each device-list broadcast is also
// logged as "[gamepad] devices: [...]".
//
//   GamepadControl gamepad;
//   gamepad.init(&egress);                  // boot, after the MIDI bridge
//   gamepad.handleOsc(call, packet, size);  // gateway thread
//   gamepad.shutdown();                     // after the gateway stopped
//
// Threads: init and shutdown on the engine's start-up and shutdown thread;
// handleOsc on the gateway thread; the service's worker delivers broadcasts
// at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/control_bridge.h"
#include "gamepad/src/gamepad_service.h"

namespace orvane {

class GamepadControl : public ControlBridge {
 public:
  GamepadControl();
  // Stops the service if it still runs, so the worker cannot call back into
  // a destroyed object.
  ~GamepadControl() override { shutdown(); }

  // Stores the egress (not owned; may be none, and then nothing is sent) and
  // starts the service unless it runs; a second init only replaces the
  // egress. When the service's runtime cannot be made, no service runs and
  // every command is taken and dropped.
  void init(OscEgress* egress);

  // Stops the service; nothing when not started. The object can be
  // initialised again; the service's runtime is reused.
  void shutdown();

  // Writes deviceLogLine's text, when there is one, to the engine's log.
  static void logDevices(const uint8_t* packet, uint32_t size);
  // "[gamepad] devices: [a, b]\n" for a well-formed "/gamepad/devices"
  // message: an int32 count, then per entry a string name and a flag. None
  // for anything else: another address, a packet that does not decode, a
  // count that is not an int32, or an entry whose name is not a string.
  static std::optional<std::string> deviceLogLine(const uint8_t* packet, uint32_t size);

  [[nodiscard]] bool running() const { return mService != nullptr; }

 private:
  void onSubscribed() override;
  void onCommand(std::string_view address, const uint8_t* packet, uint32_t size) override;
  void onBroadcast(std::span<const uint8_t> bytes) override;

  std::unique_ptr<gamepad::GamepadService> mService;
};

}  // namespace orvane
