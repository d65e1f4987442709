#include "engine/runtime/command_intake.h"

#include <algorithm>
#include <iterator>

#include "clock/time_bases.h"
#include "engine/runtime/answer_parts.h"
#include "engine/runtime/answer_room.h"
#include "engine/runtime/buffer_memory_lookahead.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/load_order.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/router.h"
#include "engine/runtime/schedule_message.h"
#include "engine/runtime/timed_packet_rules.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/in_record_came.h"
#include "engine/services/ring_log.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_library.h"
#include "server/reply_route.h"

namespace orvane {
namespace {

// The engine's intake; constant-initialised, before any thread reads it.
constinit CommandIntake gIntake;

using osc_codec::read_be64;

// Whether a packet that runs at once may run now: its large buffer memory is
// mapped, the OUT ring has room for its answers beside what is kept back,
// and its route has room for it (the control ring for a control message).
bool may_run_now(const uint8_t* payload, uint32_t length, uint64_t keptBack) {
  return buffer_memory_ready(payload, length) && engine_out_ring_room().admits(payload, length, keptBack) &&
         route_has_room(payload, length);
}

// Whether the bytes a "/schedule" carries are a packet the engine can
// perform when it falls due: a bundle, or a message whose address (a name,
// or a command number) ends within it.
// A "/schedule" that cannot be timed: its client is told at once, once the
// OUT ring has room for it (false until then).
bool refuse_schedule(const uint8_t* payload, uint32_t length, uint32_t sourceId, uint64_t keptBack,
                     const char* reason) {
  if (!engine_out_ring_room().admits(payload, length, keptBack)) return false;
  const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, sourceId);
  (void)Reply_SendFail(&route, "/schedule", reason);
  if (reason != kScheduleNoPacketReason.data())
    if (EngineMetrics* m = engine_metrics()) m->scheduledDropped.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// A timed packet into the scheduler, at the place of its IN record. One it
// cannot take is answered, once
// the OUT ring has room for what its messages may answer; until then it
// waits in the IN ring with what came after it (false), and the scheduler
// may take it meanwhile.
bool take_timed(const uint8_t* packet, uint32_t length, uint32_t sourceId, NtpTime time, uint32_t tag, uint32_t seq,
                uint64_t keptBack) {
  if (schedule_ntp(packet, length, sourceId, time, tag, gIntake.placeOf(seq))) {
    buffer_memory_ask_ahead(packet, length);
    return true;
  }
  if (!engine_out_ring_room().admits(packet, length, keptBack)) return false;
  // A "/schedule"d message is named with its time: its client tells it apart
  // from others of the same address by that and its arguments.
  scheduler_refuse(packet, length, sourceId, tag == kScheduleTagDefault ? std::optional(time) : std::nullopt);
  return true;
}

// One IN record with a payload, of sequence number seq. False leaves it in
// the ring for a later block: it runs now and needs large memory that is
// still being mapped, more room for its answers than the OUT ring has, or
// more room than its route has now (a control message and a full control
// ring). keptBack: the OUT ring's room owed to what falls due in the block.
bool take_record(uint32_t sourceId, const uint8_t* payload, uint32_t length, uint32_t seq, uint64_t keptBack) {
  const RouteCallCtx now{.sourceId = sourceId, .inRecord = seq};
  // A packet that may answer more than the whole OUT ring would lose what
  // passes it: it is refused whole (a bundle was cut into parts that fit
  // before it came; answer_parts.h).
  const ScheduleMessage sched = parse_schedule_message(payload, length);
  if (sched.recognised ? sched.timeValid && refuse_beyond_answer_room(sched.inner, sched.innerLength, sourceId)
                       : refuse_beyond_answer_room(payload, length, sourceId))
    return true;
  if (osc_codec::begins_with_bundle_name(payload, length, osc_codec::kBundleHeaderBytes)) {
    const NtpTime tag = NtpTime::fromBits(read_be64(payload + 8));
    if (tag.immediate()) {
      if (!may_run_now(payload, length, keptBack)) return false;
      if (!route_in_load_order(payload, length, now)) return false;
    } else if (!take_timed(payload, length, sourceId, tag,
                           timed_tag_of(in_record_going_part(seq) ? TimedKind::GoingPart : TimedKind::Bundle), seq,
                           keptBack)) {
      return false;
    }
    return true;
  }
  if (sched.addressed) {
    if (const char* reason = schedule_refusal(sched))
      return refuse_schedule(payload, length, sourceId, keptBack, reason);
    return take_timed(sched.inner, sched.innerLength, sourceId, sched.time, kScheduleTagDefault, seq, keptBack);
  }
  if (!may_run_now(payload, length, keptBack)) return false;
  return route_in_load_order(payload, length, now);
}

}  // namespace

namespace {

// When the packet of the IN record numbered seq came; `unknown` where no
// writer of this process noted it.
NtpTime in_record_came_or(uint32_t seq, NtpTime unknown) { return in_record_came_at(seq).value_or(unknown); }

// Whether the IN record of that place was noted in this bring-up.
bool noted_in_this_bring_up(InPlace place) {
  return place.bringUp != 0 && place.bringUp == command_intake().placeOf(0).bringUp &&
         in_record_came(place.sequence).known();
}

}  // namespace

std::optional<NtpTime> in_record_came_at(uint32_t seq) {
  const PacketCame came = in_record_came(seq);
  NtpTime at{};
  if (!came.known() || !NtpTime::fromSeconds(ntpSecondsFromSystemTime(came.systemTime100ns), &at)) return std::nullopt;
  return at;
}

NtpTime in_record_came_in_block(uint32_t seq, NtpTime blockStart) {
  const NtpTime came = in_record_came_or(seq, blockStart);
  // Further ahead than any stall the clock is not re-anchored over, the
  // block's clock does not follow the clients' (a clock of its own, or a
  // system clock set forward): the record counts at the block's start.
  return came.minus(blockStart) > kBlockClockMostLag ? blockStart : came;
}

NtpTime event_due(NtpTime time, InPlace place) {
  // A record of an earlier bring-up, or whose note was written over since,
  // tells nothing: the event's time stands.
  if (!noted_in_this_bring_up(place)) return time;
  return std::max(time, in_record_came_or(place.sequence, time));
}

NtpTime event_due_in_block(NtpTime time, InPlace place, NtpTime blockStart) {
  if (!noted_in_this_bring_up(place)) return time;
  return std::max(time, in_record_came_in_block(place.sequence, blockStart));
}

InBlockReadResult drain_in_ring(uint8_t* area, uint32_t size, RingControlBlock* control, int64_t* lastSeq,
                                const RingCounters& counters, const InBlockRead& how) {
  InBlockReadResult result;
  if (!area || !control || size == 0) return result;
  uint32_t delivered = 0;
  bool limitReached = false;
  // The limit is counted here, not by the read loop: the first record past
  // it is looked at, so that what falls due after it came waits for it.
  result.taken = ring_read(in_ring_data(area), size, control->inWrite, control->inRead,
                           {.onDamage = RingDamage::Hold,
                            .sequenceCounter = &control->inSequence,
                            .lastSeq = lastSeq,
                            .counters = counters,
                            .stop = &result.stop},
                           [&](uint32_t sourceId, uint32_t, const uint8_t* payload, uint32_t len, uint32_t seq) {
                             const NtpTime came = in_record_came_in_block(seq, how.blockStart);
                             // A record left in the ring, for whatever
                             // reason, is read in a later block, after what
                             // this one performs: what falls due in it at or
                             // after the record came waits for it.
                             const auto leave = [&] {
                               result.dueWaitsFrom = came;
                               return false;
                             };
                             const bool atLimit = how.limit != 0 && delivered >= how.limit;
                             if ((how.due && !how.due->runDueBefore(came)) || atLimit) {
                               limitReached = atLimit;
                               return leave();
                             }
                             if (!take_record(sourceId, payload, len, seq, how.keptBack)) return leave();
                             ++delivered;
                             return true;
                           });
  if (limitReached) result.stop = RingStop::LimitReached;
  return result;
}

CommandIntake& command_intake() { return gIntake; }

void CommandIntake::requestSequenceReset() { mSequenceResetRequest.store(true, std::memory_order_release); }

void CommandIntake::reset() {
  mLastSequence = -1;
  mBringUps.fetch_add(1, std::memory_order_acq_rel);
  mTakenSequence.store(-1, std::memory_order_release);
  mSequenceResetRequest.store(false, std::memory_order_relaxed);
  // What a writer told of the World gone holds nothing back in the new one
  // (a switch may have settled it); the writer tells again at its next look.
  mWriterWaitsFrom.store(0, std::memory_order_release);
  scheduler_set_intake_flush_hook(&CommandIntake::noteFlush);
}

InBlockReadResult CommandIntake::readBlock(const InBlockRead& how, uint32_t* setAsideAhead) {
  if (mSequenceResetRequest.exchange(false, std::memory_order_acq_rel)) mLastSequence = -1;
  EngineMetrics* m = engine_metrics();
  RingControlBlock* c = engine_ring_control();
  uint8_t* area = engine_shared_base();
  if (setAsideAhead) *setAsideAhead = 0;
  if (!m || !c || !area) return {};
  std::atomic<uint32_t> ahead{0};
  const RingCounters counters{
      .records = &m->inMessagesTaken, .errors = &m->dropped, .gaps = &m->sequenceGaps, .ahead = &ahead};
  InBlockReadResult result = drain_in_ring(area, kInRingSize, c, &mLastSequence, counters, how);
  if (setAsideAhead) *setAsideAhead = ahead.load(std::memory_order_relaxed);
  mTakenSequence.store(mLastSequence, std::memory_order_release);
  // Damage is set aside only while no writer holds the lock (one may be
  // mending it); until then the reader stays where it is, and tells of the
  // damage once, when it is set aside.
  const RingStop why = result.stop;
  const bool damaged =
      why == RingStop::BadCursor || why == RingStop::BadMagic || why == RingStop::BadLength || why == RingStop::Stale;
  if (damaged && !repair_in_ring(mLastSequence)) result.stop = RingStop::Held;
  return result;
}

void CommandIntake::publishSchedulerState(NtpTime blockEnd) {
  mBlockEnd.store(blockEnd.bits, std::memory_order_relaxed);
  mBlockBringUp.store(mBringUps.load(std::memory_order_relaxed), std::memory_order_release);
  const Scheduler& sched = engine_scheduler();
  mSchedulerEarliest.store(sched.empty() ? ~uint64_t{0} : sched.earliest().bits, std::memory_order_relaxed);
  mBlocksEnded.fetch_add(1, std::memory_order_release);
}

bool CommandIntake::taken(uint32_t sequence) {
  if (!engine_initialised()) return true;
  const RingControlBlock* c = engine_ring_control();
  if (!c || c->inRead.load(std::memory_order_acquire) == c->inWrite.load(std::memory_order_acquire)) return true;
  const int64_t taken = mTakenSequence.load(std::memory_order_acquire);
  return taken >= 0 && static_cast<int32_t>(static_cast<uint32_t>(taken) - sequence) >= 0;
}

bool CommandIntake::performed(InRecordWatch& watch) {
  if (!engine_initialised()) return true;
  if (watch.coveredAt == 0) {
    if (!taken(watch.sequence)) return false;
    if (watch.due.immediate()) return true;
    // Taken in the block under way at the latest: the next block's end
    // covers it.
    watch.coveredAt = mBlocksEnded.load(std::memory_order_acquire) + 1;
  }
  if (mBlocksEnded.load(std::memory_order_acquire) < watch.coveredAt) return false;
  // Published before the count read above, or later: either covers it.
  return watch.due < NtpTime::fromBits(mSchedulerEarliest.load(std::memory_order_relaxed));
}

bool CommandIntake::blockEndedIn(uint32_t bringUp) {
  return static_cast<int32_t>(mBlockBringUp.load(std::memory_order_acquire) - bringUp) >= 0;
}

void CommandIntake::waitsSince(PacketCame came) {
  NtpTime at{};
  if (!came.known() || !NtpTime::fromSeconds(ntpSecondsFromSystemTime(came.systemTime100ns), &at)) at = NtpTime{};
  mWriterWaitsFrom.store(at.bits, std::memory_order_release);
}

std::optional<NtpTime> CommandIntake::writerWaitsFrom(NtpTime blockStart) const {
  const uint64_t bits = mWriterWaitsFrom.load(std::memory_order_acquire);
  if (bits == 0) return std::nullopt;
  const NtpTime from = NtpTime::fromBits(bits);
  if (blockStart.minus(from) >= kWriterHoldsMost) return std::nullopt;
  return from;
}

bool CommandIntake::dueWithin(NtpTime due, int64_t lead) {
  const uint64_t now = mBlockEnd.load(std::memory_order_relaxed);
  return now == 0 || due.minus(NtpTime::fromBits(now)) <= lead;
}

InPlace CommandIntake::placeOf(uint32_t sequence) const {
  return InPlace{.bringUp = mBringUps.load(std::memory_order_acquire), .sequence = sequence};
}

InPlace CommandIntake::place() {
  if (!engine_initialised() || engine_ring_control() == nullptr) return placeOf(0);
  const InRingNumbering ring = in_ring_numbering();
  // A bring-up numbers the ring's records afresh before the count here
  // moves on (reset): a number of the new numbering is the new World's,
  // after every record the old World's ring handed over.
  const uint32_t counted = mBringUps.load(std::memory_order_acquire);
  return InPlace{.bringUp = counted != 0 && ring.bringUp > counted ? ring.bringUp : counted, .sequence = ring.sequence};
}

namespace {

// The kinds of timed packet a writer holds, by their slot in
// mFlushedThrough.
constexpr TimedKind kHeldKindOf[] = {TimedKind::Bundle, TimedKind::Scheduled};

}  // namespace

bool CommandIntake::flushedSince(InPlace place, TimedKind kind) {
  for (size_t i = 0; i < kHeldKinds; ++i) {
    if (kHeldKindOf[i] != kind) continue;
    const InPlace through = mFlushedThrough[i].load(std::memory_order_acquire);
    return through.bringUp != 0 && place <= through;
  }
  return false;
}

void CommandIntake::noteFlush(uint32_t tag, const RouteCallCtx& call) {
  static_assert(std::size(kHeldKindOf) == kHeldKinds);
  CommandIntake& intake = command_intake();
  // It counts from its own record, or from the last taken before it when
  // the scheduler or a wait for a load performs it. Before any record of
  // this bring-up: every place of an earlier one is before the flush, every
  // one of this one after it (one before its first sequence number, modulo
  // 2^32).
  const int64_t last = intake.mLastSequence;
  const uint32_t through = call.inRecord ? *call.inRecord : last >= 0 ? static_cast<uint32_t>(last) : UINT32_MAX;
  for (size_t i = 0; i < kHeldKinds; ++i)
    if (flush_cancels(tag, kHeldKindOf[i]))
      intake.mFlushedThrough[i].store(intake.placeOf(through), std::memory_order_release);
}

}  // namespace orvane
