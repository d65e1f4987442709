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
// "/sched/flush" of the bundles' tag performed after a packet came drops it,
// as it would have cancelled it in the scheduler; what went ahead of it
// must have been performed before that is looked for. Past the bound (of
// packets or bytes held for one client) a packet is refused: the writer
// answers its client refusalOf's "/fail" and counts it in a line
// (kHeldRefusedText).
//
// A held packet belongs to the World it was sent to, as one waiting in the
// IN ring or the scheduler does: at a cold switch the next bring-up takes
// every packet held at a place of an earlier bring-up out of every
// writer's hand (discard_held_bundles_before) and hands it, with its client
// and its place, to the switch, which answers it as it answers what the
// scheduler held for the old World. Until then none of them goes. A cut
// bundle whose parts are going (due() gave it) goes on: its first parts
// reached the IN ring.
//
// The writer keeps its own way of waiting (a stream's reader waits on its
// thread, the peer's intake looks again on the gateway's next pass):
//
//   HeldBundles held(clientId);              // one per client
//   switch (held.arrive(parts, packet, length, intake)) {
//     case HeldBundles::Arrival::Wait: ...   // move what is due first, then again
//     case HeldBundles::Arrival::Go: ...     // offer it; held.wentAhead(each part's sequence)
//     case HeldBundles::Arrival::Held: ...   // kept
//     case HeldBundles::Arrival::Refused: ...// answer refusalOf, count it
//   }
//   while (HeldBundle* due = held.due(intake)) { offer due->parts ...; held.pop(); }
//
// Threads: one writer thread per HeldBundles at a time; the bring-up takes
// what is held for an old World from another thread, under a lock of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/in_record_place.h"
#include "engine/runtime/intake_view.h"
#include "engine/runtime/ntp_time.h"
#include "engine/runtime/scheduler.h"
#include "platform/drop_count_log.h"

namespace orvane {

// How far ahead of its time a cut bundle held in a writer's hand goes into
// the IN ring: its first part is in the scheduler before it is due, though
// a writer looks only every tenth of a second.
inline constexpr int64_t kHeldBundleLead = static_cast<int64_t>(NtpTime::kUnitsPerSecond / 2);

// The line a writer counts its refusals in.
inline constexpr platform::DropLineText kHeldRefusedText{
    "[orvane] ", "timed packets held behind cut bundles not yet due: ", "packet", "packets",
    " refused past a client's bound"};

// One packet held: its parts, when it is due, its place among the IN records
// as it came (IntakeView::place), and what went ahead of it since: the last
// packet, and the one timed latest (a flush among them must have been
// performed before a flush is looked for).
struct HeldBundle {
  std::vector<uint8_t> packet;  // the packet's own copy; parts are cut from it
  AnswerParts parts;
  NtpTime due;
  InPlace place{};
  uint64_t arrival = 0;  // counts the packets held by its writer: orders those of one place
  std::optional<InRecordWatch> lastAhead;
  std::optional<InRecordWatch> latestAhead;
  NtpTime latestAheadDue;

  [[nodiscard]] bool cut() const { return parts.parts().size() > 1; }
};

struct HeldPacket;

class HeldBundles {
 public:
  // The most held for one client: what the scheduler holds of all
  // clients' timed packets (scheduler.h), where these go in the end.
  struct Bound {
    size_t packets = kSchedulerCapacity;
    size_t bytes = kSchedulerArenaBytes;
  };

  enum class Arrival {
    Wait,     // a held packet goes first: move it (due), then ask again
    Go,       // offer it now, noting each part that went (wentAhead)
    Held,     // kept in its place
    Refused,  // past the bound: nothing of it is performed
  };

  // sourceId: the client whose packets these are (0: none, as in a test
  // that answers nothing).
  explicit HeldBundles(uint32_t sourceId = 0);
  HeldBundles(uint32_t sourceId, Bound bound);
  explicit HeldBundles(Bound bound);
  ~HeldBundles();
  HeldBundles(const HeldBundles&) = delete;
  HeldBundles& operator=(const HeldBundles&) = delete;

  // A packet of the client comes, cut into parts (AnswerParts of packet):
  // what to do with it. A held one keeps its own copy.
  [[nodiscard]] Arrival arrive(const AnswerParts& parts, const uint8_t* packet, uint32_t length, IntakeView& intake);
  // A part of a packet that went (Go) was written as sequence: it went ahead
  // of every one held.
  void wentAhead(uint32_t sequence, const uint8_t* part, uint32_t length);

  // The held packet that may go now, once what a flush cancelled is
  // dropped; the same one until pop(). Null while none may.
  [[nodiscard]] HeldBundle* due(IntakeView& intake);
  // The one due() gave has gone whole: the next may go.
  void pop();

  [[nodiscard]] bool empty() const;
  [[nodiscard]] size_t packets() const;
  // The parts of every packet held.
  [[nodiscard]] size_t parts() const;
  // Drops them all (the client left).
  void clear();

  // The "/fail" a packet refused past the bound is answered: "/fail" <its
  // command, or a bundle's first, as refused_packet_name names it; "#bundle"
  // for one with none> <why> [<its first int>].
  [[nodiscard]] std::vector<uint8_t> refusalOf(const uint8_t* packet, uint32_t length) const;

 private:
  friend void discard_held_bundles_before(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded);
  // Hands every packet held at a place of a bring-up before bringUp to
  // discarded, in the order they came, and forgets it; the one going stays.
  void discardBefore(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded);
  // Whether the first held packet goes before anything else may: it is
  // going, or nothing but what went ahead of it keeps it.
  bool firstPending(IntakeView& intake) const;
  static bool aheadPerformed(HeldBundle& held, IntakeView& intake);
  // Drops every held packet a flush cancelled.
  void dropFlushed(IntakeView& intake);

  const uint32_t mSourceId;
  const Bound mBound{};
  // Taken by every call of the writer, and by the bring-up's discard.
  mutable std::mutex mMutex;
  std::deque<std::unique_ptr<HeldBundle>> mHeld;  // in the order they go
  size_t mBytes = 0;
  // No packet held came before this place (the earliest one's, or an
  // earlier one's since it went).
  InPlace mEarliestPlace{};
  bool mGoing = false;  // due() gave the first
  uint64_t mArrivals = 0;
};

// A packet held for an old World, as the bring-up hands it on: its client
// and the packet (its bytes, and its place among the IN records).
struct HeldPacket {
  uint32_t sourceId;
  const HeldBundle& bundle;
};

// The bring-up numbered bringUp (InPlace): every packet held in any
// writer's hand at a place of an earlier one is handed to discarded, the
// packets of one writer in the order they came, and forgotten. The bytes
// are valid for the call only; discarded must not wait.
void discard_held_bundles_before(uint32_t bringUp, const std::function<void(const HeldPacket&)>& discarded);

}  // namespace orvane
