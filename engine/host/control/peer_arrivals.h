// When each command in the peer's command ring came: the time the peer
// plane first saw it written.
//
// The peer's ring keeps no time of its own, and its layout stays as it is:
// its records wait there behind a command that waits (for its answers'
// room in the peer's reply ring, for the IN ring's room, for blocks), and a
// command counts as sent when it was written, as a UDP client's does. So
// every look at the ring (the gateway's pass, the plane's look) first walks
// what the peer wrote past what was noted and notes now for each record, in
// the ring's order, here on the server's side; the intake then takes each
// record with its note, and tells the engine when the first record still
// waiting came (IntakeView::waitsSince).
//
// Notes are kept by the record's position in the ring; one the drain passed
// without taking (an empty record, damage that set the read position on) is
// forgotten when a later one is asked for. Room for as many records as the
// ring can hold, kept from the start: noting allocates nothing.
//
// Threads: the reader of the peer's ring (one at a time, peer_look.h).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/services/packet_came.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"

namespace orvane {

class PeerArrivals {
 public:
  // More than the command ring can hold records (the least is a header and
  // one word).
  static constexpr uint32_t kMostNotes = kPeerCommandRingSize / (kRingHeaderBytes + 4) + 1;

  PeerArrivals();

  // Notes `now` for each record the peer wrote past those noted.
  void look(const uint8_t* plane, PacketCame now);
  // When the record at that position came; unknown when it was not noted.
  // Forgets the notes of records before it.
  [[nodiscard]] PacketCame cameAt(uint32_t position);
  // The record at that position has been taken: its note is forgotten.
  void taken(uint32_t position);
  // When the first record noted and not yet taken came; unknown when none.
  [[nodiscard]] PacketCame first() const { return mCount > 0 ? mNotes[mFirst].came : PacketCame{}; }

 private:
  struct Note {
    uint32_t position;
    PacketCame came;
  };
  void forgetAll();

  std::vector<Note> mNotes;  // a ring of kMostNotes
  uint32_t mFirst = 0;
  uint32_t mCount = 0;
  // Where the next record to note starts, while any is noted.
  uint32_t mNext = 0;
};

}  // namespace orvane
