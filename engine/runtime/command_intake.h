// Command intake: the audio thread's reader of the IN ring.
//
// At the start of every block process_audio reads up to 32 records, each in
// the client's time order against what falls due: before a record goes,
// every event that fell due before its packet came runs (in_record_came.h
// keeps that time), and when records are left for the next block, what
// falls due after the first of them came waits for it, so that a command
// read late (after a pause of the device, behind a backlog of other
// records) still follows what fell due before it was sent, and a
// "/sched/flush" still cancels what was to come when it was sent. A
// record's arrival and an event's time are compared on the clock the
// clients' time tags are on, never on the block's clock, which lags it for
// a while after a stall too short to re-anchor it: a record waits for the
// block's end where an event of the block fell due before it came (the
// block's own events run at their sample, after its commands), and an event
// that fell due before it came but lies past the block (the block's clock
// lags) runs before it, late. A record left in the ring for any reason (the
// block's limit, room for its answers, memory being mapped, a full control
// ring, a load) holds back what falls due after it came. A bundle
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
// The reader is one object, the engine's (command_intake()): the audio
// thread reads with it, and the writers of the ring see through it what the
// engine has done with what they wrote (IntakeView). Other threads reach the
// reader only through a request taken at the start of the next block: a
// sequence-tracking reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/runtime/in_record_place.h"
#include "engine/runtime/intake_view.h"
#include "engine/runtime/ntp_time.h"
#include "engine/services/ring.h"

namespace orvane {

struct RouteCallCtx;

// Records the IN reader takes per block at most.
inline constexpr uint32_t kInRecordsPerBlock = 32;

// What a block asks its reader to run before a record: every event due
// before the record's packet came. False when one of them must wait (for
// room, for mapped memory, for a load, or for its sample in the block): the
// record waits behind it.
class DueBefore {
 public:
  virtual bool runDueBefore(NtpTime came) = 0;

 protected:
  ~DueBefore() = default;
};

// How one block reads the IN ring.
struct InBlockRead {
  // Records taken at most; 0: what the ring held when the read began.
  uint32_t limit = 0;
  // The OUT ring's room owed to what falls due in the block
  // (OutRingRoom::admits).
  uint64_t keptBack = 0;
  // The block's start: when a record counts as having come where no writer
  // of this process noted it.
  NtpTime blockStart{};
  // Runs what fell due before each record; none: nothing runs before one.
  DueBefore* due = nullptr;
};

// What one read of the IN ring did.
struct InBlockReadResult {
  // Records consumed.
  uint32_t taken = 0;
  RingStop stop = RingStop::Empty;
  // Set when the read stopped at a record it left in the ring (the limit,
  // or a record that must wait): when that record came (the block's start
  // where no writer of this process noted it). What falls due at that time
  // or later waits for it.
  std::optional<NtpTime> dueWaitsFrom;
};

// How long a command a writer keeps in its hand holds back what falls due
// after it came (IntakeView::waitsSince): past that, what fell due runs,
// late, whatever the command still waits for (a peer that reads no
// replies holds no one's timed events for good).
inline constexpr int64_t kWriterHoldsMost = 2 * static_cast<int64_t>(NtpTime::kUnitsPerSecond);

// The most the block's clock lags the clients' clock while it follows it:
// a stall of the device longer than a few buffers, and any gap over 2 s,
// re-anchors it as now.
inline constexpr int64_t kBlockClockMostLag = 2 * static_cast<int64_t>(NtpTime::kUnitsPerSecond);

// When the packet of the IN record numbered seq came, on the clock the
// clients' time tags are on; none when no writer of this process noted it.
[[nodiscard]] std::optional<NtpTime> in_record_came_at(uint32_t seq);

// When the packet of the IN record numbered seq came, as the block starting
// at blockStart orders it: on the clients' clock, not clamped to the block's
// clock, which lags it for a while after a stall too short to re-anchor it;
// blockStart when no writer of this process noted it, or when it lies more
// than kBlockClockMostLag past blockStart (the block's clock then does not
// follow the clients').
[[nodiscard]] NtpTime in_record_came_in_block(uint32_t seq, NtpTime blockStart);

// When an event timed `time`, taken from the IN record at `place`, falls
// due in the clients' order, on their clock: its time, or when its record
// came where that was later.
[[nodiscard]] NtpTime event_due(NtpTime time, InPlace place);

// When an event timed `time`, taken from the IN record at `place`, falls
// due in the clients' order, as the block starting at blockStart orders it:
// its time, or when its record came where that was later (it was sent
// after its time, and cannot come before what was sent before it).
[[nodiscard]] NtpTime event_due_in_block(NtpTime time, InPlace place, NtpTime blockStart);

// Reads the IN ring of an engine area with the common read loop, taking each
// record to the scheduler or the router, each after what fell due before it
// came (InBlockRead::due). counters: records, errors, gaps and records
// numbered ahead (no byte counter). Damage, and a record not after the last
// one read, stop it where it is; a record numbered ahead of the sequence
// counter is set aside alone (RingDamage::Hold). A record waits for room in
// the OUT ring beside the room kept back.
InBlockReadResult drain_in_ring(uint8_t* area, uint32_t size, RingControlBlock* control, int64_t* lastSeq,
                                const RingCounters& counters, const InBlockRead& how);

class CommandIntake final : public IntakeView {
 public:
  constexpr CommandIntake() = default;
  CommandIntake(const CommandIntake&) = delete;
  CommandIntake& operator=(const CommandIntake&) = delete;

  // Bring-up: no last sequence, no reset requested; registers the
  // scheduler's intake hook (engine_scheduler.h).
  void reset();

  // Any thread: the next block forgets the last IN sequence number, so its
  // first record is never counted as a gap.
  void requestSequenceReset();

  // process_audio, once per block: takes the sequence-reset request, then
  // reads up to kInRecordsPerBlock records of the engine's IN ring, each
  // after what fell due before it came (how.due) and in the OUT ring's room
  // left beside how.keptBack, the room the events due in the block may
  // answer into (they run after the block's commands but take their room
  // first; what answers nothing into the ring, a "/sched/flush" among them,
  // is read whatever they keep back), counting into EngineMetrics +0x04,
  // +0x08 and +0x18 (how.limit is the block's own). Where it stops at
  // damage or at a record already read it sets the pending region aside
  // when no writer holds the lock (repair_in_ring): the result's stop is
  // then the kind of damage, else RingStop::Held, and the next block looks
  // again. *setAsideAhead (may be null) receives the number of records it
  // set aside as numbered ahead of the sequence counter.
  InBlockReadResult readBlock(const InBlockRead& how, uint32_t* setAsideAhead = nullptr);

  // process_audio, at the end of every block: publishes what the scheduler
  // still holds, for performed, and the end of the block, for dueWithin.
  void publishSchedulerState(NtpTime blockEnd);

  // IntakeView, while the engine is up (before bring-up a record counts as
  // taken and performed, and nothing as flushed).
  [[nodiscard]] bool taken(uint32_t sequence) override;
  [[nodiscard]] bool performed(InRecordWatch& watch) override;
  [[nodiscard]] bool dueWithin(NtpTime due, int64_t lead) override;
  [[nodiscard]] InPlace place() override;
  [[nodiscard]] bool flushedSince(InPlace place, TimedKind kind) override;
  [[nodiscard]] bool blockEndedIn(uint32_t bringUp) override;
  void waitsSince(PacketCame came) override;

  // process_audio, before it reads the IN ring: when the command a writer
  // keeps in its hand came, while the block starting at blockStart still
  // holds back for it what falls due from then on (kWriterHoldsMost).
  // Read before the ring: a command written meanwhile is in it by then.
  [[nodiscard]] std::optional<NtpTime> writerWaitsFrom(NtpTime blockStart) const;

  // The place of the IN record of that sequence number in this bring-up.
  [[nodiscard]] InPlace placeOf(uint32_t sequence) const;

 private:
  // The scheduler's intake hook: a flush drops the packets of the kinds it
  // cancels still in a writer's hand that came before it.
  static void noteFlush(uint32_t tag, const RouteCallCtx& call);

  // Audio thread only: the last IN sequence number taken; -1 for none.
  int64_t mLastSequence = -1;
  // A request of other threads, taken at the start of a block.
  std::atomic<bool> mSequenceResetRequest{false};
  // The last IN sequence number taken, published after every block for
  // taken; -1 for none.
  std::atomic<int64_t> mTakenSequence{-1};
  // The earliest time the scheduler held at the end of the last block
  // (every bit set when it held nothing), and the count of blocks ended,
  // published after it, for performed.
  std::atomic<uint64_t> mSchedulerEarliest{~uint64_t{0}};
  std::atomic<uint64_t> mBlocksEnded{0};
  // The end of the last block (0: none yet), for dueWithin, and the
  // bring-up it was of (0: none yet), for blockEndedIn.
  std::atomic<uint64_t> mBlockEnd{0};
  std::atomic<uint32_t> mBlockBringUp{0};
  // When the command a writer keeps in its hand came (0: none waits).
  std::atomic<uint64_t> mWriterWaitsFrom{0};
  // The bring-ups so far (the first counts 1), and for each kind of timed
  // packet a writer may hold (TimedKind::Bundle, TimedKind::Scheduled) the
  // place up to which records had been taken when a flush that cancels it
  // was last performed: bring-up 0 for none.
  std::atomic<uint32_t> mBringUps{0};
  static constexpr size_t kHeldKinds = 2;
  std::atomic<InPlace> mFlushedThrough[kHeldKinds]{};
  static_assert(std::atomic<InPlace>::is_always_lock_free, "the audio thread writes it");
};

// The engine's one intake.
CommandIntake& command_intake();

}  // namespace orvane
