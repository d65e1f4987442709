// Ring records: round trips across the wrap marker, refusal of a full ring,
// damage handling, sequence tracking, and a writer and a reader thread moving
// a million records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "engine/services/ring.h"
#include "fixtures/engine_area_fixture.h"

namespace orvane {
namespace {

// A 16-byte-header ring in local memory with its own cursors and counters.
struct LocalRing {
  explicit LocalRing(uint32_t size) : data(size, 0xAA), size(size) {}
  bool write(const std::vector<uint8_t>& payload, uint32_t source = 7) {
    return ring_write_record(data.data(), size, &writePos, &readPos, &seq, &lock, payload.data(),
                             static_cast<uint32_t>(payload.size()), source);
  }
  struct Got {
    uint32_t source, seq;
    std::vector<uint8_t> payload;
  };
  std::vector<Got> drain(RingStop* stop = nullptr, uint32_t limit = 0) {
    std::vector<Got> got;
    drain_ring(
        data.data(), size, &writePos, &readPos, &lastSeq, counters(), limit,
        [&](uint32_t src, const uint8_t* p, uint32_t n, uint32_t s) {
          got.push_back({src, s, std::vector<uint8_t>(p, p + n)});
        },
        stop);
    return got;
  }
  RingCounters counters() { return {.records = &records, .bytes = &bytes, .errors = &errors, .gaps = &gaps}; }
  void put(uint32_t offset, uint32_t value) { std::memcpy(&data[offset], &value, 4); }
  uint32_t at(uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, &data[offset], 4);
    return v;
  }

  std::vector<uint8_t> data;
  uint32_t size;
  std::atomic<uint32_t> writePos{0}, readPos{0}, seq{0}, lock{0};
  std::atomic<uint32_t> records{0}, bytes{0}, errors{0}, gaps{0};
  int64_t lastSeq = -1;
};

std::vector<uint8_t> pattern(uint32_t len, uint32_t salt) {
  std::vector<uint8_t> p(len);
  for (uint32_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(salt * 31 + i * 7 + 1);
  return p;
}

TEST(Ring, RecordsRoundTripAcrossTheWrapMarker) {
  // Sizes chosen so that records land at every alignment of the ring's end.
  for (uint32_t len : {1u, 3u, 4u, 17u, 60u, 101u}) {
    SCOPED_TRACE(len);
    LocalRing ring(256);
    uint32_t wraps = 0;
    for (uint32_t i = 0; i < 60; ++i) {
      const uint32_t before = ring.writePos.load();
      ASSERT_TRUE(ring.write(pattern(len, i), 1000 + i));
      // A wrap writes the marker at the old position and starts again at 0.
      const uint64_t padded = (16 + len + 3) & ~3u;
      if (256 - before < padded) {
        ++wraps;
        EXPECT_EQ(ring.at(before), kRingWrapMarker);
      }
      auto got = ring.drain();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].source, 1000 + i);
      EXPECT_EQ(got[0].seq, i);
      EXPECT_EQ(got[0].payload, pattern(len, i));
      // Padding bytes are zero.
      const uint32_t end = (ring.readPos.load() + 256 - 1) % 256;
      if ((16 + len) % 4 != 0) {
        EXPECT_EQ(ring.data[end], 0);
      }
    }
    EXPECT_GT(wraps, 0u);
    EXPECT_EQ(ring.errors.load(), 0u);
    EXPECT_EQ(ring.gaps.load(), 0u);
    EXPECT_EQ(ring.records.load(), 60u);
    EXPECT_EQ(ring.bytes.load(), 60u * len);
  }
}

// Every ring and every weigher of room pads a record by this one rule; a
// length word read from a damaged ring may be near 2^32 and must not wrap
// to a small size that would pass the reader's checks.
TEST(Ring, ARecordTakesItsLengthPaddedTo4) {
  const struct {
    uint64_t length, bytes;
  } cases[] = {
      {16, 16}, {17, 20}, {19, 20}, {20, 20}, {0xFFFFFFFDu, 0x100000000u}, {0xFFFFFFFFu, 0x100000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(ring_record_bytes(c.length), c.bytes) << c.length;
}

TEST(Ring, SpaceRules) {
  const struct {
    const char* what;
    uint32_t write, read;  // cursors before the write
    uint32_t payloadLen;
    bool accepted;
    uint32_t writeAfter;
  } cases[] = {
      // A ring of 64 bytes holds at most 60 bytes of records.
      {"largest record in an empty ring", 0, 0, 44, true, 60},
      {"one word more is refused", 0, 0, 45, false, 0},
      // With the read position at 0 the tail cannot be skipped.
      {"no room before the end, reader at 0", 40, 0, 8, false, 40},
      {"record exactly reaching the end", 32, 32, 16, true, 0},
      {"wraps when the head has room", 48, 44, 16, true, 32},
      {"wraps only with a byte to spare", 48, 32, 16, false, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalRing ring(64);
    ring.writePos = c.write;
    ring.readPos = c.read;
    const auto before = ring.data;
    EXPECT_EQ(ring.write(pattern(c.payloadLen, 1)), c.accepted);
    EXPECT_EQ(ring.writePos.load(), c.writeAfter);
    if (!c.accepted) {
      EXPECT_EQ(ring.data, before);  // nothing overwritten
      EXPECT_EQ(ring.seq.load(), 0u);
    }
  }
  // Exactly reaching the end leaves no marker behind.
  LocalRing ring(64);
  ring.writePos = 32;
  ring.readPos = 32;
  ASSERT_TRUE(ring.write(pattern(16, 1)));
  EXPECT_EQ(ring.at(32), kRingRecordMagic);
  auto got = ring.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ring.readPos.load(), 0u);
}

TEST(Ring, DamageAndCursorErrors) {
  const struct {
    const char* what;
    uint32_t write, read;
    uint32_t atRead, atRead4;  // first two words at the read position
    RingStop stop;
    uint32_t readAfter;
  } cases[] = {
      {"wrap marker at offset 0", 32, 0, kRingWrapMarker, 0, RingStop::BadMagic, 32},
      {"not a record", 32, 0, 0x12345678, 20, RingStop::BadMagic, 32},
      {"length 15", 32, 0, kRingRecordMagic, 15, RingStop::BadLength, 32},
      {"length beyond what was written", 32, 0, kRingRecordMagic, 40, RingStop::BadLength, 32},
      {"length beyond the ring", 32, 0, kRingRecordMagic, 0x7FFFFFF0, RingStop::BadLength, 32},
      {"fewer than 4 bytes written", 2, 0, kRingRecordMagic, 16, RingStop::BadMagic, 2},
      {"write cursor outside", 64, 0, kRingRecordMagic, 16, RingStop::BadCursor, 0},
      {"read cursor outside", 16, 100, kRingRecordMagic, 16, RingStop::BadCursor, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalRing ring(64);
    ring.writePos = c.write;
    ring.readPos = c.read;
    if (c.read < 64) {
      ring.put(c.read, c.atRead);
      ring.put(c.read + 4, c.atRead4);
    }
    RingStop stop = RingStop::Empty;
    EXPECT_TRUE(ring.drain(&stop).empty());
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(ring.errors.load(), 1u);
    EXPECT_EQ(ring.readPos.load(), c.readAfter);
    EXPECT_EQ(std::string(ring_stop_text(stop)).empty(), false);
  }

  // After damage the ring is consistent again: the next record reads fine.
  LocalRing ring(64);
  ring.writePos = 8;
  ring.put(0, 0x0BADF00D);
  ring.drain();
  ASSERT_TRUE(ring.write(pattern(5, 9)));
  auto got = ring.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, pattern(5, 9));
}

TEST(Ring, EmptyRecordsLimitsAndSequenceGaps) {
  LocalRing ring(1024);
  ASSERT_TRUE(ring.write({}));  // a record of length 16: consumed, not delivered
  ASSERT_TRUE(ring.write(pattern(8, 1)));
  auto got = ring.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(ring.records.load(), 2u);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ring.write(pattern(4, i)));
  RingStop stop;
  EXPECT_EQ(ring.drain(&stop, 3).size(), 3u);
  EXPECT_EQ(stop, RingStop::LimitReached);
  EXPECT_EQ(ring.drain(&stop, 3).size(), 2u);
  EXPECT_EQ(stop, RingStop::Empty);

  // Gaps of 1 to 999 are counted, larger jumps (a counter reset) are not.
  const struct {
    uint32_t nextSeq;
    uint32_t gapsAdded;
  } jumps[] = {{7, 0}, {9, 1}, {9 + 1 + 999, 999}, {9 + 1 + 999 + 1 + 1000, 0}, {5, 0}, {6, 0}};
  for (const auto& j : jumps) {
    const uint32_t before = ring.gaps.load();
    ring.seq = j.nextSeq;
    ASSERT_TRUE(ring.write(pattern(4, 0)));
    ring.drain();
    EXPECT_EQ(ring.gaps.load() - before, j.gapsAdded) << "seq " << j.nextSeq;
  }
}

// ---------------------------------------------------------------------------
// The engine's rings

using EngineRings = test::EngineAreaTest;

struct OutRecord {
  uint32_t source, kind, seq;
  std::vector<uint8_t> payload;
};
void collect(void* ctx, uint32_t source, uint32_t kind, const uint8_t* p, uint32_t n, uint32_t seq) {
  static_cast<std::vector<OutRecord>*>(ctx)->push_back({source, kind, seq, {p, p + n}});
}

TEST_F(EngineRings, FullOutRingRefusesCountsAndLeavesAGap) {
  const auto payload = pattern(1000, 3);
  uint32_t accepted = 0;
  while (write_engine_out_ring(kOutKindReply, 5, payload.data(), 1000)) ++accepted;
  EXPECT_EQ(accepted, (kOutRingSize - 4) / 1020);
  EXPECT_EQ(metrics->dropped.load(), 1u);
  EXPECT_EQ(control->statusFlags.load() & kStatusOutWriteFailed, kStatusOutWriteFailed);
  EXPECT_EQ(metrics->outRingPeak.load(), accepted * 1020);

  std::vector<OutRecord> got;
  EXPECT_EQ(drain_out_ring(collect, &got, 0), accepted);
  ASSERT_EQ(got.size(), accepted);
  for (uint32_t i = 0; i < accepted; ++i) {
    EXPECT_EQ(got[i].seq, i);
    EXPECT_EQ(got[i].kind, kOutKindReply);
    EXPECT_EQ(got[i].payload, payload);
  }
  EXPECT_EQ(metrics->outRecordsDelivered.load(), accepted);
  EXPECT_EQ(metrics->outBytesDelivered.load(), accepted * 1000);
  EXPECT_EQ(metrics->sequenceGaps.load(), 0u);

  // The refused record took a sequence number: the next one shows a gap of one.
  got.clear();
  ASSERT_TRUE(write_engine_out_ring(kOutKindNoSource, 0, payload.data(), 8));
  drain_out_ring(collect, &got, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, accepted + 1);
  EXPECT_EQ(metrics->sequenceGaps.load(), 1u);

  // After a reset of the tracking, a jump is not a gap.
  reset_host_sequence_tracking();
  control->outSequence = 50;
  ASSERT_TRUE(write_engine_out_ring(kOutKindReply, 5, payload.data(), 8));
  drain_out_ring(collect, &got, 0);
  EXPECT_EQ(metrics->sequenceGaps.load(), 1u);
}

TEST_F(EngineRings, WritersRefuseBadArguments) {
  const auto p = pattern(8200, 1);
  const struct {
    const char* what;
    bool result;
  } cases[] = {
      {"IN null payload", write_in_ring(nullptr, 4, 1)},
      {"IN zero length", write_in_ring(p.data(), 0, 1)},
      {"notify zero length", write_notify_ring(2, 0, p.data(), 0)},
      {"notify 8189 bytes", write_notify_ring(2, 0, p.data(), 8189)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  EXPECT_TRUE(write_notify_ring(2, 0, p.data(), 8188));
  EXPECT_TRUE(write_in_ring(p.data(), 4, 1));

  // Nothing is written before bring-up.
  engine_set_initialised(false);
  EXPECT_FALSE(write_in_ring(p.data(), 4, 1));
  EXPECT_FALSE(write_notify_ring(2, 0, p.data(), 4));
  EXPECT_FALSE(write_engine_out_ring(0, 1, p.data(), 4));
}

void callRefill(void* refill, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {
  (*static_cast<std::function<void()>*>(refill))();
}

// A reader whose every delivery brings a new record (a writer that refills
// the ring as fast as it is read) still ends its call: it reads what the ring
// held when it began, and what was written meanwhile waits for the next call.
TEST_F(EngineRings, AReadEndsAtWhatTheRingHeldWhenItBegan) {
  LocalRing local(4096);
  const auto p = pattern(8, 2);
  struct Row {
    const char* ring;
    std::function<bool()> write;
    std::function<uint32_t(std::function<void()>&)> read;
  };
  const Row rows[] = {
      {"a local ring", [&] { return local.write(p); },
       [&](std::function<void()>& refill) {
         return drain_ring(
             local.data.data(), local.size, &local.writePos, &local.readPos, nullptr, {}, 0,
             [&](uint32_t, const uint8_t*, uint32_t, uint32_t) { refill(); }, nullptr);
       }},
      {"the OUT ring", [&] { return write_engine_out_ring(kOutKindReply, 1, p.data(), 8); },
       [](std::function<void()>& refill) { return drain_out_ring(callRefill, &refill, 0); }},
      {"the notify ring", [&] { return write_notify_ring(1, 1, p.data(), 8); },
       [](std::function<void()>& refill) { return drain_notify_ring(callRefill, &refill, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ring);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(row.write());
    // Bounded, so that a reader that never ends fails rather than hangs.
    int refills = 0;
    std::function<void()> refill = [&] {
      if (refills++ < 100) {
        ASSERT_TRUE(row.write());
      }
    };
    EXPECT_EQ(row.read(refill), 3u);
    std::function<void()> nothing = [] {};
    EXPECT_EQ(row.read(nothing), 3u) << "the three written during the first read";
    EXPECT_EQ(row.read(nothing), 0u);
  }
}

TEST_F(EngineRings, NotifyRecordsCarryKindAndSource) {
  const auto p = pattern(12, 4);
  ASSERT_TRUE(write_notify_ring(6, 0x1234, p.data(), 12));
  std::vector<OutRecord> got;
  EXPECT_EQ(drain_notify_ring(collect, &got, 0), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, 6u);
  EXPECT_EQ(got[0].source, 0x1234u);
  EXPECT_EQ(got[0].payload, p);
  uint32_t length;
  std::memcpy(&length, notify_ring_data(area) + 4, 4);
  EXPECT_EQ(length, 20u + 12u);
}

TEST_F(EngineRings, ResetRingCursorsEmptiesEveryRing) {
  const auto p = pattern(8, 1);
  ASSERT_TRUE(write_in_ring(p.data(), 8, 1));
  ASSERT_TRUE(write_notify_ring(1, 1, p.data(), 8));
  ASSERT_TRUE(write_engine_out_ring(0, 1, p.data(), 8));
  reset_ring_cursors();
  const std::atomic<uint32_t>* words[] = {&control->inWrite,     &control->inRead,     &control->inSequence,
                                          &control->outWrite,    &control->outRead,    &control->outSequence,
                                          &control->notifyWrite, &control->notifyRead, &control->notifySequence};
  for (auto* w : words) EXPECT_EQ(w->load(), 0u);
}

// A record in the engine's IN ring numbered ahead of the sequence counter by
// a writer that does not take its numbers from it (foreign to this
// process's writers, as are the records after it but the last): the reader
// sets it aside alone, counts it, and takes every other record once,
// whether it comes to it before the records after it were written (the
// counter shows it ahead) or after the counter passed its number (the
// record after it shows it out of order); and this process's writer, which
// settles what others published, keeps them too.
TEST_F(EngineRings, ARecordNumberedAheadIsSetAsideAloneAndTheRestIsReadOnce) {
  uint8_t* data = in_ring_data(engine_shared_base());
  const auto foreign = [&](uint32_t id, uint32_t ahead = 0) {
    const uint32_t next = control->inSequence.load();
    control->inSequence = next + ahead;
    const bool written = ring_write_record(data, kInRingSize, &control->inWrite, &control->inRead, &control->inSequence,
                                           nullptr, &id, 4, 1);
    if (ahead != 0) control->inSequence = next;  // the counter as the writer found it
    return written;
  };
  struct Read {
    std::vector<uint32_t> ids;
    std::atomic<uint32_t> errors{0}, ahead{0};
    int64_t last = -1;
  };
  const auto readAll = [&](Read& into) {
    RingStop stop = RingStop::Empty;
    while (ring_read(data, kInRingSize, control->inWrite, control->inRead,
                     {.onDamage = RingDamage::Hold,
                      .sequenceCounter = &control->inSequence,
                      .lastSeq = &into.last,
                      .counters = {.errors = &into.errors, .ahead = &into.ahead},
                      .stop = &stop},
                     [&](uint32_t, uint32_t, const uint8_t* p, uint32_t n, uint32_t) {
                       uint32_t id = 0;
                       if (n == 4) std::memcpy(&id, p, 4);
                       into.ids.push_back(id);
                     }) != 0) {}
    return stop;
  };
  constexpr uint32_t kAfter = 400;
  for (const uint32_t ahead : {0x3FFFFF00u, 300u, 0u}) {
    for (const bool early : {true, false}) {
      SCOPED_TRACE(std::to_string(ahead) + " ahead, read " + (early ? "at once" : "after the counter passed it"));
      reset_ring_cursors();
      Read read;
      uint32_t id = 1;
      ASSERT_TRUE(write_in_ring(&id, 4, 1));
      ++id;
      EXPECT_EQ(readAll(read), RingStop::Empty);
      // The rogue: with ahead 0 it bears the very number the counter gives next.
      const uint32_t rogue = 999'999;
      ASSERT_TRUE(foreign(rogue, ahead));
      if (ahead == 0) control->inSequence.fetch_sub(1);
      if (early) {
        EXPECT_EQ(readAll(read), RingStop::Empty);
      }
      for (uint32_t i = 0; i < kAfter; ++i, ++id) ASSERT_TRUE(foreign(id));
      // This process's writer settles what the others published.
      const uint32_t writeBefore = control->inWrite.load();
      ASSERT_TRUE(write_in_ring(&id, 4, 1));
      EXPECT_EQ(control->inWrite.load(), writeBefore + kRingHeaderBytes + 4) << "nothing was set back";
      EXPECT_EQ(readAll(read), RingStop::Empty);
      ASSERT_EQ(read.ids.size(), kAfter + 2u);
      for (uint32_t i = 0; i < read.ids.size(); ++i) ASSERT_EQ(read.ids[i], i + 1) << "record " << i;
      EXPECT_EQ(read.ahead.load(), 1u);
      EXPECT_EQ(read.errors.load(), 1u);
      EXPECT_EQ(read.last, static_cast<int64_t>(control->inSequence.load()) - 1);
    }
  }
}

// Another writer moves the IN ring's sequence counter and writes no record:
// by any amount forward, or to a number near the end of its range, before
// this process's next record takes its number or between that record's
// write and its read. The counter gave every later record its number, far
// as it lies from the last one read, so each is read once. Only a record that bears the very number last read, which no
// reader can tell from one already read, is set aside; it is set aside
// once, and the records after it are read.
TEST_F(EngineRings, ACounterMovedByAnotherWriterCostsNoLaterRecord) {
  enum class When { BeforeTheNextRecord, BeforeItIsRead };
  struct Row {
    const char* name;
    uint32_t (*move)(uint32_t next, uint32_t lastRead);
    When when;
    bool nextRecordLost;
  };
  static const Row rows[] = {
      {"by 2^28", [](uint32_t n, uint32_t) { return n + (1u << 28); }, When::BeforeTheNextRecord, false},
      {"by 2^28", [](uint32_t n, uint32_t) { return n + (1u << 28); }, When::BeforeItIsRead, false},
      {"by 2^30", [](uint32_t n, uint32_t) { return n + (1u << 30); }, When::BeforeTheNextRecord, false},
      {"by 2^30", [](uint32_t n, uint32_t) { return n + (1u << 30); }, When::BeforeItIsRead, false},
      {"by 0x60000000", [](uint32_t n, uint32_t) { return n + 0x60000000u; }, When::BeforeTheNextRecord, false},
      {"by 0x60000000", [](uint32_t n, uint32_t) { return n + 0x60000000u; }, When::BeforeItIsRead, false},
      {"by 2^31", [](uint32_t n, uint32_t) { return n + (1u << 31); }, When::BeforeTheNextRecord, false},
      {"by 2^31", [](uint32_t n, uint32_t) { return n + (1u << 31); }, When::BeforeItIsRead, false},
      {"by 0xC0000000", [](uint32_t n, uint32_t) { return n + 0xC0000000u; }, When::BeforeTheNextRecord, false},
      {"to 0xFFFFFF00", [](uint32_t, uint32_t) { return 0xFFFFFF00u; }, When::BeforeTheNextRecord, false},
      {"to 0xFFFFFF00", [](uint32_t, uint32_t) { return 0xFFFFFF00u; }, When::BeforeItIsRead, false},
      {"to the last number read", [](uint32_t, uint32_t last) { return last; }, When::BeforeTheNextRecord, true},
      {"to one before the last number read", [](uint32_t, uint32_t last) { return last - 1; },
       When::BeforeTheNextRecord, true},
  };
  uint8_t* data = in_ring_data(engine_shared_base());
  struct Read {
    std::vector<uint32_t> ids;
    std::atomic<uint32_t> errors{0};
    int64_t last = -1;
    uint32_t setAside = 0;
  };
  // Reads as the audio thread does: where it stops at a record already read
  // (or damage) it has the pending region set aside and reads on.
  const auto readAll = [&](Read& into) {
    for (int rounds = 0; rounds < 100; ++rounds) {
      RingStop stop = RingStop::Empty;
      (void)ring_read(data, kInRingSize, control->inWrite, control->inRead,
                      {.onDamage = RingDamage::Hold,
                       .sequenceCounter = &control->inSequence,
                       .lastSeq = &into.last,
                       .counters = {.errors = &into.errors},
                       .stop = &stop},
                      [&](uint32_t, uint32_t, const uint8_t* p, uint32_t n, uint32_t) {
                        uint32_t id = 0;
                        if (n == 4) std::memcpy(&id, p, 4);
                        into.ids.push_back(id);
                      });
      if (stop == RingStop::Empty) return;
      if (stop != RingStop::LimitReached && repair_in_ring(into.last)) ++into.setAside;
    }
    ADD_FAILURE() << "the reader never came to the end";
  };
  constexpr uint32_t kAfter = 400;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("moved ") + row.name +
                 (row.when == When::BeforeTheNextRecord ? " before the next record" : " before it is read"));
    reset_ring_cursors();
    control->inSequence = 1000;
    Read read;
    uint32_t id = 1;
    ASSERT_TRUE(write_in_ring(&id, 4, 1));
    ++id;
    readAll(read);
    ASSERT_EQ(read.ids.size(), 1u);
    const auto moveCounter = [&] {
      control->inSequence = row.move(control->inSequence.load(), static_cast<uint32_t>(read.last));
    };
    if (row.when == When::BeforeTheNextRecord) moveCounter();
    ASSERT_TRUE(write_in_ring(&id, 4, 1));
    ++id;
    if (row.when == When::BeforeItIsRead) moveCounter();
    readAll(read);
    for (uint32_t i = 0; i < kAfter; ++i, ++id) ASSERT_TRUE(write_in_ring(&id, 4, 1));
    readAll(read);
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i < id; ++i)
      if (i != 2 || !row.nextRecordLost) expected.push_back(i);
    EXPECT_EQ(read.ids, expected);
    EXPECT_EQ(read.setAside, row.nextRecordLost ? 1u : 0u);
    EXPECT_EQ(read.last, static_cast<int64_t>(static_cast<uint32_t>(control->inSequence.load() - 1)));
  }
}

// One writer thread and one reader thread; the reader checks that nothing is
// lost, duplicated or reordered, by sequence number and by content.
enum class Path { InRing, OutRing };

void moveRecords(Path path, uint32_t count) {
  const auto payloadFor = [](uint32_t i, uint8_t* buf) {
    const uint32_t len = 4 + (i * 13) % 61;
    std::memcpy(buf, &i, 4);
    for (uint32_t k = 4; k < len; ++k) buf[k] = static_cast<uint8_t>(i + k);
    return len;
  };
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    uint8_t buf[64];
    for (uint32_t i = 0; i < count && !failed.load(std::memory_order_relaxed); ++i) {
      const uint32_t len = payloadFor(i, buf);
      if (path == Path::OutRing) {
        // The OUT writer burns a sequence number on refusal; wait for room
        // first so the sequence stays dense.
        RingControlBlock* c = engine_ring_control();
        while (kOutRingSize - 1 - ring_bytes_in_use(c->outWrite.load(), c->outRead.load(), kOutRingSize) < 2 * 96)
          std::this_thread::yield();
        if (!write_engine_out_ring(kOutKindReply, i, buf, len)) failed = true;
      } else {
        while (!write_in_ring(buf, len, i)) std::this_thread::yield();
      }
    }
  });

  uint32_t next = 0;
  auto check = [&](uint32_t source, const uint8_t* p, uint32_t n, uint32_t seq) {
    uint8_t expect[64];
    const uint32_t len = payloadFor(next, expect);
    if (seq != next || source != next || n != len || std::memcmp(p, expect, len) != 0) {
      failed = true;
      ADD_FAILURE() << "record " << next << ": seq " << seq << " source " << source << " len " << n;
    }
    ++next;
  };
  RingControlBlock* c = engine_ring_control();
  int64_t lastSeq = -1;
  std::atomic<uint32_t> errors{0}, gaps{0};
  while (next < count && !failed.load()) {
    uint32_t n;
    if (path == Path::OutRing) {
      n = drain_out_ring([](void* ctx, uint32_t src, uint32_t, const uint8_t* p, uint32_t len,
                            uint32_t seq) { (*static_cast<decltype(check)*>(ctx))(src, p, len, seq); },
                         &check, 0);
    } else {
      n = drain_ring(in_ring_data(engine_shared_base()), kInRingSize, &c->inWrite, &c->inRead, &lastSeq,
                     RingCounters{.errors = &errors, .gaps = &gaps}, 0, check, nullptr);
    }
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(next, count);
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_EQ(gaps.load(), 0u);
}

TEST_F(EngineRings, WriterAndReaderThreadsMoveAMillionRecords) {
  for (Path path : {Path::InRing, Path::OutRing}) {
    SCOPED_TRACE(path == Path::InRing ? "IN ring" : "OUT ring");
    reset_ring_cursors();
    reset_host_sequence_tracking();
    moveRecords(path, 1'000'000);
  }
  EXPECT_EQ(metrics->sequenceGaps.load(), 0u);
  EXPECT_EQ(metrics->hostRingCorruption.load(), 0u);
  EXPECT_EQ(metrics->outRecordsDelivered.load(), 1'000'000u);
  EXPECT_EQ(metrics->dropped.load(), 0u);
}

}  // namespace
}  // namespace orvane
