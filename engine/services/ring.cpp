#include "engine/services/ring.h"

#include <thread>

#include "engine/services/atomic_peak.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/in_record_came.h"
#include "platform/host_log.h"
#include "platform/shared_spin_lock.h"

namespace orvane {

// Smallest record the IN ring holds (a header and one payload byte, padded):
// a slot of the arrival table for every record the ring can hold.
static_assert(kInCameSlots > kInRingSize / ring_record_bytes(kRingHeaderBytes + 1),
              "a slot for every record the ring can hold");
namespace {

// Only writers inside this process use the notify ring, so its lock is ours.
std::atomic<uint32_t> gNotifyWriterLock{0};

// Last sequence numbers the host-side readers saw (-1: none). Touched by the
// gateway thread, and by bring-up while the gateway is parked or stopped.
std::atomic<int64_t> gOutLastSeq{-1};
std::atomic<int64_t> gNotifyLastSeq{-1};

// The OUT ring's numbering, one more at each reset of its cursors
// (OutRingPlace).
std::atomic<uint32_t> gOutNumbering{0};

void store_word(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Where a record of `padded` bytes would go: the write position, 0 when it
// has to start again at the beginning, or -1 when the ring has no room.
int64_t find_room(uint32_t size, uint32_t w, uint32_t r, uint64_t padded) {
  if (w >= size || r >= size) return -1;  // damaged cursors: refuse rather than scribble
  const uint64_t freeBytes = uint64_t{size} - ring_bytes_in_use(w, r, size) - 1;
  if (freeBytes < padded) return -1;
  if (size - w < padded) return (r == 0 || r - 1 < padded) ? -1 : 0;
  return w;
}

// find_room, writing the wrap marker when the record starts again at 0.
int64_t reserve(uint8_t* data, uint32_t size, uint32_t w, uint32_t r, uint64_t padded) {
  const int64_t at = find_room(size, w, r, padded);
  if (at == 0 && w != 0) {
    store_word(data + w, kRingWrapMarker);
    if (size - w > 4) std::memset(data + w + 4, 0, size - w - 4);
  }
  return at;
}

// Bytes a record of len payload bytes takes in the OUT or notify ring.
uint64_t egress_record_bytes(uint32_t len) { return ring_record_bytes(kEgressRingHeaderBytes + uint64_t{len}); }

// A record at `rec`, its sequence number stored last
// (ring_detail::load_sequence says why). `prefix`, when given, is the word
// after the 16-byte header: the kind word of the OUT and notify rings.
void write_record(uint8_t* rec, uint32_t length, uint32_t seq, uint32_t sourceId, const uint32_t* prefix,
                  const void* payload, uint32_t len, uint64_t padded) {
  store_word(rec + 0, kRingRecordMagic);
  store_word(rec + 4, length);
  store_word(rec + 12, sourceId);
  uint8_t* p = rec + kRingHeaderBytes;
  if (prefix) {
    store_word(p, *prefix);
    p += 4;
  }
  if (len > 0) std::memcpy(p, payload, len);
  const uint64_t used = kRingHeaderBytes + (prefix ? 4u : 0u) + uint64_t{len};
  if (padded > used) std::memset(rec + used, 0, padded - used);
  ring_detail::store_sequence(rec, seq);
}

// The writer lock of a ring that only this process writes: the plain spin
// lock, or none when the caller serialises the writers itself.
class LocalWriterLock {
 public:
  explicit LocalWriterLock(std::atomic<uint32_t>* word) : mWord(word) {}
  bool take() {
    if (mWord) platform::spin_lock(*mWord);
    return true;
  }
  [[nodiscard]] bool confirm() { return true; }
  void numbered(uint32_t) {}
  void published(uint32_t, uint32_t) {}
  void release() {
    if (mWord) platform::spin_unlock(*mWord);
  }

 private:
  std::atomic<uint32_t>* mWord;
};

// What this process's writers of the engine's IN ring know of it: where the
// last record one of them published ends, and its sequence number. Touched
// under the IN writer lock only (atomics all the same: a late store of 0 by
// a writer of the older protocol can let two holders in).
struct InWriterTrail {
  std::atomic<bool> known{false};
  std::atomic<uint32_t> end{0};
  std::atomic<int64_t> seq{-1};  // -1: none
  // The bring-up whose World the ring serves since its last reset: a claim
  // for another is refused (InRingClaim). Read outside the lock too, with
  // the sequence counter (in_ring_numbering): 0 while a reset renumbers.
  std::atomic<uint32_t> bringUp{1};
};
InWriterTrail gInTrail;

// The IN ring's writer lock, shared with writers in other processes
// (platform/shared_spin_lock.h). A holder that died, or kept the word far
// too long, is taken over: whatever it had under way never became a record
// (the write position is published last), so the loss is one record at
// most, counted as damage with a line; its sequence number shows as a gap.
//
// A holder of the older protocol taken over so goes on when continued: it
// publishes the write position it read plus its record, far behind what
// was written since, and stores 0 in the word. On the engine's own ring
// (trail given) the writers of this process undo both. Once it holds the
// lock, a writer looks at what was published since the last record of
// this process (settle): each record must be one the reader takes, after
// the one before; where one is not, the write position is set back there
// before anything is written, so no record is written behind a position
// the reader may take as its bound. And a writer that finds the word freed
// under it (a plain store of 0 is the only way an older-protocol writer
// ever frees it) takes it back when no writer of this process came
// between.
class SharedWriterLock {
 public:
  // came: when the packets this writer writes came; noted for the engine's
  // own ring only (trail given), unknown as now.
  // claim (engine's own ring only): the records are for its World alone.
  SharedWriterLock(std::atomic<uint32_t>& word, const std::atomic<bool>* stop, EngineMetrics* metrics,
                   RingControlBlock* trailRing = nullptr, const uint8_t* trailData = nullptr, PacketCame came = {},
                   InRingClaim* claim = nullptr)
      : mWord(word),
        mStop(stop),
        mMetrics(metrics),
        mRing(trailRing),
        mData(trailData),
        mCame(came.known() || !trailRing ? came : PacketCame::now()),
        mClaim(trailRing ? claim : nullptr) {}
  // Holds the lock, unless the wait ended at the stop or the claim is for
  // a World the ring no longer serves (refused, the lock let go again).
  bool take() {
    mTake = platform::shared_spin_lock(mWord, mStop);
    if (mTake.outcome == platform::SharedLockOutcome::TakenOver) reportTakeOver();
    if (!mTake.held()) return false;
    if (mRing) settle();
    if (mClaim && mClaim->bringUp != gInTrail.bringUp.load(std::memory_order_relaxed)) {
      mClaim->refused.store(true, std::memory_order_release);
      release();
      return false;
    }
    return true;
  }
  // Whether this writer still holds the word and may publish. False once
  // another writer took the word over: the taker writes from the same
  // position.
  [[nodiscard]] bool confirm() {
    if (platform::shared_spin_still_held(mWord, mTake.owner)) return true;
    if (!mRing || gInTrail.end.load(std::memory_order_relaxed) != mSettledEnd) return false;
    uint32_t freed = 0;
    return mWord.compare_exchange_strong(freed, mTake.owner, std::memory_order_acq_rel, std::memory_order_relaxed);
  }
  // The record numbered seq is written, not yet published: the reader finds
  // when its packet came once it finds the record.
  void numbered(uint32_t seq) {
    if (mRing) in_record_came_note(seq, mCame, mClaim && mClaim->goingPart);
  }
  // A record of this writer now ends at `end`.
  void published(uint32_t end, uint32_t seq) {
    if (!mRing) return;
    gInTrail.end.store(end, std::memory_order_relaxed);
    gInTrail.seq.store(seq, std::memory_order_relaxed);
    gInTrail.known.store(true, std::memory_order_relaxed);
    mSettledEnd = end;
  }
  // Every record of the claim is published: noted inside the hold, so a
  // reset of the ring after it sees it written.
  void claimWritten(uint32_t seq) {
    if (!mClaim) return;
    mClaim->sequence.store(seq, std::memory_order_relaxed);
    mClaim->written.store(true, std::memory_order_release);
  }
  void release() { (void)platform::shared_spin_unlock(mWord, mTake.owner); }

 private:
  void reportTakeOver() const {
    if (mMetrics) mMetrics->dropped.fetch_add(1, std::memory_order_relaxed);
    const uint32_t tid = platform::shared_lock_holder_tid(mTake.previous);
    const char* why = mTake.previousGone ? "it is gone" : "it held the lock too long";
    if (tid == 0)
      platform::hostLog(
          "[ring] IN writer lock taken over from a writer that names no thread (%s); a record it had "
          "under way is lost\n",
          why);
    else
      platform::hostLog("[ring] IN writer lock taken over from thread %u (%s); a record it had under way is lost\n",
                        tid, why);
  }

  // Walks what other writers published since this process's last record,
  // from there (or from the read position, when the reader has passed it),
  // with the reader's own checks, and sets the write position back to
  // where they first fail.
  void settle() {
    constexpr uint32_t size = kInRingSize;
    const uint32_t w = mRing->inWrite.load(std::memory_order_acquire);
    mSettledEnd = gInTrail.end.load(std::memory_order_relaxed);
    if (!gInTrail.known.load(std::memory_order_relaxed) || w == mSettledEnd) return;
    const uint32_t r = mRing->inRead.load(std::memory_order_acquire);
    if (w >= size || r >= size) return;  // damaged cursors: the reader sets them right
    const uint32_t pending = ring_bytes_in_use(w, r, size);
    uint32_t at = mSettledEnd < size && ring_bytes_in_use(mSettledEnd, r, size) <= pending ? mSettledEnd : r;
    int64_t last = gInTrail.seq.load(std::memory_order_relaxed);
    while (at != w) {
      const RingRecordLook look = ring_look(mData, size, w, at, last, RingDamage::Hold, &mRing->inSequence);
      if (look.stop != RingStop::Empty) break;
      if (look.wrap) {
        at = 0;
        continue;
      }
      // One numbered ahead is the reader's to set aside; the records after
      // it are judged without it, as the reader judges them.
      if (!look.ahead) last = look.seq;
      at = static_cast<uint32_t>((at + look.padded) % size);
    }
    if (at != w) {
      mRing->inWrite.store(at, std::memory_order_release);
      if (mMetrics) mMetrics->dropped.fetch_add(1, std::memory_order_relaxed);
      platform::hostLog(
          "[ring] IN write position set back from %u to %u: what lay between holds no record written after the "
          "last one (a writer taken over earlier published late); its record, if any, is lost\n",
          w, at);
    }
    gInTrail.end.store(at, std::memory_order_relaxed);
    gInTrail.seq.store(last, std::memory_order_relaxed);
    mSettledEnd = at;
  }

  std::atomic<uint32_t>& mWord;
  const std::atomic<bool>* mStop;
  EngineMetrics* mMetrics;
  RingControlBlock* mRing;
  const uint8_t* mData;
  const PacketCame mCame;
  InRingClaim* const mClaim;
  platform::SharedLockTake mTake;
  // The trail's end when this writer settled the ring (or last published):
  // another writer of this process published since when it differs.
  uint32_t mSettledEnd = 0;
};

// The generic write, with an optional word placed before the payload (the
// notify ring's kind word). A writer taken over while it wrote publishes
// nothing and refuses the record.
template <class WriterLock>
bool write_generic(uint8_t* data, uint32_t size, std::atomic<uint32_t>* writePos, const std::atomic<uint32_t>* readPos,
                   std::atomic<uint32_t>* seqCounter, WriterLock& lock, const uint32_t* prefix, const void* payload,
                   uint32_t len, uint32_t sourceId, uint32_t* sequenceOut = nullptr) {
  if (!data || !writePos || !readPos || !seqCounter) return false;
  if (len > 0 && !payload) return false;
  const uint64_t length = uint64_t{kRingHeaderBytes} + (prefix ? 4u : 0u) + len;
  const uint64_t padded = ring_record_bytes(length);
  if (padded >= size) return false;
  if (!lock.take()) return false;
  const uint32_t w = writePos->load(std::memory_order_relaxed);
  const uint32_t r = readPos->load(std::memory_order_acquire);
  const int64_t at = reserve(data, size, w, r, padded);
  if (at < 0) {
    lock.release();
    return false;
  }
  const uint32_t seq = seqCounter->fetch_add(1, std::memory_order_relaxed);
  if (sequenceOut) *sequenceOut = seq;
  write_record(data + at, static_cast<uint32_t>(length), seq, sourceId, prefix, payload, len, padded);
  lock.numbered(seq);
  if (!lock.confirm()) return false;
  const uint32_t end = static_cast<uint32_t>((at + padded) % size);
  writePos->store(end, std::memory_order_release);
  lock.published(end, seq);
  lock.release();
  return true;
}

struct EngineRings {
  uint8_t* area;
  RingControlBlock* control;
  EngineMetrics* metrics;
};

bool engine_rings(EngineRings& out) {
  if (!engine_initialised()) return false;
  out.area = engine_shared_base();
  out.control = engine_ring_control();
  out.metrics = engine_metrics();
  return out.area && out.control && out.metrics;
}

}  // namespace

const char* ring_stop_text(RingStop stop) {
  switch (stop) {
    case RingStop::BadCursor: return "bad cursor";
    case RingStop::BadMagic: return "bad magic";
    case RingStop::BadLength: return "bad length";
    case RingStop::Stale: return "a record already read";
    default: return "";
  }
}

bool ring_record_fits(uint32_t size, uint32_t writePos, uint32_t readPos, uint32_t len) {
  const uint64_t padded = ring_record_bytes(kRingHeaderBytes + uint64_t{len});
  return padded < size && find_room(size, writePos, readPos, padded) >= 0;
}

bool ring_write_record(uint8_t* data, uint32_t size, std::atomic<uint32_t>* writePos,
                       const std::atomic<uint32_t>* readPos, std::atomic<uint32_t>* seqCounter,
                       std::atomic<uint32_t>* lock, const void* payload, uint32_t len, uint32_t sourceId) {
  LocalWriterLock writer(lock);
  return write_generic(data, size, writePos, readPos, seqCounter, writer, nullptr, payload, len, sourceId);
}

bool write_in_ring(const void* payload, uint32_t len, uint32_t sourceId, uint32_t* sequence,
                   const std::atomic<bool>* stop, PacketCame came, InRingClaim* claim) {
  if (!claim) {
    EngineRings rings;
    if (!engine_rings(rings)) return false;
    return write_in_ring_at(rings.area, rings.metrics, payload, len, sourceId, sequence, stop, came);
  }
  if (!payload || len == 0) return false;
  const std::span<const uint8_t> record(static_cast<const uint8_t*>(payload), len);
  return write_in_ring_all(std::span(&record, 1), sourceId, sequence, stop, came, claim);
}

bool write_in_ring_at(uint8_t* area, EngineMetrics* metrics, const void* payload, uint32_t len, uint32_t sourceId,
                      uint32_t* sequence, const std::atomic<bool>* stop, PacketCame came) {
  if (!area || !payload || len == 0) return false;
  RingControlBlock* c = ring_control_block(area);
  // Only the engine's own ring has this process's reader and trail.
  const bool own = area == engine_shared_base();
  SharedWriterLock writer(c->inWriterLock, stop, metrics, own ? c : nullptr, own ? in_ring_data(area) : nullptr, came);
  return write_generic(in_ring_data(area), kInRingSize, &c->inWrite, &c->inRead, &c->inSequence, writer, nullptr,
                       payload, len, sourceId, sequence);
}

bool write_in_ring_all(std::span<const std::span<const uint8_t>> payloads, uint32_t sourceId, uint32_t* lastSequence,
                       const std::atomic<bool>* stop, PacketCame came, InRingClaim* claim) {
  EngineRings rings;
  if (!engine_rings(rings) || payloads.empty()) return false;
  RingControlBlock* c = rings.control;
  uint8_t* data = in_ring_data(rings.area);
  constexpr uint32_t size = kInRingSize;
  const auto padded = [](const std::span<const uint8_t>& p) {
    return ring_record_bytes(kRingHeaderBytes + uint64_t{p.size()});
  };
  for (const std::span<const uint8_t>& p : payloads)
    if (p.empty() || padded(p) >= size) return false;
  SharedWriterLock writer(c->inWriterLock, stop, rings.metrics, c, data, came, claim);
  if (!writer.take()) return false;
  const uint32_t r = c->inRead.load(std::memory_order_acquire);
  // Room for every record, each where it will go, before any is written.
  uint32_t w = c->inWrite.load(std::memory_order_relaxed);
  for (const std::span<const uint8_t>& p : payloads) {
    const int64_t at = find_room(size, w, r, padded(p));
    if (at < 0) {
      writer.release();
      return false;
    }
    w = static_cast<uint32_t>((static_cast<uint64_t>(at) + padded(p)) % size);
  }
  w = c->inWrite.load(std::memory_order_relaxed);
  for (const std::span<const uint8_t>& p : payloads) {
    const int64_t at = reserve(data, size, w, r, padded(p));
    const uint32_t seq = c->inSequence.fetch_add(1, std::memory_order_relaxed);
    if (lastSequence) *lastSequence = seq;
    write_record(data + at, static_cast<uint32_t>(kRingHeaderBytes + p.size()), seq, sourceId, nullptr, p.data(),
                 static_cast<uint32_t>(p.size()), padded(p));
    writer.numbered(seq);
    w = static_cast<uint32_t>((static_cast<uint64_t>(at) + padded(p)) % size);
    if (!writer.confirm()) return false;
    c->inWrite.store(w, std::memory_order_release);
    writer.published(w, seq);
    if (&p == &payloads.back()) writer.claimWritten(seq);
  }
  writer.release();
  return true;
}

bool write_notify_ring(uint32_t kind, uint32_t sourceId, const void* payload, uint32_t len) {
  EngineRings rings;
  if (!engine_rings(rings) || !payload || len < 1 || len > kNotifyPayloadMax) return false;
  RingControlBlock* c = rings.control;
  LocalWriterLock writer(&gNotifyWriterLock);
  return write_generic(notify_ring_data(rings.area), kNotifyRingSize, &c->notifyWrite, &c->notifyRead,
                       &c->notifySequence, writer, &kind, payload, len, sourceId);
}

bool write_out_ring(uint8_t* data, uint32_t size, std::atomic<uint32_t>* writePos, const std::atomic<uint32_t>* readPos,
                    std::atomic<uint32_t>* seqCounter, uint32_t kind, uint32_t sourceId, const void* payload,
                    uint32_t len, std::atomic<uint32_t>* flags, EngineMetrics* metrics) {
  if (!data || !writePos || !readPos || !seqCounter) return false;
  const uint32_t seq = seqCounter->fetch_add(1, std::memory_order_relaxed);
  const uint64_t length = uint64_t{kEgressRingHeaderBytes} + len;
  const uint64_t padded = egress_record_bytes(len);
  const uint32_t w = writePos->load(std::memory_order_relaxed);
  const uint32_t r = readPos->load(std::memory_order_acquire);
  const int64_t at = (padded < size && (len == 0 || payload)) ? reserve(data, size, w, r, padded) : -1;
  if (at < 0) {
    if (metrics) metrics->dropped.fetch_add(1, std::memory_order_relaxed);
    if (flags) flags->fetch_or(kStatusOutWriteFailed, std::memory_order_relaxed);
    return false;
  }
  write_record(data + at, static_cast<uint32_t>(length), seq, sourceId, &kind, payload, len, padded);
  const uint32_t newW = static_cast<uint32_t>((at + padded) % size);
  writePos->store(newW, std::memory_order_release);
  if (metrics) raise_peak(metrics->outRingPeak, ring_bytes_in_use(newW, r, size));
  return true;
}

bool write_engine_out_ring(uint32_t kind, uint32_t sourceId, const void* payload, uint32_t len) {
  EngineRings rings;
  if (!engine_rings(rings)) return false;
  RingControlBlock* c = rings.control;
  return write_out_ring(out_ring_data(rings.area), kOutRingSize, &c->outWrite, &c->outRead, &c->outSequence, kind,
                        sourceId, payload, len, &c->statusFlags, rings.metrics);
}

uint32_t engine_out_ring_free_bytes() {
  EngineRings rings;
  if (!engine_rings(rings)) return 0;
  const uint32_t w = rings.control->outWrite.load(std::memory_order_acquire);
  const uint32_t r = rings.control->outRead.load(std::memory_order_acquire);
  return kOutRingSize - ring_bytes_in_use(w, r, kOutRingSize);
}

bool engine_out_ring_fits(uint32_t len) {
  EngineRings rings;
  if (!engine_rings(rings)) return false;
  const uint64_t padded = egress_record_bytes(len);
  if (padded >= kOutRingSize) return false;
  const uint32_t w = rings.control->outWrite.load(std::memory_order_relaxed);
  const uint32_t r = rings.control->outRead.load(std::memory_order_acquire);
  return find_room(kOutRingSize, w, r, padded) >= 0;
}

uint32_t drain_ring(const uint8_t* data, uint32_t size, const std::atomic<uint32_t>* writePos,
                    std::atomic<uint32_t>* readPos, int64_t* lastSeq, const RingCounters& stats, uint32_t limit,
                    const RingRecordHandler& handler, RingStop* stop) {
  if (!data || !writePos || !readPos || size == 0) {
    if (stop) *stop = RingStop::Empty;
    return 0;
  }
  return ring_read(data, size, *writePos, *readPos,
                   {.lastSeq = lastSeq, .limit = limit, .counters = stats, .stop = stop},
                   [&](uint32_t sourceId, uint32_t, const uint8_t* payload, uint32_t len, uint32_t seq) {
                     if (handler) handler(sourceId, payload, len, seq);
                   });
}

namespace {

uint32_t read_out_ring(EgressRecordCallback callback, void* context, uint32_t limit,
                       const std::function<std::optional<OutRingPlace>()>* bound) {
  EngineRings rings;
  if (!engine_rings(rings)) return 0;
  RingControlBlock* c = rings.control;
  EngineMetrics* m = rings.metrics;
  int64_t last = gOutLastSeq.load(std::memory_order_relaxed);
  const uint32_t n =
      ring_read(out_ring_data(rings.area), kOutRingSize, c->outWrite, c->outRead,
                {.headerBytes = kEgressRingHeaderBytes,
                 .lastSeq = &last,
                 .limit = limit,
                 .counters = {.records = &m->outRecordsDelivered,
                              .bytes = &m->outBytesDelivered,
                              .errors = &m->hostRingCorruption,
                              .gaps = &m->sequenceGaps}},
                [&](uint32_t sourceId, uint32_t kind, const uint8_t* payload, uint32_t len, uint32_t seq) {
                  if (bound) {
                    // Asked at each record: a record of the reader's own
                    // written before this one is seen by now.
                    const std::optional<OutRingPlace> place = (*bound)();
                    if (place && place->numbering == gOutNumbering.load(std::memory_order_acquire) &&
                        !ring_detail::sequence_after(place->sequence, seq))
                      return false;
                  }
                  if (callback) callback(context, sourceId, kind, payload, len, seq);
                  return true;
                });
  gOutLastSeq.store(last, std::memory_order_relaxed);
  return n;
}

}  // namespace

uint32_t drain_out_ring(EgressRecordCallback callback, void* context, uint32_t limit) {
  return read_out_ring(callback, context, limit, nullptr);
}

uint32_t drain_out_ring_before(const std::function<std::optional<OutRingPlace>()>& bound, EgressRecordCallback callback,
                               void* context) {
  return read_out_ring(callback, context, 0, &bound);
}

OutRingPlace engine_out_ring_place() {
  const RingControlBlock* c = engine_ring_control();
  if (!c) return {};
  return {.numbering = gOutNumbering.load(std::memory_order_acquire),
          .sequence = c->outSequence.load(std::memory_order_acquire)};
}

namespace {
// Sequentially consistent, so that a writer that publishes a record and then
// reads the count of drains begun, and a drain that counts itself begun and
// then reads the write position, cannot both miss the other.
std::atomic<uint64_t> gNotifyDrainsBegun{0};
std::atomic<uint64_t> gNotifyDrainsEnded{0};
}  // namespace

uint32_t drain_notify_ring(EgressRecordCallback callback, void* context, uint32_t limit) {
  // Only a drain that reads the ring to its end counts.
  const bool whole = limit == 0;
  if (whole) gNotifyDrainsBegun.fetch_add(1);
  uint32_t n = 0;
  EngineRings rings;
  if (engine_rings(rings)) {
    RingControlBlock* c = rings.control;
    n = ring_read(notify_ring_data(rings.area), kNotifyRingSize, c->notifyWrite, c->notifyRead,
                  {.headerBytes = kEgressRingHeaderBytes, .limit = limit},
                  [&](uint32_t sourceId, uint32_t kind, const uint8_t* payload, uint32_t len, uint32_t seq) {
                    if (callback) callback(context, sourceId, kind, payload, len, seq);
                  });
  }
  if (whole) gNotifyDrainsEnded.fetch_add(1);
  return n;
}

uint64_t notify_drains_begun() { return gNotifyDrainsBegun.load(); }
uint64_t notify_drains_ended() { return gNotifyDrainsEnded.load(); }

bool out_ring_pending() {
  const RingControlBlock* c = engine_ring_control();
  return c != nullptr && c->outWrite.load(std::memory_order_acquire) != c->outRead.load(std::memory_order_acquire);
}

bool notify_ring_pending() {
  const RingControlBlock* c = engine_ring_control();
  return c != nullptr &&
         c->notifyWrite.load(std::memory_order_acquire) != c->notifyRead.load(std::memory_order_acquire);
}

InRingNumbering in_ring_numbering() {
  const RingControlBlock* c = engine_ring_control();
  if (!c) return {};
  while (true) {
    const uint32_t before = gInTrail.bringUp.load(std::memory_order_acquire);
    const uint32_t sequence = c->inSequence.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before != 0 && gInTrail.bringUp.load(std::memory_order_relaxed) == before)
      return {.bringUp = before, .sequence = sequence};
    // A reset is under way: a few stores under the writer lock.
    std::this_thread::yield();
  }
}

void reset_ring_cursors(const RingRecordHandler& unreadIn, uint32_t bringUp) {
  RingControlBlock* c = engine_ring_control();
  if (!c) return;
  // No stop: bring-up must reset the ring, and the wait ends within the
  // lock's stale bound whoever holds it.
  SharedWriterLock writer(c->inWriterLock, nullptr, engine_metrics());
  (void)writer.take();
  if (unreadIn) {
    if (uint8_t* area = engine_shared_base())
      (void)drain_ring(in_ring_data(area), kInRingSize, &c->inWrite, &c->inRead, nullptr, RingCounters{}, 0, unreadIn,
                       nullptr);
  }
  // The numbering changes as one for a reader outside the lock
  // (in_ring_numbering): no bring-up while it does.
  gInTrail.bringUp.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  c->inWrite.store(0, std::memory_order_relaxed);
  c->inRead.store(0, std::memory_order_relaxed);
  c->inSequence.store(0, std::memory_order_relaxed);
  in_record_came_clear();
  gInTrail.end.store(0, std::memory_order_relaxed);
  gInTrail.seq.store(-1, std::memory_order_relaxed);
  gInTrail.known.store(true, std::memory_order_relaxed);
  gInTrail.bringUp.store(bringUp, std::memory_order_release);
  writer.release();
  ring_lock(gNotifyWriterLock);
  c->notifyWrite.store(0, std::memory_order_relaxed);
  c->notifyRead.store(0, std::memory_order_relaxed);
  c->notifySequence.store(0, std::memory_order_relaxed);
  ring_unlock(gNotifyWriterLock);
  c->outWrite.store(0, std::memory_order_relaxed);
  c->outRead.store(0, std::memory_order_relaxed);
  c->outSequence.store(0, std::memory_order_relaxed);
  gOutNumbering.fetch_add(1, std::memory_order_acq_rel);
}

bool repair_in_ring(int64_t& lastSeq) {
  EngineRings rings;
  if (!engine_rings(rings)) return false;
  RingControlBlock* c = rings.control;
  constexpr uint32_t size = kInRingSize;
  // Held under a word that names no thread: a waiting writer never takes it
  // for a holder that is gone, and the hold is a few stores.
  uint32_t free = 0;
  if (!c->inWriterLock.compare_exchange_strong(free, platform::kSharedLockNoThread, std::memory_order_acquire,
                                               std::memory_order_relaxed))
    return false;
  const uint32_t w = c->inWrite.load(std::memory_order_acquire);
  const uint32_t r = c->inRead.load(std::memory_order_relaxed);
  bool setAside = false;
  if (r >= size) {
    const uint32_t at = w < size ? w : 0;
    c->inRead.store(at, std::memory_order_release);
    c->inWrite.store(at, std::memory_order_release);
    setAside = true;
  } else if (w != r) {
    RingRecordLook look;
    look.stop = RingStop::BadCursor;
    if (w < size) look = ring_look(in_ring_data(rings.area), size, w, r, lastSeq, RingDamage::Hold, &c->inSequence);
    if (look.stop != RingStop::Empty) {
      c->inWrite.store(r, std::memory_order_release);
      setAside = true;
      // Under the lock, no writer holds a number it has not published.
      if (look.stop == RingStop::Stale)
        lastSeq = static_cast<uint32_t>(c->inSequence.load(std::memory_order_acquire) - 1u);
    }
  }
  if (setAside) rings.metrics->dropped.fetch_add(1, std::memory_order_relaxed);
  uint32_t held = platform::kSharedLockNoThread;
  (void)c->inWriterLock.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed);
  return setAside;
}

void reset_host_sequence_tracking() {
  gOutLastSeq.store(-1, std::memory_order_relaxed);
  gNotifyLastSeq.store(-1, std::memory_order_relaxed);
}

}  // namespace orvane
