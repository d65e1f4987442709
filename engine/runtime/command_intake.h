// Command intake: the audio thread's reader of the IN ring.
//
// At the start of every block process_audio reads up to 32 records. A bundle
// whose time tag is 2 or more, and a "/schedule" message, go into the
// scheduler (a bundle whose time has passed comes out due in the same block);
// every other packet, bundles tagged 0 or 1 included, goes at once to the
// router. A packet that runs at once and needs large buffer memory not
// mapped yet stays in the ring, with everything behind it, until the heap's
// keeper has mapped it (buffer_memory_lookahead.h); so does one whose answers
// the OUT ring has no room for yet (answer_room.h), and one that must wait
// for a background load while no more packets can wait (load_order.h). A
// timed packet the scheduler cannot take is answered "/fail"
// (engine_scheduler.h) once the OUT ring has room for its answers, and
// waits in the ring until then.
//
// Other threads reach the reader only through a request taken at the start
// of the next block: a sequence-tracking reset.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/ntp_time.h"
#include "engine/services/ring.h"

namespace orvane {

// Records the IN reader takes per block at most.
inline constexpr uint32_t kInRecordsPerBlock = 32;

// Reads the IN ring of an engine area with the common read loop, taking each
// record to the scheduler or the router. counters: records, errors, gaps and
// records numbered ahead (no byte counter). Damage, and a record not after
// the last one read, stop it where it is; a record numbered ahead of the
// sequence counter is set aside alone (RingDamage::Hold). Returns the number
// of records consumed.
uint32_t drain_in_ring(uint8_t* area, uint32_t size, RingControlBlock* control, int64_t* lastSeq,
                       const RingCounters& counters, uint32_t limit, RingStop* stop);

// Any thread: the next block forgets the last IN sequence number, so its
// first record is never counted as a gap.
void intake_request_sequence_reset();

// Bring-up: no last sequence, no reset requested; registers the scheduler's
// intake hook (engine_scheduler.h).
void intake_reset();

// Any thread, while the engine is up: whether the IN record of that sequence
// number (write_in_ring's) has been taken, so that whatever it answers at
// once is in the OUT ring or beyond. Records are taken in the order written,
// so one still waiting in the ring holds back every record after it. True
// when the ring is empty and before bring-up (nothing there will be taken).
[[nodiscard]] bool in_record_taken(uint32_t sequence);

// A packet written to the IN ring, watched until the engine has performed
// it: one that runs at once is performed when it is taken (in_record_taken);
// a timed one (a bundle with a time tag, a "/schedule") once it is taken and
// the scheduler, at the end of a later block, holds nothing due at its time
// or before (what waits there for room for its answers holds it back; what
// the scheduler dropped or cancelled counts as performed). True before
// bring-up. A writer that moves a cut bundle's parts (answer_parts.h) at the
// pace of its client's room lets a part go only once the one before it has
// been performed: a timed part is taken into the scheduler at once, long
// before its answers come.
//
// Threads: any thread but the audio thread; one watch is asked by one
// thread at a time.
class InRecordWatch {
 public:
  InRecordWatch(uint32_t sequence, const uint8_t* packet, uint32_t length);

  [[nodiscard]] bool performed();

 private:
  uint32_t mSequence;
  NtpTime mDue;  // immediate for a packet that runs at once
  // The count of blocks ended at which the scheduler's state covers the
  // packet, once it was seen taken; 0 before.
  uint64_t mCoveredAt = 0;
};

// process_audio, at the end of every block: publishes what the scheduler
// still holds, for InRecordWatch, and the end of the block, for
// intake_due_within.
void intake_publish_scheduler_state(NtpTime blockEnd);

// Any thread: whether the engine's blocks have come within `lead` of due, so
// that a packet written now may come too late to be performed at its time.
// True before the first block (nothing is timed yet).
[[nodiscard]] bool intake_due_within(NtpTime due, int64_t lead);

// How far ahead of its time a cut bundle held in a writer's hand goes into
// the IN ring: its first part is in the scheduler before it is due, though
// a writer looks only every tenth of a second.
inline constexpr int64_t kHeldBundleLead = static_cast<int64_t>(NtpTime::kUnitsPerSecond / 2);

// A writer that keeps a cut bundle's parts in hand while it is not yet due
// (held_bundles.h) must drop them when a "/sched/flush" of
// the bundles' tag is performed after the bundle came, as the scheduler
// would have cancelled it. The bundle's place among the IN records is the
// sequence number the next record would get when it came, with the count of
// bring-ups before it (in_sequence_next: the ring numbers afresh from each);
// bundles_flushed_since tells whether such a flush was performed since a
// record at or after that place was taken (the reader learns of each flush
// through the scheduler's intake hook). A flush the scheduler performs
// counts from the last record taken before it.
[[nodiscard]] uint64_t in_sequence_next();
[[nodiscard]] bool bundles_flushed_since(uint64_t place);

// process_audio, once per block: takes the sequence-reset request, then
// reads up to kInRecordsPerBlock records of the engine's IN
// ring, counting into EngineMetrics +0x04, +0x08 and +0x18. Where it stops
// at damage or at a record already read it sets the pending region aside
// when no writer holds the lock (repair_in_ring): *stop is then the kind of
// damage, else RingStop::Held, and the next block looks again.
// *setAsideAhead (may be null) receives the number of records it set aside
// as numbered ahead of the sequence counter.
uint32_t intake_read_block(RingStop* stop, uint32_t* setAsideAhead = nullptr);

}  // namespace orvane
