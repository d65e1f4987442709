// HeldBundles: the packets a writer of the IN ring keeps in hand for one
// client while a cut bundle of its is not yet due.
//
// A bundle cut into parts (answer_parts.h) goes into the IN ring a part at a
// time, each once the one before it has been performed; in the scheduler
// long before its time, its first part would hold everything the client
// sends after it. So a cut bundle timed further ahead than kHeldBundleLead
// is held in the writer's hand until it comes within that lead of its time,
// and the writer goes on reading its client meanwhile. A client may hold
// several: each waits here, in the order the scheduler would perform them
// whole (by time, and in the order they came at the same time).
//
// What the client sends while some are held:
//  - what would be performed before every one of them anyway (it runs at
//    once, or is timed earlier, and is not itself a cut bundle held for
//    its time) goes ahead: a "/sched/flush" and a "/sync" included;
//  - anything else (timed at or after a held one) is held with them, in its
//    place, since a held bundle's later parts may run a little after its
//    time and the scheduler would otherwise perform it among them.
// A held packet goes once every one before it has gone and been performed,
// a cut bundle once it has come within the lead of its time as well. A
// "/sched/flush" performed after a packet came drops it when it would have
// cancelled it in the scheduler, by the packet's own tag
// (timed_packet_rules.h: a bundle's is "synth", a "/schedule"'s "default");
// what went ahead of it must have been performed before that is looked
// for, and the client's own flush before anything it sent after the flush
// goes. What a flush drops is answered as the scheduler answers what it
// cancels ("/fail" <command> "cancelled by a flush" for each message its
// client waits on, timed_packet_rules.h), in the order the client sent it,
// before anything the client sent after (answerFlushed). A client that leaves hands on what it held, as the rules keep
// it, for the scheduler to perform at its time (leave). Past the bound of one client (packets or bytes held), or of all
// clients together (packets, and what they really cost: their copies and their parts), a packet is refused: the writer
// answers each message of it "/fail" as a full scheduler does (refuse) and counts it in a line (kHeldRefusedText).
//
// A held packet belongs to the World it was sent to, as one waiting in the
// IN ring or the scheduler does: at a cold switch the next bring-up takes
// every packet held at a place of an earlier bring-up out of every
// writer's hand (discard_held_bundles_before) and hands it, with its client
// and its place, to the switch, which answers it as it answers what the
// scheduler held for the old World. Until then none of them goes.
//
// So is a timed packet that its writer read from its client before the
// bring-up began and has not yet handed on (it waited behind a cut bundle
// whose parts were going, in the writer's own buffer): the writer notes
// where the IN ring stood when it read it (PacketFacts::readAt), and
// arrive() gives it as Discarded once a later World serves; the writer
// answers it (discard) once that World has run a block, so after what the
// switch answered, and after what the client sent before it, as it answers
// a refusal. What the switch keeps for its time (timed_packet_rules.h) goes
// on as any other packet.
//
// So does a cut bundle whose parts are going (due() gave it, or goes() for
// one that goes at once), whose parts reach the IN ring one after another
// at the pace its client takes its answers: all of them are for the World
// its place names. The writer asks before each part (nextPart); once
// another bring-up has begun, no part goes, and the bring-up takes the
// parts not yet gone, as packets of their own in the bundle's place among
// what the client sent (after the parts that went, before what came after
// it). Each part is written with the claim nextPart aims at its bundle's
// World (partClaim; InRingClaim, engine/services/ring.h): the IN ring's
// reset for a later bring-up refuses it under the writer lock the write
// takes, and a part written before the reset is noted so inside the write.
// So each part is either in the old World's ring (and its discards) or not
// written (and taken with the rest): the bring-up waits for no writer, and
// a writer whose write waits for room stops once its part is refused.
//
// The parts of the one going go by one sequence (GoingParts, below: the
// next part once the one before it has been performed, room for its
// answers, its World claimed, written, noted); the writer keeps only its
// own way of waiting (a stream's reader waits on its thread, the peer's
// intake looks again on the gateway's next pass):
//
//   HeldBundles held(clientId);              // one per client
//   const PacketFacts facts = PacketFacts::read(packet, length, PacketCame::now());
//   switch (held.arrive(parts, facts, packet, length, intake)) {
//     case HeldBundles::Arrival::Wait: ...   // move what is due first, then again
//     case HeldBundles::Arrival::Go: ...     // one part: offer it, held.wentAhead(its sequence); cut: goes()
//     case HeldBundles::Arrival::Held: ...   // kept
//     case HeldBundles::Arrival::Refused: ...// held.refuse(...) answers it; count it
//     case HeldBundles::Arrival::Discarded: ... // once the new World ran a block, held.discard(...) answers it
//   }
//   while (held.due(intake)) { GoingParts::move(held, intake, writer, false) ...; held.pop(); }
//
// Threads: one writer thread per HeldBundles at a time; the bring-up takes
// what is held for an old World from another thread, under a lock of each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/discarded_commands.h"
#include "engine/runtime/in_record_place.h"
#include "engine/runtime/intake_view.h"
#include "engine/runtime/ntp_time.h"
#include "engine/runtime/packet_facts.h"
#include "engine/runtime/scheduler.h"
#include "engine/runtime/timed_packet_rules.h"
#include "engine/services/ring.h"
#include "platform/drop_count_log.h"

namespace orvane {

// How far ahead of its time a cut bundle held in a writer's hand goes into
// the IN ring: its first part is in the scheduler before it is due, though
// a writer looks only every tenth of a second.
inline constexpr int64_t kHeldBundleLead = static_cast<int64_t>(NtpTime::kUnitsPerSecond / 2);

// The line a writer counts its refusals in.
inline constexpr platform::DropLineText kHeldRefusedText{
    "[orvane] ", "timed packets held behind cut bundles not yet due: ", "packet", "packets",
    " refused past the bound of what is held"};

// One packet held: its parts, when it is due, when it came to this process
// and its place among the IN records as it came (IntakeView::place), and
// what went ahead of it since: the last packet, and the one timed latest (a
// flush among them must have been performed before a flush is looked for).
struct HeldBundle {
  std::vector<uint8_t> packet;  // the packet's own copy; parts are cut from it
  AnswerParts parts;
  TimedKind kind = TimedKind::Bundle;
  NtpTime due;
  // Each of its records carries it into the IN ring, however long it was
  // held: the engine orders it by when it came against what fell due, as
  // it would have had it gone at once (in_record_came.h).
  PacketCame came;
  InPlace place{};
  uint64_t arrival = 0;  // counts the packets held by its writer: orders those of one place
  std::optional<InRecordWatch> lastAhead;
  std::optional<InRecordWatch> latestAhead;
  NtpTime latestAheadDue;
  // While its parts go: the next one, and the place after the last one
  // written (what came later stands after it).
  size_t nextPart = 0;
  std::optional<InPlace> afterParts;
  // The last part written, watched until it has been performed: the next
  // goes only then.
  std::optional<InRecordWatch> lastPart;
  // What it costs to hold (HeldTotal).
  size_t cost = 0;

  [[nodiscard]] bool cut() const { return parts.parts().size() > 1; }
};

struct HeldPacket;

// What every writer's hand holds together, across all clients: as the
// scheduler's store is one for all clients, no number of clients may hold
// more in their writers' hands than it holds (kSchedulerCapacity packets),
// counted at what a held packet really takes (its copy, its parts and its
// record; kSchedulerArenaBytes of that).
class HeldTotal {
 public:
  struct Bound {
    size_t packets = kSchedulerCapacity;
    size_t bytes = kSchedulerArenaBytes;
  };
  HeldTotal() = default;
  explicit HeldTotal(Bound bound) : mBound(bound) {}
  HeldTotal(const HeldTotal&) = delete;
  HeldTotal& operator=(const HeldTotal&) = delete;

  // Takes a packet of that cost into the total; false (nothing taken) past
  // the bound.
  [[nodiscard]] bool take(size_t cost);
  void give(size_t cost);
  [[nodiscard]] size_t packets() const { return mPackets.load(std::memory_order_relaxed); }
  [[nodiscard]] size_t bytes() const { return mBytes.load(std::memory_order_relaxed); }
  [[nodiscard]] const Bound& bound() const { return mBound; }

 private:
  const Bound mBound{};
  std::mutex mMutex;  // take's test and add are one step
  std::atomic<size_t> mPackets{0};
  std::atomic<size_t> mBytes{0};
};

// The program's one total.
HeldTotal& held_total();

class HeldBundles {
 public:
  // The most held for one client: what the scheduler holds of all
  // clients' timed packets (scheduler.h), where these go in the end.
  struct Bound {
    size_t packets = kSchedulerCapacity;
    size_t bytes = kSchedulerArenaBytes;
  };

  enum class Arrival {
    Wait,       // a held packet goes first, or what a flush cancelled is answered first:
                // move it (due), answer it (answerFlushed), then ask again
    Go,         // offer it now, noting each part that went (wentAhead)
    Held,       // kept in its place
    Refused,    // past the bound: nothing of it is performed
    Discarded,  // read for a World a cold switch has since replaced: that World's,
                // answered as the switch answers what it discards (discard)
  };

  // sourceId: the client whose packets these are (0: none, as in a test
  // that answers nothing); total: what all clients' hands hold.
  explicit HeldBundles(uint32_t sourceId = 0);
  HeldBundles(uint32_t sourceId, Bound bound, HeldTotal& total = held_total());
  explicit HeldBundles(Bound bound);
  ~HeldBundles();
  HeldBundles(const HeldBundles&) = delete;
  HeldBundles& operator=(const HeldBundles&) = delete;

  // A packet of the client comes, cut into parts (AnswerParts of packet),
  // its facts read as it came: what to do with it. A held one keeps its own
  // copy, and when it came. It waits while a "/sched/flush" of the client
  // that went ahead of what is held is not yet performed, and while what a
  // flush cancelled here is not yet answered (answerFlushed): those answers
  // come first.
  [[nodiscard]] Arrival arrive(const AnswerParts& parts, const PacketFacts& facts, const uint8_t* packet,
                               uint32_t length, IntakeView& intake);
  // A part of a packet that went (Go) was written as sequence: it went ahead
  // of every one held.
  void wentAhead(uint32_t sequence, const uint8_t* part, uint32_t length);

  // The held packet that may go now, once what a flush cancelled is
  // dropped; the same one until pop(). Null while none may.
  [[nodiscard]] HeldBundle* due(IntakeView& intake);
  // A cut packet that arrive() let go (Go) goes as the held ones do once
  // due, ahead of them: its parts one by one (nextPart), for the World of
  // the place it came at; pop() once they have gone. Keeps its own copy,
  // and when it came (facts.came).
  HeldBundle* goes(const PacketFacts& facts, const uint8_t* packet, uint32_t length, IntakeView& intake);

  // Of the packet going (due() or goes() gave it), the steps GoingParts
  // takes:
  enum class Turn {
    Part,   // the next part, in *part: admit it, then write it with partClaim()
    Wait,   // the part before is not yet performed, or another bring-up has
            // begun and not yet taken the rest: ask again
    Done,   // every part went
    Taken,  // a cold switch took the parts not yet gone (and answers them)
  };
  [[nodiscard]] Turn nextPart(IntakeView& intake, std::span<const uint8_t>* part);
  // When the packet going came: every part of it carries that.
  [[nodiscard]] PacketCame goingCame() const;
  // What the part nextPart gave is written with: aimed at its bundle's
  // World, refused once the IN ring serves a later one. The writer's alone
  // until partWent.
  [[nodiscard]] InRingClaim& partClaim() { return mPartClaim; }
  // The part nextPart gave was written as sequence; nullopt: it was not (no
  // room yet, or its claim was refused), and goes again unless a bring-up
  // takes it.
  void partWent(std::optional<uint32_t> sequence);

  // The one due() or goes() gave has gone whole, or was taken: the next
  // may go.
  void pop();

  // The client left: each packet held that the rules keep when its client
  // leaves (kept_when_its_client_leaves) is handed to write, part after
  // part, at once, for the scheduler to perform at its time; write(part,
  // when its packet came, claim, &sequence) false ends it. Each is written
  // with the claim of its World (InRingClaim; the rest of the one going
  // marked as a going part), as a part is: a bring-up that begins after the
  // packet was taken from here has the IN ring refuse it (write false with
  // claim.refused), and it is dropped, the packets after it still handed
  // on. What is not handed on (not kept, for a World gone, or after write
  // failed) is dropped. Nothing is held after.
  struct Left {
    size_t handedOn = 0;  // packets
    size_t dropped = 0;   // packets
    size_t droppedParts = 0;
  };
  using WritePart =
      std::function<bool(std::span<const uint8_t> part, PacketCame came, InRingClaim& claim, uint32_t* sequence)>;
  Left leave(IntakeView& intake, const WritePart& write);

  [[nodiscard]] bool empty() const;
  [[nodiscard]] size_t packets() const;
  // The parts of every packet held.
  [[nodiscard]] size_t parts() const;
  // Drops them all (the client left).
  void clear();

  // Answers, through sink, the packets a flush cancelled here (arrive() and
  // due() drop them), in the order the client sent them, as the scheduler
  // answers those it cancels (answer_flushed). The sink may wait: nothing
  // is held locked meanwhile. With mayAnswer, a packet goes only once it
  // says there is room for its answers (it is given the packet's kind and
  // bytes); the rest wait for the next call. False while some wait.
  using MayAnswer = std::function<bool(TimedKind kind, std::span<const uint8_t> packet)>;
  bool answerFlushed(DiscardReplySink& sink, const MayAnswer& mayAnswer = {});
  // Whether packets a flush cancelled wait for answerFlushed.
  [[nodiscard]] bool flushedToAnswer() const;

  // Answers a packet arrive() refused through sink, as a full scheduler's
  // refusal is answered (answer_refused_packet): each message "/fail"
  // <command or address> <why> [<its first int>], a "/schedule"d one named
  // whole with its time. Returns the messages answered for.
  uint32_t refuse(const uint8_t* packet, uint32_t length, DiscardReplySink& sink) const;

  // Answers a packet arrive() gave as Discarded through sink, as a cold
  // switch answers a timed packet it discards: each message whose sender
  // waits "/fail" <command> "discarded by a cold switch" [<its first int>].
  // Returns the messages walked.
  uint32_t discard(const uint8_t* packet, uint32_t length, DiscardReplySink& sink) const;

 private:
  friend void discard_held_bundles_before(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded);
  // Hands every packet held at a place of a bring-up before bringUp to
  // discarded, in the order they came, and forgets it; the one going stays.
  void discardBefore(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded);
  // Whether the World a packet held at that place is for is gone (a later
  // bring-up has begun), or the rest of the one going was taken.
  [[nodiscard]] bool worldGone(const HeldBundle& held, IntakeView& intake) const;
  // Whether a packet read at facts.readAt was sent to a World gone before
  // the one that bring-up numbers, and the switch discards such a packet.
  [[nodiscard]] static bool sentToWorldGone(const PacketFacts& facts, const uint8_t* packet, uint32_t length,
                                            uint32_t bringUp);
  // Whether the first held packet goes before anything else may: it is
  // going, or nothing but what went ahead of it keeps it.
  bool firstPending(IntakeView& intake) const;
  static bool aheadPerformed(HeldBundle& held, IntakeView& intake);
  // Drops every held packet a flush cancelled, keeping it for its answers
  // (answerFlushed).
  void dropFlushed(IntakeView& intake);

  // Drops the first held, its cost given back. Under mMutex.
  void dropFront();
  // What holding a packet costs.
  static size_t costOf(const HeldBundle& held);

  const uint32_t mSourceId;
  const Bound mBound{};
  HeldTotal& mTotal;
  // Which bound refused the last packet arrive() refused, and whether it
  // was itself a cut bundle held for its time (else held behind one).
  bool mTotalRefused = false;
  bool mRefusedForItsTime = false;
  // Taken by every call of the writer, and by the bring-up's discard.
  mutable std::mutex mMutex;
  // The part of the one going being written: written inside the IN ring's
  // write, under its writer lock; read by the bring-up's discard, which
  // comes after the ring's reset has taken that lock; made ready again by
  // nextPart and partWent under mMutex.
  InRingClaim mPartClaim{.goingPart = true};
  std::deque<std::unique_ptr<HeldBundle>> mHeld;  // in the order they go
  // Dropped by a flush, not yet answered.
  struct Flushed {
    uint64_t arrival;
    TimedKind kind;
    std::vector<uint8_t> packet;
  };
  std::deque<Flushed> mFlushed;
  // The last "/sched/flush" of the client that went ahead of what is held,
  // until it has been performed: what it cancels here is answered before
  // anything the client sent after it goes (arrive() waits meanwhile).
  std::optional<InRecordWatch> mFlushAhead;
  size_t mBytes = 0;
  // No packet held came before this place (the earliest one's, or an
  // earlier one's since it went).
  InPlace mEarliestPlace{};
  bool mGoing = false;  // due() or goes() gave the first
  bool mTaken = false;  // a bring-up took the rest of the one going
  uint64_t mArrivals = 0;
};

// The one sequence of a cut bundle's parts (due() or goes() gave the
// bundle): each part once the one before it has been performed, once the
// writer has room for its answers, while its World is there, written, and
// noted; then until the last has been performed. The writer says only how
// it waits.
class PartWriter {
 public:
  enum class Result {
    Done,     // admitted, or written (with its sequence)
    NotNow,   // not now: the writer looks again later
    Stopped,  // the program takes no more packets
  };
  // Whether the part, that may answer answerBytes, may go now.
  virtual Result admit(std::span<const uint8_t> part, uint64_t answerBytes) = 0;
  // Writes it into the IN ring with the claim (InRingClaim: a write it
  // refuses ends at once, and the part is taken with the rest), its
  // sequence into *sequence; facts are the part's, read once, with when
  // the bundle came (facts.came).
  virtual Result write(std::span<const uint8_t> part, const PacketFacts& facts, uint64_t answerBytes,
                       InRingClaim& claim, uint32_t* sequence) = 0;
  // Nothing may go yet (the part before is not yet performed, a bring-up
  // has begun): Done once the writer has waited a little and asks again,
  // NotNow to come back later.
  virtual Result pause() = 0;

 protected:
  ~PartWriter() = default;
};

struct GoingParts {
  enum class Moved {
    AllGone,  // every part went and was performed, or a cold switch took the rest
    NotYet,   // the writer comes back (PartWriter::NotNow)
    Stopped,
  };
  // Moves the parts of the bundle going in held; each one written is noted
  // as gone ahead of what is held when ahead. Each part carries to the IN
  // ring when the bundle came (HeldBundle::came), whether it went at once
  // or was held.
  static Moved move(HeldBundles& held, IntakeView& intake, PartWriter& writer, bool ahead);
};

// A packet held for an old World, as the bring-up hands it on: its client
// and the packet (its bytes, and its place among the IN records).
struct HeldPacket {
  uint32_t sourceId;
  std::span<const uint8_t> packet;
  // Its place: where it came, or, for what came after a cut bundle whose
  // parts went, after them.
  InPlace place;
};

// The bring-up numbered bringUp (InPlace): every packet held in any
// writer's hand at a place of an earlier one is handed to discarded, the
// packets of one writer in the order they came, and forgotten. The bytes
// are valid for the call only; discarded must not wait.
void discard_held_bundles_before(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded);

}  // namespace orvane
