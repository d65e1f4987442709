/*
 * Sorts a client's packet into a timed kind, then decides by that kind what a flush, a client's
 * leaving and a cold switch do to it. The held bytes timed_packet_of yields are what
 * answer_flushed and at_cold_switch later read. No state is kept here, and a bundle's held span
 * points into the caller's packet, which must outlive it.
 */
#include "engine/runtime/timed_packet_rules.h"

#include "engine/runtime/router.h"
#include "engine/runtime/schedule_message.h"
#include "engine/runtime/schedule_tags.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {

uint32_t timed_tag_of(TimedKind kind) {
  switch (kind) {
    case TimedKind::Bundle: return kScheduleTagBundle;
    case TimedKind::Scheduled: return kScheduleTagDefault;
    case TimedKind::ClockTick: return kScheduleTagMidiClock;
    case TimedKind::GoingPart: return kScheduleTagGoingPart;
  }
  // Reached only by a value outside the enumeration, which then counts as a bundle.
  return kScheduleTagBundle;
}

std::optional<TimedKind> timed_kind_of_tag(uint32_t tag) {
  // A kind left out of this list would have a tag that maps back to none.
  for (const TimedKind kind : {TimedKind::Bundle, TimedKind::Scheduled, TimedKind::ClockTick, TimedKind::GoingPart})
    if (timed_tag_of(kind) == tag) return kind;
  return std::nullopt;
}

std::optional<TimedPacket> timed_packet_of(const uint8_t* packet, uint32_t length) {
  if (osc_codec::begins_with_bundle_name(packet, length, osc_codec::kBundleHeaderBytes)) {
    const NtpTime tag = NtpTime::fromBits(osc_codec::read_be64(packet + 8));
    if (tag.immediate()) return std::nullopt;
    return TimedPacket{TimedKind::Bundle, std::span<const uint8_t>(packet, length), tag};
  }
  const ScheduleMessage sched = parse_schedule_message(packet, length);
  if (!sched.recognised || !sched.timeValid) return std::nullopt;
  return TimedPacket{TimedKind::Scheduled, std::span<const uint8_t>(sched.inner, sched.innerLength), sched.time};
}

bool flush_cancels(uint32_t flushTag, TimedKind kind) {
  // The kind is tested first, so even a flush naming the going parts' own tag cancels none of
  // them.
  return kind != TimedKind::GoingPart && flushTag == timed_tag_of(kind);
}

uint32_t answer_flushed(TimedKind kind, std::span<const uint8_t> held, uint32_t sourceId, DiscardReplySink& sink) {
  // The clock's ticks are no client's.
  if (kind == TimedKind::ClockTick) return 0;
  // Bytes not recognised as a "/schedule", such as an inner packet already taken out, are walked
  // as they stand.
  if (const ScheduleMessage sched = parse_schedule_message(held.data(), static_cast<uint32_t>(held.size()));
      kind == TimedKind::Scheduled && sched.recognised)
    held = std::span<const uint8_t>(sched.inner, sched.innerLength);
  return answer_discarded(held.data(), static_cast<uint32_t>(held.size()), sourceId,
                          {kFlushCancelReason, DiscardAnswers::Owed, DeeperBundles::Told}, sink);
}

bool kept_when_its_client_leaves(TimedKind /*kind*/) {
  // Nothing the scheduler holds is cancelled when its client goes: a note's
  // end sent ahead must come whether or not its sender is still connected.
  return true;
}

AtSwitch at_cold_switch(TimedKind kind, std::span<const uint8_t> held) {
  // Asked before the kind: a clock tick is dropped only when its route needs the World.
  if (route_bypasses_world(held.data(), static_cast<uint32_t>(held.size()))) return AtSwitch::KeptForItsTime;
  return kind == TimedKind::ClockTick ? AtSwitch::Dropped : AtSwitch::Discarded;
}

}  // namespace orvane
