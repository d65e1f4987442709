// When the packet of each IN record came to this process.
//
// The order of what a client sent against what falls due is the order of
// their times, not of when the engine reads them: after a pause of the
// device, or behind a backlog of records, the engine reads a record long
// after it came, and must still perform every event that fell due before it
// came first, and let a flush cancel what was still to come when it came.
// The ring's record header has no word for that time and the segment's
// layout stays as it is, so the writers of this process keep it here,
// beside the ring, under the sequence number the record bears.
//
// A slot per sequence number modulo kInCameSlots, more than the ring can
// hold records, so no record still in the ring loses its slot to a later
// one. A slot names the sequence number it was written for: a record a
// writer of another process wrote (nothing noted), or one whose slot a
// writer that moved the sequence counter far reused, reads as unknown.
//
// Threads: noted by a writer of the IN ring under its writer lock before it
// publishes the record, read by the ring's reader after it loaded the write
// position that published it; cleared when the ring's cursors are reset.
// Lock-free and allocation-free.
#pragma once

#include <cstdint>

#include "engine/services/packet_came.h"

namespace orvane {

// More slots than the IN ring can hold records (ring.cpp holds that).
inline constexpr uint32_t kInCameSlots = 1u << 16;

// Notes when the packet of the record numbered `sequence` came, and
// whether it is a part of a cut bundle going in (held_bundles.h).
void in_record_came_note(uint32_t sequence, PacketCame came, bool goingPart = false);
// When it came; unknown when no writer of this process noted it.
[[nodiscard]] PacketCame in_record_came(uint32_t sequence);
// Whether it was noted as a part of a cut bundle going in.
[[nodiscard]] bool in_record_going_part(uint32_t sequence);
// Forgets every slot (the ring's numbers start again).
void in_record_came_clear();

}  // namespace orvane
