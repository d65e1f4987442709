#include "engine/runtime/command_intake.h"

#include <cstring>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/answer_room.h"
#include "engine/runtime/buffer_memory_lookahead.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/load_order.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/router.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring_log.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {
namespace {

constexpr char kScheduleAddress[] = "/schedule";  // with its zero byte: 10 bytes

// A request of other threads, taken at the start of a block.
std::atomic<bool> gSequenceResetRequest{false};

// The last IN sequence number taken, published after every block for
// in_record_taken; -1 for none.
std::atomic<int64_t> gTakenSequence{-1};

// The earliest time the scheduler held at the end of the last block (every
// bit set when it held nothing), and the count of blocks ended, published
// after it, for InRecordWatch.
std::atomic<uint64_t> gSchedulerEarliest{~uint64_t{0}};
std::atomic<uint64_t> gBlocksEnded{0};
// The end of the last block (0: none yet), for intake_due_within.
std::atomic<uint64_t> gBlockEnd{0};
// The bring-ups so far (the IN ring numbers its records afresh from each),
// and the place (that count above the IN sequence number) up to which
// records had been taken when a flush of the bundles' tag was last
// performed; -1 for none.
std::atomic<uint32_t> gBringUps{0};
std::atomic<int64_t> gBundlesFlushedThrough{-1};

uint64_t place_of(uint32_t sequence) { return (uint64_t{gBringUps.load(std::memory_order_acquire)} << 32) | sequence; }

// Audio thread only.
int64_t gLastInSequence = -1;
// The record being taken (its handlers run inside the take); -1 between
// records.
int64_t gTakingSequence = -1;

using osc_codec::read_be32;
using osc_codec::read_be64;

// Whether a packet that runs at once may run now: its large buffer memory is
// mapped, the OUT ring has room for its answers, and its route has room for
// it (the control ring for a control message).
bool may_run_now(const uint8_t* payload, uint32_t length) {
  return buffer_memory_ready(payload, length) && engine_out_ring_room().admits(payload, length) &&
         route_has_room(payload, length);
}

// A timed packet into the scheduler. One it cannot take is answered, once
// the OUT ring has room for what its messages may answer; until then it
// waits in the IN ring with what came after it (false), and the scheduler
// may take it meanwhile.
bool take_timed(const uint8_t* packet, uint32_t length, uint32_t sourceId, NtpTime time, uint32_t tag) {
  if (schedule_ntp(packet, length, sourceId, time, tag)) {
    buffer_memory_ask_ahead(packet, length);
    return true;
  }
  if (!engine_out_ring_room().admits(packet, length)) return false;
  scheduler_refuse(packet, length, sourceId);
  return true;
}

// One IN record with a payload. False leaves it in the ring for a later
// block: it runs now and needs large memory that is still being mapped, more
// room for its answers than the OUT ring has, or more room than its route
// has now (a control message and a full control ring).
bool take_record(uint32_t sourceId, const uint8_t* payload, uint32_t length);

bool take_record_noted(uint32_t sourceId, const uint8_t* payload, uint32_t length, uint32_t seq) {
  gTakingSequence = seq;
  const bool taken = take_record(sourceId, payload, length);
  gTakingSequence = -1;
  return taken;
}

bool take_record(uint32_t sourceId, const uint8_t* payload, uint32_t length) {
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
      if (!may_run_now(payload, length)) return false;
      if (!route_in_load_order(payload, length, sourceId, NtpTime{}, NtpTime{})) return false;
    } else if (!take_timed(payload, length, sourceId, tag, kScheduleTagBundle)) {
      return false;
    }
    return true;
  }
  if (sched.recognised) {
    if (sched.timeValid) {
      if (!take_timed(sched.inner, sched.innerLength, sourceId, sched.time, kScheduleTagDefault)) return false;
    } else {
      ring_log("WARNING: /schedule time is not an NTP time - dropped");
      if (EngineMetrics* m = engine_metrics()) m->scheduledDropped.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
  if (!may_run_now(payload, length)) return false;
  return route_in_load_order(payload, length, sourceId, NtpTime{}, NtpTime{});
}

}  // namespace

ScheduleMessage parse_schedule_message(const uint8_t* payload, uint32_t length) {
  ScheduleMessage out;
  if (!payload || length < 20) return out;
  if (std::memcmp(payload, kScheduleAddress, sizeof kScheduleAddress) != 0 || payload[12] != ',') return out;
  const char form = static_cast<char>(payload[13]);
  uint32_t blobAt;
  bool timeValid = true;
  NtpTime time{};
  switch (form) {
    case 'h':
      if (length < 24) return out;
      time = NtpTime::fromBits(read_be64(payload + 16));
      blobAt = 24;
      break;
    case 'd': {
      if (length < 24) return out;
      const uint64_t bits = read_be64(payload + 16);
      double seconds;
      std::memcpy(&seconds, &bits, 8);
      timeValid = NtpTime::fromSeconds(seconds, &time);
      blobAt = 24;
      break;
    }
    case 'f': {
      const uint32_t bits = read_be32(payload + 16);
      float seconds;
      std::memcpy(&seconds, &bits, 4);
      timeValid = NtpTime::fromSeconds(static_cast<double>(seconds), &time);
      blobAt = 20;
      break;
    }
    default: return out;
  }
  if (payload[14] != 'b' || uint64_t{blobAt} + 4 > length) return out;
  const uint32_t blobSize = read_be32(payload + blobAt);
  if (uint64_t{blobAt} + 4 + blobSize > length) return out;
  out.recognised = true;
  out.timeValid = timeValid;
  out.time = time;
  out.inner = payload + blobAt + 4;
  out.innerLength = blobSize;
  return out;
}

uint32_t drain_in_ring(uint8_t* area, uint32_t size, RingControlBlock* control, int64_t* lastSeq,
                       const RingCounters& counters, uint32_t limit, RingStop* stop) {
  if (!area || !control || size == 0) {
    if (stop) *stop = RingStop::Empty;
    return 0;
  }
  return ring_read(in_ring_data(area), size, control->inWrite, control->inRead,
                   {.onDamage = RingDamage::Hold,
                    .sequenceCounter = &control->inSequence,
                    .lastSeq = lastSeq,
                    .limit = limit,
                    .counters = counters,
                    .stop = stop},
                   [](uint32_t sourceId, uint32_t, const uint8_t* payload, uint32_t len, uint32_t seq) {
                     return take_record_noted(sourceId, payload, len, seq);
                   });
}

void intake_request_sequence_reset() { gSequenceResetRequest.store(true, std::memory_order_release); }

void intake_reset() {
  gLastInSequence = -1;
  gTakingSequence = -1;
  gBringUps.fetch_add(1, std::memory_order_acq_rel);
  gTakenSequence.store(-1, std::memory_order_release);
  gSequenceResetRequest.store(false, std::memory_order_relaxed);
}

uint32_t intake_read_block(RingStop* stop, uint32_t* setAsideAhead) {
  if (gSequenceResetRequest.exchange(false, std::memory_order_acq_rel)) gLastInSequence = -1;
  EngineMetrics* m = engine_metrics();
  RingControlBlock* c = engine_ring_control();
  uint8_t* area = engine_shared_base();
  if (setAsideAhead) *setAsideAhead = 0;
  if (!m || !c || !area) {
    if (stop) *stop = RingStop::Empty;
    return 0;
  }
  std::atomic<uint32_t> ahead{0};
  const RingCounters counters{&m->inMessagesTaken, nullptr, &m->dropped, &m->sequenceGaps, &ahead};
  RingStop why = RingStop::Empty;
  const uint32_t taken = drain_in_ring(area, kInRingSize, c, &gLastInSequence, counters, kInRecordsPerBlock, &why);
  if (setAsideAhead) *setAsideAhead = ahead.load(std::memory_order_relaxed);
  gTakenSequence.store(gLastInSequence, std::memory_order_release);
  // Damage is set aside only while no writer holds the lock (one may be
  // mending it); until then the reader stays where it is, and tells of the
  // damage once, when it is set aside.
  const bool damaged =
      why == RingStop::BadCursor || why == RingStop::BadMagic || why == RingStop::BadLength || why == RingStop::Stale;
  if (damaged && !repair_in_ring(gLastInSequence)) why = RingStop::Held;
  if (stop) *stop = why;
  return taken;
}

InRecordWatch::InRecordWatch(uint32_t sequence, const uint8_t* packet, uint32_t length) : mSequence(sequence) {
  if (osc_codec::begins_with_bundle_name(packet, length, osc_codec::kBundleHeaderBytes)) {
    mDue = NtpTime::fromBits(read_be64(packet + 8));
    return;
  }
  const ScheduleMessage sched = parse_schedule_message(packet, length);
  if (sched.recognised && sched.timeValid) mDue = sched.time.immediate() ? NtpTime::fromBits(2) : sched.time;
}

bool InRecordWatch::performed() {
  if (!engine_initialised()) return true;
  if (mCoveredAt == 0) {
    if (!in_record_taken(mSequence)) return false;
    if (mDue.immediate()) return true;
    // Taken in the block under way at the latest: the next block's end
    // covers it.
    mCoveredAt = gBlocksEnded.load(std::memory_order_acquire) + 1;
  }
  if (gBlocksEnded.load(std::memory_order_acquire) < mCoveredAt) return false;
  // Published before the count read above, or later: either covers it.
  return mDue < NtpTime::fromBits(gSchedulerEarliest.load(std::memory_order_relaxed));
}

void intake_publish_scheduler_state(NtpTime blockEnd) {
  gBlockEnd.store(blockEnd.bits, std::memory_order_relaxed);
  const Scheduler& sched = engine_scheduler();
  gSchedulerEarliest.store(sched.empty() ? ~uint64_t{0} : sched.earliest().bits, std::memory_order_relaxed);
  gBlocksEnded.fetch_add(1, std::memory_order_release);
}

NtpTime packet_due(const uint8_t* packet, uint32_t length) {
  if (osc_codec::begins_with_bundle_name(packet, length, osc_codec::kBundleHeaderBytes)) {
    const NtpTime tag = NtpTime::fromBits(read_be64(packet + 8));
    return tag.immediate() ? NtpTime{} : tag;
  }
  const ScheduleMessage sched = parse_schedule_message(packet, length);
  if (sched.recognised && sched.timeValid && !sched.time.immediate()) return sched.time;
  return NtpTime{};
}

bool intake_due_within(NtpTime due, int64_t lead) {
  const uint64_t now = gBlockEnd.load(std::memory_order_relaxed);
  return now == 0 || due.minus(NtpTime::fromBits(now)) <= lead;
}

uint64_t in_sequence_next() {
  const RingControlBlock* c = engine_initialised() ? engine_ring_control() : nullptr;
  return place_of(c ? c->inSequence.load(std::memory_order_acquire) : 0);
}

bool bundles_flushed_since(uint64_t place) {
  const int64_t through = gBundlesFlushedThrough.load(std::memory_order_acquire);
  if (through < 0) return false;
  const auto flushed = static_cast<uint64_t>(through);
  if ((flushed >> 32) != (place >> 32)) return (flushed >> 32) > (place >> 32);
  return static_cast<int32_t>(static_cast<uint32_t>(flushed) - static_cast<uint32_t>(place)) >= 0;
}

void intake_note_bundles_flushed() {
  const int64_t through = gTakingSequence >= 0 ? gTakingSequence : gLastInSequence;
  // Before any record of this bring-up: every place of an earlier one is
  // before the flush, every one of this one after it (one before its first
  // sequence number, modulo 2^32).
  const uint64_t place = place_of(through >= 0 ? static_cast<uint32_t>(through) : UINT32_MAX);
  gBundlesFlushedThrough.store(static_cast<int64_t>(place), std::memory_order_release);
}

bool in_record_taken(uint32_t sequence) {
  if (!engine_initialised()) return true;
  const RingControlBlock* c = engine_ring_control();
  if (!c || c->inRead.load(std::memory_order_acquire) == c->inWrite.load(std::memory_order_acquire)) return true;
  const int64_t taken = gTakenSequence.load(std::memory_order_acquire);
  return taken >= 0 && static_cast<int32_t>(static_cast<uint32_t>(taken) - sequence) >= 0;
}

}  // namespace orvane
