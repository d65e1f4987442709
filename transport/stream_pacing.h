// StreamPacing: a stream client is never asked for replies faster than it
// takes them.
//
// A client may pipeline thousands of commands in one write, each answering
// kilobytes ("b_getn" of a thousand values). The engine answers as fast as
// its OUT ring drains, much faster than a client reads that is slowed by its
// own work or a busy machine, and the replies pile up in the program for
// that client until they pass the most a client may leave unread (4 MiB),
// which drops it although it reads. So a connection's next packet goes to
// the engine only while few of its replies wait unsent and what the packets
// it handed over before may still answer (until the engine has taken them)
// is within a budget; meanwhile its reader waits (what the connection reads
// ahead waits with it, up to its bound), and the connection's flow control
// slows the client down. At most the mark, the budget and one OUT
// ring's worth of replies in transit then wait for a client, well within
// the 4 MiB: a client that reads is never dropped for its queue, and one
// that stops reading is dropped for taking nothing, by the 2-second rule.
//
// What a packet may answer is the engine's upper bound, so the budget holds
// a few hundred small commands: the engine takes fewer a block.
//
// A bundle whose answers may pass the OUT ring goes in parts
// (answer_parts.h), and each part is paced as a packet of its own, once the
// part before it has been performed (a timed part is taken into the
// scheduler long before it answers): a bundle that answers megabytes
// reaches a client that reads steadily as fast as it reads, and never past
// its limit. What the client sent after such a bundle waits until all of it
// has been performed, so that nothing it sent later passes a due part
// still waiting for room. Its parts are all for the World its first went
// to: a cold switch that comes while some are still to go takes them
// (held_bundles.h) and answers them, and what the client sent after the
// bundle goes on to the new World.
//
// A cut bundle timed further ahead than kHeldBundleLead is held here,
// whole, until it comes within that lead of its time: its parts go then, as
// above. A client may hold several, and what it sends that must wait for
// one is held with them (held_bundles.h), so the reader goes on reading:
// what would be performed before them anyway goes ahead of them, a
// "/sched/flush" and a "/sync" included; a "/sched/flush" performed after
// a held packet came drops it by the packet's own tag, and answers it, as
// it would have cancelled it in the scheduler; a client that leaves first hands them on
// for their time (forget), as the scheduler keeps what it timed. Past the
// bound of what one client, or all together, may have held, a packet is
// refused: its client is answered a "/fail" for each of its messages,
// after what it sent before is answered and before anything it sends later
// is, and a line counts it. What
// a client timed, held or handed on, is watched until the engine has
// performed it (timedPending), so that a client that ends its side is
// answered that too before its connection closes.
//
//   StreamPacing pacing(intake, {.unsentReplyBytes = ..., .taking = ...});
//   const InPlace place = pacing.read();            // bytes of the client were read
//   ...                                             // (its reader reads ahead)
//   if (!pacing.deliver(id, packet, length, offer, {came, place})) return false;   // the program stops
//   if (!pacing.idle(id, offer)) return false;      // whenever the reader wakes
//   ...
//   pacing.forget(id);                              // after its last packet
//
// Threads: deliver, idle, admit, offered and forget for one client come
// from its reader thread, one at a time; different clients' readers run
// concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/held_bundles.h"
#include "engine/runtime/intake_view.h"
#include "engine/runtime/packet_facts.h"
#include "engine/services/packet_came.h"
#include "platform/drop_count_log.h"
#include "transport/stream_read.h"

namespace orvane {

// What the pacer asks of the program besides the engine's intake.
struct StreamPacingProbes {
  // The bytes of replies waiting in the program for a client, unsent.
  std::function<size_t(uint32_t clientId)> unsentReplyBytes;
  // False once the program takes no more packets: a wait ends.
  std::function<bool()> taking;
  // A client left with packets in hand: so many handed on for their time,
  // so many dropped (may be empty).
  std::function<void(uint32_t clientId, const HeldBundles::Left& left)> left{};
  // Sends a reply to the client: a refused packet's "/fail"s (may be
  // empty). False when the program had no room for it now.
  std::function<bool(uint32_t clientId, const uint8_t* reply, uint32_t length)> answer{};
  // Waits, bounded, until the program has handed on to their clients the
  // answers sent so far; false when it did not (may be empty).
  std::function<bool()> handOn{};
  // Whether the client's connection was dropped (a reset): what it holds
  // is no longer let go as it falls due, but handed on by its leaving
  // (forget), which says so (may be empty).
  std::function<bool(uint32_t clientId)> dropped{};
};

// How near its latest time what a client timed must lie for the end of its
// stream to wait for its answers: well within the most an ended connection
// waits for them (osc-net's answer limit), so that the wait ends with the
// answers rather than the limit; a client that times further ahead is let go
// at once.
inline constexpr int64_t kEndAwaitsTimedWithin = static_cast<int64_t>(30 * NtpTime::kUnitsPerSecond);

struct StreamPacingLimits {
  // A client's next packet waits while this many bytes of its replies wait
  // unsent...
  size_t unsentMark = size_t{1} << 20;
  // ... or while its packets not yet taken may answer more than this (a
  // packet is always let go when nothing it follows is outstanding).
  uint64_t answerBudget = uint64_t{2} << 20;
  // How often a waiting reader looks again.
  std::chrono::microseconds poll{500};
};

class StreamPacing {
 public:
  // intake: what the engine has done with the packets offered (not owned).
  StreamPacing(IntakeView& intake, StreamPacingProbes probes, StreamPacingLimits limits = {});

  // Hands the packet of clientId to offer, each of its parts as soon as it
  // may go. offer(part, length, came, &sequence, claim) waits for room in
  // the engine's intake, false when there is none in time or the write
  // refused the claim (when not null): a cut bundle's part is for one
  // World, and is not written once a bring-up has reset the IN ring
  // (InRingClaim). came is when the packet was read (read.came; when it came
  // to deliver when unknown), held here meanwhile or not. False when the program stopped taking packets
  // meanwhile or offer failed; the parts offered before stay offered.
  using Offer = std::function<bool(const uint8_t* part, uint32_t length, PacketCame came, uint32_t* sequence,
                                   InRingClaim* claim)>;
  [[nodiscard]] bool deliver(uint32_t clientId, const uint8_t* packet, uint32_t length, const Offer& offer,
                             const StreamRead& read = {});
  // The client's reader woke: what is held that may go now goes (and the
  // reader waits until it has been performed), what a flush cancelled is
  // let go. False as deliver's.
  [[nodiscard]] bool idle(uint32_t clientId, const Offer& offer);
  // Bytes of a client were read (by the thread that reads its connection
  // ahead): the packets they complete were sent to the World the IN ring
  // serves now, the place given, which deliver is given with each of them
  // (StreamRead::place). A timed one that waits in the reader's hand (read
  // ahead, or behind a cut bundle whose parts are going) until a cold
  // switch has replaced that World is discarded and answered as the switch
  // answers what it discards (HeldBundles::Arrival::Discarded), after what
  // the switch answered and before anything the client sent after it. Any
  // thread; never waits.
  [[nodiscard]] InPlace read();
  // Whether something the client timed is still to come while the latest
  // time it sent lies within kEndAwaitsTimedWithin: a packet held for its
  // time, or one handed to the engine whose time (or a later one handed on
  // before it) the engine has not performed yet. A cold switch since
  // settles what it discarded, not a "/schedule" it may have kept for its
  // time: that stays to come until the new World's blocks have performed
  // the latest time of any. A client that timed something further ahead
  // waits for none of it. Asked by the client's reader, as deliver is.
  [[nodiscard]] bool timedPending(uint32_t clientId);
  // The client's connection ended, after its last packet: what is still
  // held for it is offered now, whole, for the scheduler to perform at its
  // time, as the rules keep what a leaving client timed
  // (HeldBundles::leave); without offer, or once the program stops
  // taking packets, it is dropped.
  void forget(uint32_t clientId, const Offer& offer = {});

  // What deliver does for each part. Before a packet of clientId that may
  // answer answerBytes goes to the engine: waits until it may. False when
  // the program stopped taking packets meanwhile.
  [[nodiscard]] bool admit(uint32_t clientId, uint64_t answerBytes);
  // The packet admit let go was taken into the engine's intake as sequence.
  void offered(uint32_t clientId, uint32_t sequence, uint64_t answerBytes);

 private:
  // Waits until the engine has performed the part watched; false when the
  // program stopped taking packets meanwhile.
  [[nodiscard]] bool performed(InRecordWatch& watch);

  struct Outstanding {
    explicit Outstanding(uint32_t clientId) : held(clientId) {}
    std::deque<std::pair<uint32_t, uint64_t>> packets;  // sequence, answer bound; oldest first
    uint64_t answerBytes = 0;
    HeldBundles held;
    // The last timed packet handed to the engine, watched with the latest
    // time of any handed on (all of them are taken once it is), and the
    // bring-up it went to: a cold switch discards and answers what the
    // World it was sent to had not performed...
    std::optional<InRecordWatch> latestTimed;
    uint32_t latestTimedBringUp = 0;
    // ... but for a "/schedule" of the engine's own commands, which keeps
    // its time in the next World's scheduler: the latest time of any
    // "/schedule" handed on and not yet performed is watched on there.
    std::optional<NtpTime> latestScheduled;
    // The latest time of any packet delivered, held or handed on.
    NtpTime latestDue{};
    // A refusal (or what a flush cancelled) was answered and not yet seen
    // handed on.
    bool refusalsUnsent = false;
  };

  // Answers a packet the held bound refused and counts it; false once the
  // program stops.
  [[nodiscard]] bool refuse(uint32_t clientId, Outstanding& outstanding, const uint8_t* packet, uint32_t length);
  // Answers a packet read for a World since replaced, once the new World
  // has run a block; false once the program stops.
  [[nodiscard]] bool discard(uint32_t clientId, Outstanding& outstanding, const uint8_t* packet, uint32_t length);
  // Waits until the engine has taken every packet the client handed it;
  // false once the program stops.
  [[nodiscard]] bool earlierTaken(Outstanding& outstanding);
  // Answers what a flush cancelled in the client's hand (HeldBundles::
  // answerFlushed), as a refusal is answered.
  void answerFlushed(uint32_t clientId, Outstanding& outstanding);
  struct ToClient;
  // Before a packet of the client goes to the engine: the refusals answered
  // before it have been handed on (handOn), so that they reach the client
  // before anything the packet answers. False once the program stops.
  [[nodiscard]] bool answersHandedOn(Outstanding& outstanding);
  // The passes an answer that finds no room waits for, at most.
  static constexpr uint32_t kHandOnPassesPerAnswer = 4;

  Outstanding& outstandingOf(uint32_t clientId);
  // A packet of one part, noted as gone ahead of what is held (when aheadOf
  // is given).
  [[nodiscard]] bool offerParts(uint32_t clientId, const AnswerParts& parts, const PacketFacts& facts,
                                const Offer& offer, HeldBundles* aheadOf = nullptr);
  // The parts of the cut bundle going in held (due() or goes() gave it), in
  // order, each once the one before it has been performed, then until the
  // last has been; each noted as gone ahead of what is held when ahead, and
  // each with when the bundle came. A cold switch that takes the rest ends
  // it (true).
  [[nodiscard]] bool moveGoing(uint32_t clientId, HeldBundles& held, const Offer& offer, bool ahead);
  // Offers one packet of a single part, whose facts are read; its sequence
  // goes to *sequence.
  [[nodiscard]] bool offerWhole(uint32_t clientId, std::span<const uint8_t> part, const PacketFacts& facts,
                                const Offer& offer, uint32_t* sequence);
  // Counts a part offered as sequence, of those facts, that may answer
  // answerBytes.
  void noteOffered(uint32_t clientId, uint32_t sequence, const PacketFacts& facts, uint64_t answerBytes);
  // Offers each held packet that may go now, in turn, until none may; with
  // untilDropped, none after the client's connection was dropped.
  [[nodiscard]] bool release(uint32_t clientId, Outstanding& outstanding, const Offer& offer,
                             bool untilDropped = false);
  // Drops the packets the engine has taken (it takes them in order).
  void settle(Outstanding& outstanding) const;

  IntakeView& mIntake;
  const StreamPacingProbes mProbes;
  const StreamPacingLimits mLimits;
  platform::DropCountLog mRefused{kHeldRefusedText};
  // Guards the map's shape only: an entry is read and changed by its
  // client's reader alone, and unordered_map entries stay where they are.
  std::mutex mMutex;
  std::unordered_map<uint32_t, Outstanding> mClients;
};

}  // namespace orvane
