// The buffers a packet's commands touch, as the engine compares them to keep
// commands on one buffer in the order they were sent while a load of that
// buffer runs in the background.
//
// The server fills it from a packet (server/commands/buffer_command_scope.h);
// the background loader keeps one per load it has taken, and the engine's
// waiting packets one each (engine/runtime/load_order.h). Buffers are record
// indices (a number out of range addresses record 0, as the commands do). A
// packet that names more buffers than a scope lists touches every buffer:
// waiting longer than needed is safe, overtaking is not.
#pragma once

#include <cstdint>

namespace orvane {

struct BufferScope {
  static constexpr int32_t kMaxListed = 8;

  uint32_t buffers[kMaxListed] = {};
  int32_t count = 0;
  // More buffers than listed, or a packet too deep to look into.
  bool everyBuffer = false;
  // A "/sync": performed only after every packet its client sent before it
  // that waits.
  bool afterEarlierPackets = false;
  // A background load in the packet is followed, in the same packet, by a
  // command on a buffer that load touches: its loads are read in place.
  bool loadsInPlace = false;

  bool touchesAny() const { return everyBuffer || count > 0; }

  void add(uint32_t buffer) {
    if (everyBuffer) return;
    for (int32_t i = 0; i < count; ++i)
      if (buffers[i] == buffer) return;
    if (count == kMaxListed) {
      everyBuffer = true;
      return;
    }
    buffers[count++] = buffer;
  }

  void add(const BufferScope& other) {
    if (other.everyBuffer) everyBuffer = true;
    for (int32_t i = 0; i < other.count && !everyBuffer; ++i) add(other.buffers[i]);
  }

  // True when both touch one buffer (every buffer meets any buffer).
  bool meets(const BufferScope& other) const {
    if (!touchesAny() || !other.touchesAny()) return false;
    if (everyBuffer || other.everyBuffer) return true;
    for (int32_t i = 0; i < count; ++i)
      for (int32_t j = 0; j < other.count; ++j)
        if (buffers[i] == other.buffers[j]) return true;
    return false;
  }
};

}  // namespace orvane
