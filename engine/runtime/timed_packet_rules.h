// What a flush, a client's leaving and a cold switch do to a timed packet,
// wherever it waits.
//
// A timed packet waits in the scheduler, or, behind a cut bundle not yet
// due, in the hand of the writer that paces its client (held_bundles.h). A
// client cannot tell where its packet waits, so the rule must not depend on
// it: every store asks here, and a rule changed here holds for all of them.
//
//  - A "/sched/flush" cancels the packets of its own tag, and only those: a
//    timed bundle is "synth"'s, a "/schedule" "default"'s, the MIDI clock's
//    ticks "clock"'s. (A store that has begun to hand a packet on keeps it:
//    the scheduler the event it performs, a writer a cut bundle whose parts
//    are going, and the scheduler those parts: a cut bundle going in is
//    performed whole, whoever flushes, so its parts wait there as a kind
//    no flush names.) What it cancels that its client waits to hear of (a
//    "/sync", a query) is answered "/fail" <command> "cancelled by a flush",
//    as a cold switch answers what it discards (answer_flushed).
//  - A client that leaves leaves what it timed to its time: the scheduler
//    performs it then, as it does while the client is there, and a writer
//    hands what it held for the client on to the scheduler.
//  - A cold switch keeps for its time a packet the engine performs without
//    a World (a "/schedule" of the engine's own commands, the clock's
//    ticks); what the World would have performed goes with the World and is
//    answered as discarded (cold_switch_discards.h), but for the clock's
//    ticks, which are no client's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/ntp_time.h"

namespace orvane {

// The kinds of timed packet, each with its tag.
enum class TimedKind {
  Bundle,     // a bundle with a time tag
  Scheduled,  // a "/schedule" of a message or bundle
  ClockTick,  // the MIDI clock generator's own
  GoingPart,  // a part of a cut bundle going in, in its last half second
};

// The tag a kind is scheduled under, and the kind of a tag (a tag no
// kind has is none).
[[nodiscard]] uint32_t timed_tag_of(TimedKind kind);
[[nodiscard]] std::optional<TimedKind> timed_kind_of_tag(uint32_t tag);

// A client's packet as a timed one: its kind, what the scheduler would hold
// of it (the packet for a bundle, the inner packet of a "/schedule") and its
// time. None for a packet that runs at once or whose time is no time.
struct TimedPacket {
  TimedKind kind;
  std::span<const uint8_t> held;
  NtpTime time;
};
[[nodiscard]] std::optional<TimedPacket> timed_packet_of(const uint8_t* packet, uint32_t length);

// Whether a "/sched/flush" of flushTag cancels a packet of the kind that
// waits to be handed on.
[[nodiscard]] bool flush_cancels(uint32_t flushTag, TimedKind kind);

// What a client is told of a packet a flush cancelled.
inline constexpr char kFlushCancelReason[] = "cancelled by a flush";

// Answers, through sink, a packet of the kind a flush cancelled: held is
// what the scheduler holds of it (TimedPacket::held), or the packet a
// writer held whole (a "/schedule" is opened to its inner packet). Each
// message whose sender waits for an answer is told, in the order it sent
// them, by the walk a cold switch answers its discards with. Returns the
// messages walked. Allocates nothing.
uint32_t answer_flushed(TimedKind kind, std::span<const uint8_t> held, uint32_t sourceId, DiscardReplySink& sink);

// Whether a packet of the kind outlives its client: performed at its time
// after the client left.
[[nodiscard]] bool kept_when_its_client_leaves(TimedKind kind);

// What a cold switch does to a packet of the kind not yet performed; held
// is what the scheduler holds of it (TimedPacket::held).
enum class AtSwitch {
  KeptForItsTime,  // the engine performs it without a World: the next one's blocks time it
  Discarded,       // the World's: discarded, and answered where its client waits
  Dropped,         // no client's: gone without a word
};
[[nodiscard]] AtSwitch at_cold_switch(TimedKind kind, std::span<const uint8_t> held);

}  // namespace orvane
