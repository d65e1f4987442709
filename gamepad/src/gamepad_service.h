// The gamepad service: construct it with a packet handler, hand it
// "/gamepad/" command packets, tell it about a new subscriber, destroy it.
// It never talks to a client: every message it makes goes to the handler,
// marked Broadcast (for every gamepad subscriber) or Reply (for the client
// whose request caused it). No member lets anything propagate to its caller
// but the constructor, which throws when the service's runtime cannot be
// made.
//
// The service's runtime and its worker, made by the first service, live until
// the process ends; a later service reuses them with their controllers,
// names and flags. Broadcasts of input and device changes come from the
// worker thread to the handler of the latest service constructed; the
// messages a command causes come on the thread that called handleOsc,
// through that service's own handler. The handler may thus run on two
// threads at once, and must not construct or destroy a service.
//
//   GamepadService service([&](GamepadPacketKind kind, std::span<const uint8_t> bytes) { ... });
//   service.handleOsc(packet);
#pragma once

#include <cstdint>
#include <span>

#include "gamepad/src/io/packet_sink.h"

namespace orvane::gamepad {

class GamepadService {
 public:
  // The worker's broadcasts go to this handler from now on, replacing
  // whatever a previous service installed.
  explicit GamepadService(GamepadPacketHandler handler);
  // Takes the handler out of the worker's slot if it is still this
  // service's, and asks the worker to stop every rumble. Returns after any
  // delivery in progress to the slot has ended.
  ~GamepadService();
  GamepadService(const GamepadService&) = delete;
  GamepadService& operator=(const GamepadService&) = delete;

  // One "/gamepad/" command packet: a message that does not decode, or does
  // not name a command, does nothing.
  void handleOsc(std::span<const uint8_t> bytes);

  // The device list as "/gamepad/devices.reply" through the handler.
  void onSubscribe();

 private:
  const GamepadPacketSink mSink;
};

}  // namespace orvane::gamepad
