// Where the gamepad service's messages go: a handler, told for each message
// whether it is for every gamepad subscriber or a reply to the client whose
// request caused it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orvane::gamepad {

enum class GamepadPacketKind : uint32_t {
  Broadcast = 0,
  Reply = 1,
};

// (kind, bytes of one complete OSC message); the bytes are valid only during
// the call.
using GamepadPacketHandler = std::function<void(GamepadPacketKind kind, std::span<const uint8_t> bytes)>;

struct GamepadPacketSink {
  GamepadPacketHandler handler;  // empty: messages are dropped

  explicit operator bool() const { return static_cast<bool>(handler); }

  void send(GamepadPacketKind kind, const std::vector<uint8_t>& bytes) const {
    if (handler) handler(kind, bytes);
  }
};

}  // namespace orvane::gamepad
