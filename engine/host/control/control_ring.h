// The engine's control ring: messages for the control side (engine control,
// clock, MIDI, game controllers, OSC bridge), written by the audio thread's
// router and read by the gateway thread, so that none of them runs on the
// audio thread.
//
// 65,536 bytes of records in the format of the engine's other 16-byte-header
// rings (engine/services/ring.h), followed by the four words head (write
// position), tail (read position), sequence counter and writer spin lock.
// Writers are serialised by the spin lock, held only for the copy; the one
// reader is the gateway thread (read).
//
// A record never crosses the end of the ring, so an empty ring whose cursors
// stand mid-way has room for a record only up to the end or up to the read
// position, each less than the whole ring: a message of more than half the
// ring would never fit again. So the reader, once it has read everything,
// sets both cursors back to 0 under the writers' lock, and an empty ring
// takes any message of up to 65,516 bytes (a 65,532-byte record).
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
//
// The gateway answers a control message (through the notify ring), the
// audio thread what it performs (through the OUT ring), and a client hears
// both in the order of the events that made them: a control query that fell
// due before a flush that cancels a later one is answered before that one's
// "/fail", and a "/sync" sent after the flush after both. So each record
// notes, beside the ring (outPlaces, by its sequence number), the OUT ring's
// place when it was written, and the gateway reads both rings in one pass
// (readInOrder): a record, and the answers its handler sent, after every
// OUT record written before it and before every one written after it.
// Nothing waits for that: the rings are all the gateway's to read, and the
// order is only which it reads first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/runtime/prefix_route_table.h"
#include "engine/services/ring.h"

namespace orvane {

inline constexpr uint32_t kControlRingBytes = 65536;
// Places noted for the records the ring may hold at once, each at least a
// header and a word: more than the ring holds, so a record's place is never
// that of another record still unread.
inline constexpr uint32_t kControlRingPlaces = 4096;
static_assert(kControlRingPlaces > kControlRingBytes / ring_record_bytes(kRingHeaderBytes + 1));

// The reasons in the "/fail" of a control message the ring lost: no room
// now, or more than the ring can ever hold.
inline constexpr char kControlRingLostReason[] = "control queue full: not performed";
inline constexpr char kControlRingTooLargeReason[] = "larger than the control queue: not performed";

struct ControlRing {
  uint8_t data[kControlRingBytes] = {};
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> writerLock{0};
  // The OUT ring's place when each record was written, at its sequence
  // number modulo kControlRingPlaces; written under the writers' lock
  // before the record is published.
  std::array<OutRingPlace, kControlRingPlaces> outPlaces{};

  // One record with the source id; false when dropped (no room, empty, or
  // too large for the ring). A dropped message is counted and, from a client
  // (a source id other than 0) on the audio thread, answered "/fail" through
  // the OUT ring. Never blocks beyond the spin lock and never allocates.
  bool write(uint32_t sourceId, const uint8_t* message, uint32_t length);

  // Whether a message of that length is worth waiting for: the ring has room
  // for it now, or waiting would not make any (the message is larger than
  // the ring can ever hold), and write will tell the loss. An empty ring not
  // yet set back to 0 by its reader makes room within the reader's pass.
  // For the one writer that asks before it writes (the audio thread).
  [[nodiscard]] bool roomFor(uint32_t length) const;

  // The one reader (the gateway thread): hands the records the ring holds
  // now to handler, in order (drain_ring), then sets the cursors of a ring
  // it left empty back to 0. The number of records read.
  uint32_t read(const RingRecordHandler& handler);
  // Where readInOrder hands the answers it reads (an OscEgress's delivery
  // functions, with the egress as context).
  struct Answers {
    EgressRecordCallback out = nullptr;
    EgressRecordCallback notify = nullptr;
    void* context = nullptr;
  };
  // The one reader's pass over this ring and the engine's OUT ring together:
  // hands the records this ring holds now to handler as read does, each after
  // the OUT records written before it (to answers.out, as drain_out_ring
  // hands them), and hands on what the handler sent through the notify ring
  // (to answers.notify, as drain_notify_ring does) before the OUT records
  // written after it; then the OUT records that no record still unread here
  // comes before. An OUT record written after a record that arrived during
  // the pass stays for the next pass, behind it. The number of control
  // records read.
  uint32_t readInOrder(const RingRecordHandler& handler, const Answers& answers);
  // Whether a record waits for read (a look without the lock, which the
  // audio thread may take).
  [[nodiscard]] bool pending() const;

  // The real-time route handler of the control prefixes (context: the
  // ControlRing). Writes the message with the caller's client id (0 without
  // a call record) and answers true even when the message was dropped, so
  // that a full ring is not reported as a message without a route.
  static bool queueNrtMessage(void* ring, const RouteCallCtx* call, const uint8_t* message, uint32_t length);
  // The route's room (context: the ControlRing), roomFor.
  static bool hasRoom(void* ring, uint32_t length);

 private:
  // The OUT ring's place noted for the next unread record, none when the
  // ring holds none (or its next word is no record: the read deals with it).
  [[nodiscard]] std::optional<OutRingPlace> nextPlace() const;
  // Sets the cursors of a ring left empty back to 0 (read).
  void rewindEmpty();
};

// Control messages every control ring of the process lost (never reset).
uint64_t control_ring_lost();

}  // namespace orvane
