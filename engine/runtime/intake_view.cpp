/*
 * Reads when a packet falls due from its bundle time tag or schedule message; otherwise due stays
 * immediate.
 */
#include "engine/runtime/intake_view.h"

#include "engine/runtime/schedule_message.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {

InRecordWatch::InRecordWatch(uint32_t sequence, const uint8_t* packet, uint32_t length) : sequence(sequence) {
  if (osc_codec::begins_with_bundle_name(packet, length, osc_codec::kBundleHeaderBytes)) {
    due = NtpTime::fromBits(osc_codec::read_be64(packet + 8));
    return;
  }
  const ScheduleMessage sched = parse_schedule_message(packet, length);
  // An immediate schedule gets 2, the first value after OSC's immediate 1, so it still counts as
  // timed.
  if (sched.recognised && sched.timeValid) due = sched.time.immediate() ? NtpTime::fromBits(2) : sched.time;
}

}  // namespace orvane
