// The engine's control ring: messages for the control side (engine control,
// clock, MIDI, game controllers, OSC bridge), written by the audio thread's
// router and read by the gateway thread, so that none of them runs on the
// audio thread.
//
// 65,536 bytes of records in the format of the engine's other 16-byte-header
// rings (engine/services/ring.h), followed by the four words head (write
// position), tail (read position), sequence counter and writer spin lock.
// Writers are serialised by the spin lock, held only for the copy; the one
// reader is the gateway thread.
//
// Nothing is lost to a full ring that could wait: the router's route for the
// control prefixes asks roomFor before it hands a message on, and the
// audio thread leaves the message in the IN ring (or the scheduler), with
// everything behind it, until the gateway has made room, as it does for the
// OUT ring's room (so a stream client is slowed down, not cut). What is lost
// all the same (a message larger than the ring, one that meets a writer that
// does not ask first) is counted in the engine metrics' dropped count and in
// control_ring_lost(), which the engine tells in a line at most once a
// second, and a client's message lost on the audio thread is answered
// "/fail" <address> with the reason.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/prefix_route_table.h"

namespace orvane {

inline constexpr uint32_t kControlRingBytes = 65536;

// The reason in the "/fail" of a control message the ring lost.
inline constexpr char kControlRingLostReason[] = "control queue full: not performed";

struct ControlRing {
  uint8_t data[kControlRingBytes] = {};
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> writerLock{0};

  // One record with the source id; false when dropped (no room, empty, or
  // too large for the ring). A dropped message is counted and, from a client
  // (a source id other than 0) on the audio thread, answered "/fail" through
  // the OUT ring. Never blocks beyond the spin lock and never allocates.
  bool write(uint32_t sourceId, const uint8_t* message, uint32_t length);

  // Whether a message of that length is worth waiting for: the ring has room
  // for it now, or waiting would not make any (the ring is empty, or the
  // message is larger than it can ever hold), and write will tell the loss.
  // For the one writer that asks before it writes (the audio thread).
  [[nodiscard]] bool roomFor(uint32_t length) const;

  // The real-time route handler of the control prefixes (context: the
  // ControlRing). Writes the message with the caller's client id (0 without
  // a call record) and answers true even when the message was dropped, so
  // that a full ring is not reported as a message without a route.
  static bool queueNrtMessage(void* ring, const RouteCallCtx* call, const uint8_t* message, uint32_t length);
  // The route's room (context: the ControlRing), roomFor.
  static bool hasRoom(void* ring, uint32_t length);
};

// Control messages every control ring of the process lost (never reset).
uint64_t control_ring_lost();

}  // namespace orvane
