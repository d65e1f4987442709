// Ring records and ring access, common to every ring of the system: the IN,
// OUT and notify rings of the engine area, the two rings of the peer command
// plane and the engine's control ring.
//
// A record is a header of 32-bit little-endian words followed by one OSC
// packet, padded with zeros to a multiple of 4:
//
//   +0  kRingRecordMagic
//   +4  length: header plus payload, without the padding
//   +8  sequence number from the ring's sequence counter
//   +12 source id (kPeerPlaneSourceId for records from or to the peer plane)
//   +16 kind word, only in the OUT and notify rings
//
// A record that would cross the end of the ring is preceded by the wrap
// marker at the write position (the rest up to the end zeroed) and written at
// offset 0. One byte always stays free, so a full ring never looks empty.
// Writers publish a record by storing the new write position after the
// record is complete; the one reader publishes consumption by storing the
// read position. Writers of one ring are serialised by a spin lock, except
// the OUT ring, which takes no lock: the audio thread writes it, and so does a thread logging while no gateway runs.
//
// Nothing here allocates or blocks, except that drain_ring calls a
// std::function handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>

#include "engine/services/egress_kind.h"
#include "engine/services/packet_came.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/spin_lock.h"

namespace orvane {

inline constexpr uint32_t kRingRecordMagic = 0xDEADBEEF;
inline constexpr uint32_t kRingWrapMarker = 0xBADDCAFE;
// Header of records in the IN, peer and control rings.
inline constexpr uint32_t kRingHeaderBytes = 16;
// Header of records in the OUT and notify rings (with the kind word).
inline constexpr uint32_t kEgressRingHeaderBytes = 20;
// Source id of every record from or to the shared segment's peer plane ('SHMP').
inline constexpr uint32_t kPeerPlaneSourceId = 0x53484D50;
// Largest payload write_notify_ring accepts.
inline constexpr uint32_t kNotifyPayloadMax = 8188;
// Kind words of OUT records, as the ring stores them (egress_kind.h says
// what each means).
inline constexpr uint32_t kOutKindReply = static_cast<uint32_t>(EgressKind::Reply);
inline constexpr uint32_t kOutKindNoSource = static_cast<uint32_t>(EgressKind::Broadcast);
inline constexpr uint32_t kOutKindNotifyOthers = static_cast<uint32_t>(EgressKind::NotifyOthers);
inline constexpr uint32_t kOutKindNotifyClients = static_cast<uint32_t>(EgressKind::NotifyClients);
inline constexpr uint32_t kOutKindNotifyList = static_cast<uint32_t>(EgressKind::NotifyList);

struct RingRecord {
  uint32_t magic;
  uint32_t length;
  uint32_t sequence;
  uint32_t sourceId;
};
static_assert(sizeof(RingRecord) == kRingHeaderBytes);

struct EgressRingRecord {
  RingRecord header;
  uint32_t kind;
};
static_assert(sizeof(EgressRingRecord) == kEgressRingHeaderBytes);

// Bytes a record of `length` (header and payload, as its length word says)
// takes in its ring: padded to 4. In 64 bits, so that a huge length read
// from a damaged ring cannot wrap to a small size; writers add their
// header to the payload in 64 bits too.
constexpr uint64_t ring_record_bytes(uint64_t length) { return (length + 3) & ~uint64_t{3}; }

// Why a read stopped.
enum class RingStop : uint32_t {
  Empty = 0,
  LimitReached = 1,
  BadCursor = 3,
  BadMagic = 4,
  BadLength = 5,
  // The reader declined the next record for now; it stays in the ring.
  Held = 6,
  // The next record's sequence number is not after the last one read: the
  // write position was published behind what was read (RingDamage::Hold).
  Stale = 7,
};

// How a reader meets damage.
enum class RingDamage : uint8_t {
  // The pending region is dropped (read = write) and counted: the rings
  // only this process writes.
  Drop,
  // The read position stays and nothing is counted; the caller sets the
  // pending region aside under the writer lock (repair_in_ring). For the
  // IN ring, which writers in other processes share: one of them that was
  // taken over may publish late a write position behind what was read, and
  // the bytes it exposes are records already performed. So with Hold a
  // record whose sequence number is not after the last one read, nor one
  // the counter gave since (a writer may move the counter by any amount),
  // stops the read too (RingStop::Stale), a wrap marker counts only where the pending
  // region does wrap, and the reader never moves its position to one a
  // writer may yet set back.
  //
  // A record numbered ahead, where no writer that takes its numbers from
  // the counter can be (ring_look's `ahead`), is damage of its own: taken
  // as the last one read, it would make every honest record after it look
  // already read. With Hold it is set aside alone, counted (errors, ahead),
  // and never becomes the last one read; the records after it are judged
  // as if it were not there. Its structure is sound, so stepping over it is
  // a read like any other, and every judge of the ring (the reader, a
  // writer that settles it, repair_in_ring) steps over it alike.
  Hold,
};

// "bad cursor", "bad magic", "bad length"; "" for the others.
const char* ring_stop_text(RingStop stop);

// Optional counters a reader raises (atomically; they may live in the segment).
struct RingCounters {
  std::atomic<uint32_t>* records = nullptr;
  std::atomic<uint32_t>* bytes = nullptr;  // payload bytes
  std::atomic<uint32_t>* errors = nullptr;
  std::atomic<uint32_t>* gaps = nullptr;  // missed sequence numbers
  // Records numbered ahead of the sequence counter, set aside
  // (RingDamage::Hold).
  std::atomic<uint32_t>* ahead = nullptr;
};

inline uint32_t ring_bytes_in_use(uint32_t writePos, uint32_t readPos, uint32_t size) {
  return static_cast<uint32_t>((uint64_t{writePos} + size - readPos) % size);
}

// The plain writer lock of a ring only this process writes (0 free, 1 held);
// the IN ring's is shared with other processes and taken by write_in_ring.
inline void ring_lock(std::atomic<uint32_t>& lock) { platform::spin_lock(lock); }
inline void ring_unlock(std::atomic<uint32_t>& lock) { platform::spin_unlock(lock); }

// ---------------------------------------------------------------------------
// Writers. Each returns true when the record was written; a ring without room
// refuses the record and overwrites nothing.

// Whether ring_write_record would find room now for a record of len payload
// bytes in a ring of that size with those cursors (its wrap included).
[[nodiscard]] bool ring_record_fits(uint32_t size, uint32_t writePos, uint32_t readPos, uint32_t len);

// The generic writer of 16-byte-header rings. lock may be null when the
// caller serialises writers itself. A record without payload (len 0) is legal.
bool ring_write_record(uint8_t* data, uint32_t size, std::atomic<uint32_t>* writePos,
                       const std::atomic<uint32_t>* readPos, std::atomic<uint32_t>* seqCounter,
                       std::atomic<uint32_t>* lock, const void* payload, uint32_t len, uint32_t sourceId);

// A record this process writes into the engine's IN ring for the World of
// one bring-up and no other (a cut bundle's part: the rest of its bundle
// belongs to that World too). The IN ring's reset for a bring-up takes the
// writer lock, and the write weighs the claim under the same hold: once the
// ring serves a later bring-up the record is refused (refused), and when it
// is written that is noted (written, sequence) before the lock is let go.
// So whoever resets the ring finds each such record either in the ring it
// empties or not written, with its claim saying which, and waits for no
// writer. The claim is the writer's; it resets it before each record.
struct InRingClaim {
  uint32_t bringUp = 0;  // the bring-up whose World the record is for
  std::atomic<bool> written{false};
  std::atomic<bool> refused{false};
  std::atomic<uint32_t> sequence{0};  // the record's, once written
  // The record is a part of a cut bundle going in: noted beside it
  // (in_record_came.h), so that no flush cancels it (timed_packet_rules.h).
  bool goingPart = false;

  // Before a write for the World of bringUp.
  void aim(uint32_t forBringUp) {
    bringUp = forBringUp;
    written.store(false, std::memory_order_relaxed);
    refused.store(false, std::memory_order_relaxed);
  }
};

// The IN ring of the engine area, under the writer lock in the control block,
// which writers in other processes share (platform/shared_spin_lock.h): the
// lock names its holder, and one that died or keeps it far too long is
// taken over, with a line and one count in EngineMetrics::dropped. A writer
// of the older protocol taken over so cannot learn it: it may yet publish
// the write position it read and store 0 in the lock word. So a writer of
// this process, once it holds the lock, looks at what others published
// since its last record (each a record after the one before, as the reader
// checks them); a write position beyond that is set back, with a line and
// one count, before anything is written; and a writer that finds the word
// freed under it by such a store takes it back if no writer came between.
// A wait
// for the lock ends when `stop` (may be null) is set, refusing the record.
// False before bring-up, for a null payload or a zero length, and when the
// record was refused (no room, the stop, or the writer was taken over
// itself); the caller counts a refusal. `sequence` (may be null) receives
// the record's sequence number.
// `came` (unknown: the moment it is written) is when the packet came to
// this process, kept beside the record for the engine's reader
// (in_record_came.h). `claim` (may be null): the record is for one World
// only (InRingClaim).
bool write_in_ring(const void* payload, uint32_t len, uint32_t sourceId, uint32_t* sequence = nullptr,
                   const std::atomic<bool>* stop = nullptr, PacketCame came = {}, InRingClaim* claim = nullptr);
// The same on the IN ring of the engine area at `area`, which need not be
// this process's engine (a writer that maps another server's segment).
// metrics (may be null) counts a take-over.
bool write_in_ring_at(uint8_t* area, EngineMetrics* metrics, const void* payload, uint32_t len, uint32_t sourceId,
                      uint32_t* sequence = nullptr, const std::atomic<bool>* stop = nullptr, PacketCame came = {});
// Several records into the IN ring, one after another under one hold of the
// writer lock, so that no other writer's record comes between them: all of
// them, or none when the ring has no room for all (or one is empty, or the
// wait for the lock ended at `stop`). The last record's sequence number goes
// to *lastSequence. A writer taken over while it wrote stops there. A claim
// (may be null) covers them all, noted written with the last.
bool write_in_ring_all(std::span<const std::span<const uint8_t>> payloads, uint32_t sourceId, uint32_t* lastSequence,
                       const std::atomic<bool>* stop = nullptr, PacketCame came = {}, InRingClaim* claim = nullptr);

// The notify ring: kind word and payload as one record, under a
// process-local lock. False before bring-up or unless 1 <= len <= 8188.
bool write_notify_ring(uint32_t kind, uint32_t sourceId, const void* payload, uint32_t len);

// The OUT ring writer (audio thread only, no lock). The sequence number is
// taken before the space checks, so a refused record leaves a gap of one. On
// refusal adds 1 to metrics->dropped and sets kStatusOutWriteFailed in
// *flags; on success raises metrics->outRingPeak. flags and metrics may be
// null.
bool write_out_ring(uint8_t* data, uint32_t size, std::atomic<uint32_t>* writePos, const std::atomic<uint32_t>* readPos,
                    std::atomic<uint32_t>* seqCounter, uint32_t kind, uint32_t sourceId, const void* payload,
                    uint32_t len, std::atomic<uint32_t>* flags, EngineMetrics* metrics);

// write_out_ring on the engine area in use, with its control block and
// metrics. False before bring-up.
bool write_engine_out_ring(uint32_t kind, uint32_t sourceId, const void* payload, uint32_t len);

// Bytes of the OUT ring not in use now (0 before bring-up). Writers of
// diagnostics check it to leave room for replies.
uint32_t engine_out_ring_free_bytes();

// Whether write_engine_out_ring would take a record of len payload bytes now
// (false before bring-up). Asked by the audio thread, the ring's only writer,
// the answer holds until it writes: a writer that may not lose a record asks
// first and keeps the record for later instead of having it refused and
// counted as dropped.
[[nodiscard]] bool engine_out_ring_fits(uint32_t len);

// ---------------------------------------------------------------------------
// Readers

namespace ring_detail {
inline uint32_t load_word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// A record's sequence number is the word its writer stores last, with
// release: a reader that loads a number written by the writer of the record
// (acquire) sees the rest of it, even where a writer rewrites a place the
// reader looks at (a write position set back, RingDamage::Hold).
inline uint32_t load_sequence(const uint8_t* record) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(record + 8), __ATOMIC_ACQUIRE);
}
inline void store_sequence(uint8_t* record, uint32_t seq) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(record + 8), seq, __ATOMIC_RELEASE);
}
// Whether seq comes after last, compared modulo 2^31 as the readers do.
inline bool sequence_after(uint32_t seq, uint32_t last) {
  const uint32_t ahead = (seq - last) & 0x7FFFFFFFu;
  return ahead != 0 && ahead < 0x40000000u;
}
// Whether the counter, whose next number is `next`, has given seq since it
// gave last: seq lies after last and before next, modulo 2^32. However far
// a writer moved the counter (it may add to it or set it, writing no
// record), the numbers it gave since lie there, and a record read before
// does not, unless the counter was set back over its number.
inline bool sequence_given_since(uint32_t seq, uint32_t last, uint32_t next) {
  return seq != last && seq - last < next - last;
}
}  // namespace ring_detail

// The record at read position r of a ring whose write position is w, as a
// reader finds it.
struct RingRecordLook {
  RingStop stop = RingStop::Empty;  // Empty: a record (or a wrap marker)
  bool wrap = false;                // a wrap marker: go on at 0
  uint32_t length = 0;              // header and payload, without the padding
  uint32_t padded = 0;
  uint32_t seq = 0;
  // Hold, with the counter given: a sound record numbered ahead, to be
  // stepped over unread (RingDamage::Hold).
  bool ahead = false;
};

namespace ring_detail {
// Whether the sound record `look` at r, whose sequence number was loaded
// (acquire), was numbered by a writer that does not take its numbers from
// the ring's counter, whose next number `next` was loaded after it: its
// number is not one the counter gave since the last one read (with none
// read, not before the counter's next one), or the record after it, when
// one is published, is numbered after the last one read and not after it
// (or bears the same number: only one of the two can have it from the
// counter).
//
// A writer takes its number from the counter before it writes the record,
// and stores the number last, with release (store_sequence): once the
// reader has loaded the number, a load of the counter sees it taken, so an
// honest record never looks ahead of the counter. The counter passes a
// record numbered ahead only once writers took the numbers in between, each
// for a record published after it (writers publish in the order they take
// numbers), so the record after it then shows it out of order: whoever
// looks, early or late, judges it the same. (Only a record that bears the
// very number a writer is taking at that moment may pass for that writer's
// until its record comes; that one then looks already read.)
inline bool numbered_ahead(const uint8_t* data, uint32_t size, uint32_t w, uint32_t r, const RingRecordLook& look,
                           int64_t lastSeq, uint32_t next) {
  if (lastSeq < 0 ? !sequence_after(next, look.seq)
                  : !sequence_given_since(look.seq, static_cast<uint32_t>(lastSeq), next))
    return true;
  uint32_t at = static_cast<uint32_t>((uint64_t{r} + look.padded) % size);
  if (at == w) return false;
  if (size - at >= 4 && load_word(data + at) == kRingWrapMarker) {
    if (w > at) return false;  // a wrap marker the pending region does not cross: the reader will say
    at = 0;
    if (at == w) return false;
  }
  if (size - at < kRingHeaderBytes || ring_bytes_in_use(w, at, size) < kRingHeaderBytes ||
      load_word(data + at) != kRingRecordMagic)
    return false;
  const uint32_t seq = load_sequence(data + at);
  if (lastSeq < 0) return !sequence_after(seq, look.seq);
  return sequence_given_since(seq, static_cast<uint32_t>(lastSeq), look.seq + 1);
}
}  // namespace ring_detail

// Looks at the record at r (r != w, both below size) with the checks every
// reader makes. With RingDamage::Hold, lastSeq (-1 for none) is the
// sequence number of the record read before it, and the checks of Hold
// apply (see RingDamage); with the ring's sequence counter given too, a
// sound record numbered ahead is marked so.
inline RingRecordLook ring_look(const uint8_t* data, uint32_t size, uint32_t w, uint32_t r, int64_t lastSeq,
                                RingDamage onDamage, const std::atomic<uint32_t>* counter = nullptr) {
  using ring_detail::load_word;
  RingRecordLook look;
  const uint32_t avail = ring_bytes_in_use(w, r, size);
  const uint32_t toEnd = size - r;
  if (toEnd < 4 || avail < 4) {
    look.stop = RingStop::BadMagic;
    return look;
  }
  const uint32_t word = load_word(data + r);
  if (word == kRingWrapMarker) {
    if (r == 0 || (onDamage == RingDamage::Hold && w > r)) look.stop = RingStop::BadMagic;
    look.wrap = true;
    return look;
  }
  if (word != kRingRecordMagic) {
    look.stop = RingStop::BadMagic;
    return look;
  }
  if (toEnd < kRingHeaderBytes) {
    look.stop = RingStop::BadLength;
    return look;
  }
  look.seq = ring_detail::load_sequence(data + r);
  // Loaded after the record's number: a writer took that number from it
  // before it wrote the number, so the counter is seen past it.
  const uint32_t next = counter ? counter->load(std::memory_order_acquire) : 0;
  if (onDamage == RingDamage::Hold && lastSeq >= 0 &&
      !ring_detail::sequence_after(look.seq, static_cast<uint32_t>(lastSeq)) &&
      !(counter && ring_detail::sequence_given_since(look.seq, static_cast<uint32_t>(lastSeq), next))) {
    look.stop = RingStop::Stale;
    return look;
  }
  look.length = load_word(data + r + 4);
  const uint64_t padded = ring_record_bytes(look.length);
  if (look.length < kRingHeaderBytes || padded > size || padded > toEnd || padded > avail) {
    look.stop = RingStop::BadLength;
    return look;
  }
  look.padded = static_cast<uint32_t>(padded);
  if (onDamage == RingDamage::Hold && counter)
    look.ahead = ring_detail::numbered_ahead(data, size, w, r, look, lastSeq, next);
  return look;
}

// How one ring_read reads; each rule left out keeps its default.
struct RingReadRules {
  // 16, or 20 for the OUT and notify rings, whose records are delivered
  // only when at least 20 bytes long, payload after the kind word.
  uint32_t headerBytes = kRingHeaderBytes;
  // How damage stops the read (RingDamage).
  RingDamage onDamage = RingDamage::Drop;
  // The ring's sequence counter, by which Hold sets aside a record numbered
  // ahead and reads on. Null: no record is judged ahead.
  const std::atomic<uint32_t>* sequenceCounter = nullptr;
  // The last sequence number read, -1 for none; gaps of 1 to 999 are
  // counted. Null: no tracking.
  int64_t* lastSeq = nullptr;
  // Most records consumed; 0: no limit but what the ring held when the read
  // began.
  uint32_t limit = 0;
  RingCounters counters{};
  // Receives why the read stopped. Null: not asked.
  RingStop* stop = nullptr;
};

// The read loop common to every reader. deliver(sourceId, kind, payload,
// len, seq) is called for each record with a payload; the rules say the
// rest (RingReadRules).
// One call reads at most what the ring held when it began: a writer that
// refills the ring as fast as it is read never keeps a reader in the call,
// so a reader that must stop (or serve others) gets the chance between
// calls. Returns the number of records consumed. A deliver that returns bool may
// decline a record by returning false: the loop stops (RingStop::Held) and
// leaves that record to the next read.
template <class Deliver>
uint32_t ring_read(const uint8_t* data, uint32_t size, const std::atomic<uint32_t>& writePos,
                   std::atomic<uint32_t>& readPos, const RingReadRules& rules, Deliver&& deliver) {
  using ring_detail::load_word;
  auto count = [](std::atomic<uint32_t>* c, uint32_t n) {
    if (c) c->fetch_add(n, std::memory_order_relaxed);
  };
  const bool drop = rules.onDamage == RingDamage::Drop;
  uint32_t consumed = 0;
  RingStop stop = RingStop::Empty;
  const uint32_t w = writePos.load(std::memory_order_acquire);
  for (;;) {
    if (rules.limit != 0 && consumed >= rules.limit) {
      stop = RingStop::LimitReached;
      break;
    }
    const uint32_t r = readPos.load(std::memory_order_relaxed);
    if (w == r) {
      stop = RingStop::Empty;
      break;
    }
    if (w >= size) {
      if (drop) count(rules.counters.errors, 1);
      stop = RingStop::BadCursor;
      break;
    }
    if (r >= size) {
      if (drop) {
        count(rules.counters.errors, 1);
        readPos.store(w, std::memory_order_release);
      }
      stop = RingStop::BadCursor;
      break;
    }
    const RingRecordLook look =
        ring_look(data, size, w, r, rules.lastSeq ? *rules.lastSeq : -1, rules.onDamage, rules.sequenceCounter);
    if (look.stop != RingStop::Empty) {
      if (drop) {
        count(rules.counters.errors, 1);
        readPos.store(w, std::memory_order_release);
      }
      stop = look.stop;
      break;
    }
    if (look.wrap) {
      readPos.store(0, std::memory_order_release);
      continue;
    }
    if (look.ahead) {
      ++consumed;
      count(rules.counters.errors, 1);
      count(rules.counters.ahead, 1);
      readPos.store(static_cast<uint32_t>((r + look.padded) % size), std::memory_order_release);
      continue;
    }
    const uint32_t seq = look.seq;
    const uint32_t sourceId = load_word(data + r + 12);
    uint32_t kind = 0;
    uint32_t payloadLen = 0;
    if (look.length >= rules.headerBytes) {
      payloadLen = look.length - rules.headerBytes;
      if (rules.headerBytes > kRingHeaderBytes) kind = load_word(data + r + kRingHeaderBytes);
    }
    if (payloadLen > 0) {
      if constexpr (std::is_same_v<decltype(deliver(sourceId, kind, data, payloadLen, seq)), bool>) {
        if (!deliver(sourceId, kind, data + r + rules.headerBytes, payloadLen, seq)) {
          stop = RingStop::Held;
          break;
        }
      } else {
        deliver(sourceId, kind, data + r + rules.headerBytes, payloadLen, seq);
      }
    }
    ++consumed;
    count(rules.counters.records, 1);
    count(rules.counters.bytes, payloadLen);
    readPos.store(static_cast<uint32_t>((r + look.padded) % size), std::memory_order_release);
    if (rules.lastSeq) {
      if (*rules.lastSeq != -1) {
        const uint32_t gap = (seq - static_cast<uint32_t>(*rules.lastSeq) - 1u) & 0x7FFFFFFFu;
        if (gap >= 1 && gap <= 999) count(rules.counters.gaps, gap);
      }
      *rules.lastSeq = seq;
    }
  }
  if (rules.stop) *rules.stop = stop;
  return consumed;
}

using RingRecordHandler = std::function<void(uint32_t sourceId, const uint8_t* payload, uint32_t len, uint32_t seq)>;

// Reads a 16-byte-header ring, calling handler for each record with a
// payload. limit 0 means no limit but what the ring held when the call
// began (see ring_read). stop (may be null) receives why it
// stopped.
uint32_t drain_ring(const uint8_t* data, uint32_t size, const std::atomic<uint32_t>* writePos,
                    std::atomic<uint32_t>* readPos, int64_t* lastSeq, const RingCounters& stats, uint32_t limit,
                    const RingRecordHandler& handler, RingStop* stop);

using EgressRecordCallback = void (*)(void* context, uint32_t sourceId, uint32_t kind, const uint8_t* payload,
                                      uint32_t len, uint32_t seq);

// Reads the engine's OUT ring (gateway thread), counting into EngineMetrics
// outRecordsDelivered, outBytesDelivered, sequenceGaps and
// hostRingCorruption. Returns the number of records; 0 before bring-up.
uint32_t drain_out_ring(EgressRecordCallback callback, void* context, uint32_t limit);

// A place in the order of the OUT ring's records: the number its next
// record takes, in the numbering of one bring-up (reset_ring_cursors numbers
// the ring afresh, and every record of the numbering before is delivered or
// gone by then).
struct OutRingPlace {
  uint32_t numbering = 0;
  uint32_t sequence = 0;
};

// The OUT ring's place now: a record written after the call comes at or
// after it. Any thread; for the audio thread, the ring's writer, it holds
// until its next write.
[[nodiscard]] OutRingPlace engine_out_ring_place();

// drain_out_ring for a reader that keeps the OUT ring's records in one
// order with records of its own: before each record, bound gives the place
// of the reader's next own record (none: no bound), and the drain stops,
// leaving the record, at the first one written at or after that place. A
// place of an earlier numbering bounds nothing: every record before it has
// left the ring. Gateway thread.
uint32_t drain_out_ring_before(const std::function<std::optional<OutRingPlace>()>& bound, EgressRecordCallback callback,
                               void* context);

// Reads the engine's notify ring; tracks no sequence.
uint32_t drain_notify_ring(EgressRecordCallback callback, void* context, uint32_t limit);

// The drains of the notify ring with no limit begun and ended so far. A
// record written before notify_drains_begun() read n has been handed on once
// notify_drains_ended() passes n: a drain that began after it read the ring
// to its end (drains never overlap: the gateway's thread drains).
[[nodiscard]] uint64_t notify_drains_begun();
[[nodiscard]] uint64_t notify_drains_ended();

// Whether the OUT ring (the notify ring) holds anything not yet drained;
// false before bring-up. Two atomic loads: the audio thread may ask.
[[nodiscard]] bool out_ring_pending();
[[nodiscard]] bool notify_ring_pending();

// The audio thread, after its read of the IN ring stopped at damage or at a
// record already read (RingDamage::Hold): when no writer holds the IN
// writer lock (one attempt; the audio thread never waits for it), the
// pending region is set aside, the write position set back to the read
// position, and counted in EngineMetrics::dropped, unless a writer has
// mended the ring meanwhile (the record at the read position is one to read
// after lastSeq). Where the region began at a record already read, lastSeq
// becomes the number before the counter's next one: every record written
// after the set-aside is then read, whatever number a writer set the
// counter to, and none written before it. Returns whether it set anything
// aside; false also when the lock was held, and the next block looks
// again.
bool repair_in_ring(int64_t& lastSeq);

// Zeroes write position, read position and sequence counter of the IN ring
// (under its lock), the notify ring (under its lock) and the OUT ring. With
// a handler, the IN records not read yet are handed to it first, under the
// same hold of the IN lock, so that no record written meanwhile goes unseen;
// the handler must not wait (writers spin on the lock). The IN lock is
// waited for without a stop: its holder releases it or is taken over.
// From then on the ring serves the World of bringUp: a claimed record for
// another is refused (InRingClaim).
void reset_ring_cursors(const RingRecordHandler& unreadIn = {}, uint32_t bringUp = 1);

// The IN ring's next sequence number, and the bring-up whose World it has
// served since its last reset, read as one (a reset numbers the records
// afresh for the next World, both together). Not for the audio thread: it
// yields while a reset is under way.
struct InRingNumbering {
  uint32_t bringUp = 0;
  uint32_t sequence = 0;
};
InRingNumbering in_ring_numbering();

// The next OUT record read is never counted as a gap.
void reset_host_sequence_tracking();

}  // namespace orvane
