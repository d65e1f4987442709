#include "engine/runtime/packet_facts.h"

#include "engine/runtime/answer_room.h"
#include "engine/runtime/schedule_message.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_library.h"
#include "server/packet_walk.h"

namespace orvane {
namespace {

// Whether performing the packet may start a background load, as the rows say
// ("b_allocRead"). What follows the load in the packet and uses its buffer
// waits for the load while the rest goes on (load_order.h) or, in the same
// packet, reads the file in place: cut into parts, the bundle's answers
// would come in another order. Such a bundle is not cut. (What lies deeper
// than the walk looks is never performed, so no load hides there.)
bool may_start_a_load(const uint8_t* packet, uint32_t length) {
  bool found = false;
  (void)for_each_message(packet, length, [&](const uint8_t* message, uint32_t size) {
    if (found) return;
    const CommandFacts* facts = CommandLibrary_FindForMessage(message, size).facts;
    found = facts && facts->buffers == BufferNames::Load;
  });
  return found;
}

}  // namespace

PacketFacts PacketFacts::read(const uint8_t* packet, uint32_t length, PacketCame came) {
  PacketFacts facts;
  facts.came = came;
  facts.bundle = osc_codec::begins_with_bundle_name(packet, length, osc_codec::kBundleHeaderBytes);
  if (facts.bundle) {
    facts.due = NtpTime::fromBits(osc_codec::read_be64(packet + 8));
  } else {
    const ScheduleMessage sched = parse_schedule_message(packet, length);
    facts.scheduled = sched.recognised;
    // One the engine cannot time (its blob no packet) is answered at once.
    if (sched.recognised && sched.timeValid && schedule_refusal(sched) == nullptr)
      facts.due = sched.time.immediate() ? NtpTime::fromBits(2) : sched.time;
  }
  facts.answerBound = answer_room_needed(packet, length);
  facts.mayStartALoad =
      facts.bundle && facts.answerBound > OutRingRoom::kPartAnswerBytes && may_start_a_load(packet, length);
  return facts;
}

}  // namespace orvane
