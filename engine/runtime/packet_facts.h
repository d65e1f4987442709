// PacketFacts: what the way in needs to know of a packet, read once where
// it enters.
//
// A stream client's packet is weighed several times on its way to the IN
// ring: whether it is a bundle and is cut into parts (answer_parts.h), what
// it may answer (the pacer's budget), whether it may start a load, its time
// and whether it is a "/schedule" (what the client still has to come). Each
// look used to walk the packet again; the facts are read here, once, with
// the time the packet came (in_record_came.h), and carried with it.
//
//   const PacketFacts facts = PacketFacts::read(packet, length, PacketCame::now());
//   parts.cut(packet, length, facts);
//
// Any thread but the audio thread (the command rows it asks are read-only).
#pragma once

#include <cstdint>

#include "engine/runtime/in_record_place.h"
#include "engine/runtime/ntp_time.h"
#include "engine/services/packet_came.h"

namespace orvane {

struct PacketFacts {
  // When it came to this process.
  PacketCame came;
  // Where the IN ring stood when its writer read it from its client
  // (IntakeView::place; bring-up 0: not noted): the World it was sent to,
  // however long it then waits in the writer's hand.
  InPlace readAt{};
  bool bundle = false;
  // A "/schedule" message (its time may be invalid).
  bool scheduled = false;
  // The time it is watched for, as InRecordWatch reads it: a bundle's time
  // tag (immediate for one that runs at once), a "/schedule"'s time (one
  // timed "now" counts as timed, at tag 2; immediate for one the engine
  // cannot time, answered at once); immediate for anything else.
  NtpTime due{};
  // The most it may answer into the OUT ring (answer_room_needed).
  uint64_t answerBound = 0;
  // A bundle that may start a background load, as its rows say (only asked
  // of a bundle that answers more than a part may).
  bool mayStartALoad = false;

  [[nodiscard]] static PacketFacts read(const uint8_t* packet, uint32_t length, PacketCame came = {});
};

}  // namespace orvane
