// IntakeView: what a writer of the IN ring learns of the engine's intake.
//
// A writer that paces a client by what the engine has done with its packets
// (a stream connection's, transport/stream_pacing.h; the peer plane's,
// engine/host/control/peer_intake.h) and holds its cut bundles until they
// are nearly due (held_bundles.h) asks the intake through this view: whether
// a record it wrote has been taken, whether a packet has been performed, how
// near the engine's blocks have come to a time, where the next record will
// stand, and whether a flush of a kind of timed packet was performed since
// a place. The engine's IN reader implements it (command_intake.h); a test
// gives one it moves.
//
// Threads: any thread but the audio thread.
#pragma once

#include <cstdint>

#include "engine/runtime/in_record_place.h"
#include "engine/runtime/ntp_time.h"
#include "engine/runtime/timed_packet_rules.h"
#include "engine/services/packet_came.h"

namespace orvane {

// A packet written to the IN ring, watched until the engine has performed
// it (IntakeView::performed): one that runs at once is performed when it is
// taken; a timed one (a bundle with a time tag, a "/schedule") once it is
// taken and the scheduler, at the end of a later block, holds nothing due at
// its time or before (what waits there for room for its answers holds it
// back; what the scheduler dropped or cancelled counts as performed). A
// writer that moves a cut bundle's parts (answer_parts.h) at the pace of its
// client's room lets a part go only once the one before it has been
// performed: a timed part is taken into the scheduler at once, long before
// its answers come. One watch is asked by one thread at a time.
struct InRecordWatch {
  InRecordWatch(uint32_t sequence, const uint8_t* packet, uint32_t length);

  uint32_t sequence;
  NtpTime due{};  // immediate for a packet that runs at once
  // The count of blocks ended at which the scheduler's state covers the
  // packet, once it was seen taken; 0 before (kept by the view).
  uint64_t coveredAt = 0;
};

class IntakeView {
 public:
  // Whether the IN record of that sequence number (write_in_ring's) has
  // been taken, so that whatever it answers at once is in the OUT ring or
  // beyond. Records are taken in the order written, so one still waiting in
  // the ring holds back every record after it. True when the ring is empty
  // and while the engine is down (nothing there will be taken).
  virtual bool taken(uint32_t sequence) = 0;
  // Whether the engine has performed the packet watched; true while the
  // engine is down.
  virtual bool performed(InRecordWatch& watch) = 0;
  // Whether the engine's blocks have come within `lead` of due, so that a
  // packet written now may come too late to be performed at its time. True
  // before the first block (nothing is timed yet).
  virtual bool dueWithin(NtpTime due, int64_t lead) = 0;
  // The place the next record written takes among the IN records.
  virtual InPlace place() = 0;
  // Whether a "/sched/flush" that cancels packets of the kind
  // (timed_packet_rules.h) was performed since a record at or after that
  // place was taken. A flush the scheduler performs counts from the last
  // record taken before it.
  virtual bool flushedSince(InPlace place, TimedKind kind) = 0;
  // Whether a block of the World that bring-up numbers (InPlace), or of a
  // later one, has ended: what the cold switch before that World answered
  // has been handed on by then. A view with no blocks of its own says so.
  virtual bool blockEndedIn(uint32_t bringUp) {
    (void)bringUp;
    return true;
  }
  // A command the writer keeps in its hand, not yet written, came then
  // (unknown: none waits): what falls due from then on waits for it, as for
  // a record left in the IN ring, for at most kWriterHoldsMost. One writer
  // tells it (the peer plane's intake, whose commands wait in the peer's
  // own ring); it tells it again after every look, and before it tells
  // that none waits it has written what waited.
  virtual void waitsSince(PacketCame came) { (void)came; }

 protected:
  ~IntakeView() = default;
};

}  // namespace orvane
