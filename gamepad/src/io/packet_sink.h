// Where the gamepad service's messages go: a plain callback with its context,
// told for each message whether it is for every gamepad subscriber or a reply
// to the client whose request caused it.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::gamepad {

enum class GamepadPacketKind : uint32_t {
  Broadcast = 0,
  Reply = 1,
};

// (context, kind, bytes of one complete OSC message, length); the bytes are
// valid only during the call.
using GamepadPacketCallback = void (*)(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length);

struct GamepadPacketSink {
  GamepadPacketCallback callback = nullptr;
  void* context = nullptr;

  void send(GamepadPacketKind kind, const std::vector<uint8_t>& bytes) const {
    if (callback) callback(context, static_cast<uint32_t>(kind), bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
};

}  // namespace orvane::gamepad
