// The engine's control ring: messages for the control side (engine control,
// clock, MIDI, game controllers, OSC bridge), written by the audio thread's
// router and read by the gateway thread, so that none of them runs on the
// audio thread.
//
// 65,536 bytes of records in the format of the engine's other 16-byte-header
// rings (engine/services/ring.h), followed by the four words head (write
// position), tail (read position), sequence counter and writer spin lock.
// Writers are serialised by the spin lock, held only for the copy; the one
// reader is the gateway thread. A full ring drops the message and counts it
// in the engine metrics' dropped count; the client gets no reply.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/prefix_route_table.h"

namespace orvane {

inline constexpr uint32_t kControlRingBytes = 65536;

struct ControlRing {
  uint8_t data[kControlRingBytes] = {};
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> writerLock{0};

  // One record with the source id; false when dropped (no room, empty, or
  // too large for the ring). Never blocks beyond the spin lock and never
  // allocates.
  bool write(uint32_t sourceId, const uint8_t* message, uint32_t length);

  // The real-time route handler of the control prefixes (context: the
  // ControlRing). Writes the message with the caller's client id (0 without
  // a call record) and answers true even when the message was dropped, so
  // that a full ring is not reported as a message without a route.
  static bool queueNrtMessage(void* ring, const RouteCallCtx* call, const uint8_t* message, uint32_t length);
};

}  // namespace orvane
