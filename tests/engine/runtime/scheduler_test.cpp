// Timed messages: the order in which the engine performs them, "/schedule",
// "/sched/flush" by tag, the bound of 8,192 events and what passes it, and
// the store itself (arrival order at equal times, compaction of the payload
// arena).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include <osc/OscOutboundPacketStream.h>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/command_intake.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/held_bundles.h"
#include "engine/runtime/router.h"
#include "engine/runtime/scheduler.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/packet_came.h"
#include "engine/services/ring.h"
#include "fixtures/osc_message.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using test::OscAddress;
using test::OscBundle;
using test::OscIntArgs;
using test::OscInts;
using test::OscMessage;
using test::OscText;
using test::RuntimeHarness;

// "/schedule" ,hb: an NTP time and the message as a blob.
std::string Schedule(NtpTime time, const std::string& inner) {
  char buffer[1024];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/schedule") << static_cast<osc::int64>(time.bits)
    << osc::Blob(inner.data(), static_cast<osc::osc_bundle_element_size_t>(inner.size())) << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

std::string Flush(const char* tag) {
  char buffer[256];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/sched/flush");
  if (tag) p << tag;
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// The ids of the "/synced" replies, in the order they left.
std::vector<int32_t> SyncedIds(RuntimeHarness& h) {
  std::vector<int32_t> ids;
  for (const auto& r : h.takeOut())
    if (OscAddress(r.bytes) == "/synced") ids.push_back(OscIntArgs(r.bytes).at(0));
  return ids;
}

class Scheduling : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.ok()); }
  // Start of block k from now, in 32.32.
  NtpTime BlockAhead(double blocks) const {
    return RuntimeHarness::ntp(h.nextBlockSeconds() + blocks * h.blockSize() / h.sampleRate());
  }
  // Every event the store holds taken by a bundle at inAnHour.
  void FillTheStoreAnHourAhead() {
    inAnHour = RuntimeHarness::ntp(h.nextBlockSeconds() + 3600.0);
    for (int32_t i = 0; i < static_cast<int32_t>(kSchedulerCapacity); ++i) {
      ASSERT_TRUE(h.send(1, OscBundle(inAnHour, {OscInts("/n_free", {i})}))) << i;
      if (i % 32 == 31) h.runBlocks(1);
    }
    h.runBlocks(1);
    ASSERT_EQ(engine_metrics()->schedulerDepth.load(), kSchedulerCapacity);
  }
  RuntimeHarness h;
  NtpTime inAnHour{};
};

TEST_F(Scheduling, ThousandBundlesInRandomOrderLeaveInTimeThenArrivalOrder) {
  // Every block 25 bundles arrive, timed at random within the next 16
  // blocks (at most 400 wait at once); a third share their time with an
  // earlier one. Whatever the arrival order, they must leave ordered by time
  // and, at equal times, by arrival.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> sampleAhead(h.blockSize(), 16 * h.blockSize());
  struct Sent {
    NtpTime time;
    int32_t id;
  };
  std::vector<Sent> sent;
  std::vector<int32_t> got;
  int32_t id = 0;
  while (id < 1000) {
    const uint64_t blockStart = h.blocksRun() * static_cast<uint64_t>(h.blockSize());
    for (int i = 0; i < 25 && id < 1000; ++i, ++id) {
      NtpTime t = RuntimeHarness::ntp(h.secondsAtSample(blockStart + static_cast<uint64_t>(sampleAhead(rng))));
      if (id % 3 == 2 && sent.back().time > BlockAhead(1)) t = sent.back().time;
      sent.push_back({t, id});
      ASSERT_TRUE(h.send(5, OscBundle(t, {OscInts("/sync", {id})})));
    }
    h.runBlocksOnAudioThread(1);
    const auto ids = SyncedIds(h);
    got.insert(got.end(), ids.begin(), ids.end());
  }
  h.runBlocks(20);
  const auto rest = SyncedIds(h);
  got.insert(got.end(), rest.begin(), rest.end());

  std::stable_sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.time < b.time; });
  std::vector<int32_t> expected;
  for (const Sent& s : sent) expected.push_back(s.id);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(engine_metrics()->scheduledDropped.load(), 0u);
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 0u);
  EXPECT_LE(engine_metrics()->schedulerPeak.load(), 400u);
}

TEST_F(Scheduling, SmallTagsAreInThePastAndNeverHoldTheStore) {
  // Tags 2 .. 801 lie before any present-day block (unsigned order): every
  // one comes out in the block that read it, so the store never fills.
  for (int32_t i = 0; i < 800; ++i) {
    ASSERT_TRUE(h.send(1, OscBundle(NtpTime::fromBits(2 + static_cast<uint64_t>(i)), {OscInts("/sync", {i})})));
    if (i % 32 == 31) {
      h.runBlocks(1);
      EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 0u);
    }
  }
  h.runBlocks(1);
  EXPECT_EQ(SyncedIds(h).size(), 800u);
  EXPECT_EQ(engine_metrics()->scheduledDropped.load(), 0u);
}

TEST_F(Scheduling, ScheduleMessageFormsAndTheirTimes) {
  const NtpTime soon = BlockAhead(2.5);
  const NtpTime alittleLater = BlockAhead(2.6);
  std::string doubleForm, floatForm;
  {
    char buffer[512];
    const std::string inner = OscInts("/sync", {2});
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/schedule") << alittleLater.seconds()
      << osc::Blob(inner.data(), static_cast<osc::osc_bundle_element_size_t>(inner.size())) << osc::EndMessage;
    doubleForm.assign(p.Data(), p.Size());
  }
  {
    char buffer[512];
    const std::string inner = OscInts("/sync", {3});
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/schedule") << 5.0f  // 1900-01-01 00:00:05: long past
      << osc::Blob(inner.data(), static_cast<osc::osc_bundle_element_size_t>(inner.size())) << osc::EndMessage;
    floatForm.assign(p.Data(), p.Size());
  }
  ASSERT_TRUE(h.send(1, Schedule(soon, OscInts("/sync", {1}))));
  ASSERT_TRUE(h.send(1, doubleForm));
  ASSERT_TRUE(h.send(1, floatForm));
  h.runBlocks(1);
  EXPECT_EQ(SyncedIds(h), std::vector<int32_t>{3});
  h.runBlocks(3);
  EXPECT_EQ(SyncedIds(h), (std::vector<int32_t>{1, 2}));
}

// A "/schedule" of bytes that are no packet (no address end, or none at
// all) would do nothing when due, and one without an NTP time (a time
// that is none, a wrong type, the time or the blob missing) has no time
// to fall due at: each is answered at once, with the store free or full,
// and what its client sends after it goes on. (One without an NTP time was
// once dropped with a log line only.)
TEST_F(Scheduling, AScheduleThatCannotBeTimedIsAnsweredFail) {
  const std::string noPacket = "/fail /schedule the scheduled blob is neither an OSC message nor a bundle";
  const std::string noTime = "/fail /schedule the time is not an NTP time (negative, not a number, or 2^32 s or later)";
  const std::string notTimed =
      "/fail /schedule takes a time (NTP 32.32 as an int64, or NTP seconds as a double or a float) and a blob";
  const std::string sync = OscInts("/sync", {4});
  const auto form = [&](auto&& write) {
    char buffer[512];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/schedule");
    write(p);
    p << osc::EndMessage;
    return std::string(p.Data(), p.Size());
  };
  const osc::Blob blob(sync.data(), static_cast<osc::osc_bundle_element_size_t>(sync.size()));
  const struct {
    const char* name;
    std::string packet;
    std::string answer;
  } rows[] = {
      {"a blob of no packet", Schedule(BlockAhead(2), "garbage!"), noPacket},
      {"an empty blob", Schedule(BlockAhead(2), ""), noPacket},
      // A bundle's name alone, and a bundle whose element runs past its end:
      // the performer would run nothing of them (they were once answered
      // nothing, with a log line when due).
      {"a bundle's name without its time", Schedule(BlockAhead(2), std::string("#bundle\0", 8)), noPacket},
      {"a bundle whose element runs past its end",
       Schedule(BlockAhead(2),
                std::string("#bundle\0", 8) + std::string(8, '\0') + std::string("\0\0\0\x40", 4) + sync),
       noPacket},
      {"a negative double", form([&](auto& p) { p << -1.0 << blob; }), noTime},
      {"a double that is not a number", form([&](auto& p) { p << std::nan("") << blob; }), noTime},
      {"a float past 2^32 s", form([&](auto& p) { p << 5e9f << blob; }), noTime},
      {"an int time", form([&](auto& p) { p << int32_t{5} << blob; }), notTimed},
      {"a string time", form([&](auto& p) { p << "now" << blob; }), notTimed},
      {"no time", form([&](auto& p) { p << blob; }), notTimed},
      {"no blob", form([&](auto& p) { p << osc::int64(1); }), notTimed},
      {"no arguments", form([](auto&) {}), notTimed},
  };
  const auto answered = [&](const std::string& packet) {
    EXPECT_TRUE(h.send(3, packet));
    EXPECT_TRUE(h.send(3, OscInts("/sync", {9})));
    h.runBlocks(4);
    std::vector<std::string> heard;
    for (const auto& r : h.takeOut())
      if (r.source == 3) heard.push_back(OscText(r.bytes));
    return heard;
  };
  for (const bool full : {false, true}) {
    if (full) {
      ASSERT_NO_FATAL_FAILURE(FillTheStoreAnHourAhead());
      h.takeOut();
    }
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (full ? ", the store full" : ""));
      EXPECT_EQ(answered(row.packet), (std::vector<std::string>{row.answer, "/synced 9"}));
    }
  }
}

// A flush cancels the events of its tag, and a client's "/sync" among them
// is answered "/fail" at once, so that its client does not wait for ever
// (it was once answered nothing); the clock's ticks are no client's.
TEST(SchedFlush, CancelsOnlyTheEventsOfItsTag) {
  const struct {
    const char* tag;  // none: no argument
    std::vector<int32_t> left;
    std::vector<std::string> failed;
  } cases[] = {
      {nullptr, {1, 3}, {"/fail /sync cancelled by a flush 2"}},  // default: the "/schedule" events
      {"", {1, 3}, {"/fail /sync cancelled by a flush 2"}},       // an empty tag is no tag: the default
      {"default", {1, 3}, {"/fail /sync cancelled by a flush 2"}},
      {"synth", {2, 3}, {"/fail /sync cancelled by a flush 1"}},  // bundles with a time tag
      {"clock", {1, 2}, {}},                                      // MIDI clock ticks
      {"unknown", {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag ? std::string("\"").append(c.tag).append("\"") : "(no argument)");
    RuntimeHarness h;
    ASSERT_TRUE(h.ok());
    const double later = h.nextBlockSeconds() + 0.004;  // three blocks on
    ASSERT_TRUE(h.send(1, OscBundle(RuntimeHarness::ntp(later), {OscInts("/sync", {1})})));
    ASSERT_TRUE(h.send(1, Schedule(RuntimeHarness::ntp(later), OscInts("/sync", {2}))));
    h.runBlocks(1);
    const std::string tick = OscInts("/sync", {3});
    ASSERT_TRUE(schedule_seconds(later, kScheduleTagMidiClock, 1, tick.data(), static_cast<uint32_t>(tick.size())));
    ASSERT_TRUE(h.send(1, Flush(c.tag)));
    h.runBlocks(1);
    std::vector<std::string> failed;
    for (const auto& r : h.takeOut())
      if (r.source == 1 && OscAddress(r.bytes) == "/fail") failed.push_back(OscText(r.bytes));
    EXPECT_EQ(failed, c.failed);
    h.runBlocks(10);
    EXPECT_EQ(SyncedIds(h), c.left);
  }
}

TEST_F(Scheduling, AScheduledFlushLeavesTheStoreWhole) {
  // A "/sched/flush synth" that is itself a scheduled ("/schedule") event
  // runs while its own slot is taken out of the heap. The heap it rebuilds
  // must not name that slot again: the event would run twice and its slot
  // would be freed twice.
  const NtpTime t = BlockAhead(1.5);
  ASSERT_TRUE(h.send(1, Schedule(t, Flush("synth"))));
  ASSERT_TRUE(h.send(1, OscBundle(BlockAhead(3.5), {OscInts("/sync", {1})})));
  ASSERT_TRUE(h.send(1, Schedule(BlockAhead(3.5), OscInts("/sync", {2}))));
  h.runBlocks(6);
  EXPECT_EQ(SyncedIds(h), std::vector<int32_t>{2});
  EXPECT_EQ(engine_scheduler().active(), 0u);
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 0u);

  // All the slots are still there, each once.
  constexpr auto kAll = static_cast<int32_t>(kSchedulerCapacity);
  const NtpTime later = BlockAhead(400);
  for (int32_t i = 0; i < kAll; ++i) {
    ASSERT_TRUE(h.send(1, OscBundle(later, {OscInts("/sync", {i})}))) << i;
    if (i % 32 == 31) h.runBlocks(1);
  }
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), kSchedulerCapacity);
  EXPECT_EQ(engine_metrics()->scheduledDropped.load(), 0u);
  std::vector<int32_t> ids;
  for (int block = 0; block < 1000 && ids.size() < kSchedulerCapacity; ++block) {
    h.runBlocks(1);
    const auto some = SyncedIds(h);
    ids.insert(ids.end(), some.begin(), some.end());
  }
  std::vector<int32_t> all(kSchedulerCapacity);
  for (int32_t i = 0; i < kAll; ++i) all[i] = i;
  EXPECT_EQ(ids, all);
}

// What the router hands to the control side, as the control ring's writer
// would take it.
struct HandedOn {
  std::vector<std::string> addresses;
};
bool HandOn(void* seen, const RouteCallCtx*, const uint8_t* message, uint32_t length) {
  static_cast<HandedOn*>(seen)->addresses.emplace_back(reinterpret_cast<const char*>(message),
                                                       strnlen(reinterpret_cast<const char*>(message), length));
  return true;
}

// The notes of many chords fall due in one block, "/schedule"d control
// messages that the control side may answer (its largest reply each, where
// no row says less), and a "/sched/flush" sent before they fell due waits
// in the IN ring while the OUT ring holds something (an empty ring takes
// anything). The block reads the flush before its due events run: it
// answers nothing, so what they keep back of the ring never holds it, and
// none of the notes is handed on. (Weighed as a status answer, the flush
// once waited behind seven of them, and every note sounded.)
TEST_F(Scheduling, AFlushSentBeforeManyDueControlMessagesCancelsThemInTheBlockTheyFallDue) {
  HandedOn seen;
  PrefixRouteTable routes;
  register_rt_routes(routes, ControlRoute{.handler = HandOn, .context = &seen});
  engine_set_rt_route_table(&routes);
  constexpr int32_t kNotes = 64;
  const NtpTime due = BlockAhead(2.5);
  for (int32_t i = 0; i < kNotes; ++i)
    ASSERT_TRUE(h.send(1, Schedule(due, OscMessage("/midi/out/note_on", "reader", 1, 36 + i, 100))));
  h.runBlocks(2);
  ASSERT_EQ(engine_scheduler().active(), static_cast<uint32_t>(kNotes));
  h.takeOut();
  const std::string junk = OscInts("/junk", {});
  ASSERT_TRUE(write_engine_out_ring(kOutKindReply, 99, junk.data(), static_cast<uint32_t>(junk.size())));
  ASSERT_TRUE(h.send(2, Flush(nullptr)));
  h.runBlocks(1);
  EXPECT_EQ(seen.addresses, std::vector<std::string>{}) << "the flush was read before the notes ran";
  EXPECT_EQ(engine_scheduler().active(), 0u);

  // Without a flush the same notes are handed on in the block they fall due,
  // after that block's commands.
  for (int32_t i = 0; i < kNotes; ++i)
    ASSERT_TRUE(h.send(1, Schedule(BlockAhead(1.5), OscMessage("/midi/out/note_on", "reader", 1, 36 + i, 100))));
  h.runBlocks(1);
  ASSERT_TRUE(write_engine_out_ring(kOutKindReply, 99, junk.data(), static_cast<uint32_t>(junk.size())));
  h.runBlocks(1);
  EXPECT_EQ(seen.addresses.size(), static_cast<size_t>(kNotes));
  engine_set_rt_route_table(&h.routes());
}

// What clients sent and what falls due go in the order of their times, not
// in the order the block reads them. Each row times a bundle ["/sync 1000"]
// half a block into the next block, then sends forty "/sync"s (and a
// "/sched/flush" "synth") before that block runs, more than the engine
// reads in a block, noting when each came: the block reads thirty-two and
// leaves the rest, the next reads them.
//  - all came before the bundle's time: they all go before it (it waits
//    for those left unread);
//  - the last five came after its time: they go after it, the first
//    thirty-five before;
//  - the eight left unread came after its time: it goes in the block it
//    falls due, before them;
//  - a flush that came before its time, behind them all: it cancels it.
// (The block once ran what fell due after the records it read, before
// those it left unread; and it read every record before any event, however
// late it read them.)
TEST_F(Scheduling, WhatWasSentAndWhatFellDueGoInTheOrderOfTheirTimes) {
  static constexpr int32_t kSent = 40;
  static constexpr int32_t kTimedId = 1000;
  // The system clock's reading at an NTP time.
  const auto cameAt = [](NtpTime t) { return PacketCame{static_cast<int64_t>((t.seconds() - 2'208'988'800.0) * 1e7)}; };
  const auto sendCame = [&](const std::string& packet, NtpTime came) {
    return write_in_ring(packet.data(), static_cast<uint32_t>(packet.size()), 1, nullptr, nullptr, cameAt(came));
  };
  struct Row {
    const char* what;
    int32_t cameAfter;  // how many of the forty came after the bundle's time
    bool flush;
    bool timedInFirstBlock;
    std::vector<int32_t> expected;
  };
  // The ids sent, the bundle's put after the first `before` of them.
  const auto order = [](int32_t before, bool timed) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < kSent; ++i) {
      if (timed && i == before) ids.push_back(kTimedId);
      ids.push_back(i);
    }
    if (timed && before == kSent) ids.push_back(kTimedId);
    return ids;
  };
  const int32_t readInABlock = static_cast<int32_t>(kInRecordsPerBlock);
  for (const Row& row :
       {Row{"all came before", 0, false, false, order(kSent, true)},
        Row{"five came after", 5, false, false, order(kSent - 5, true)},
        Row{"those left unread came after", kSent - readInABlock, false, true, order(readInABlock, true)},
        Row{"a flush came before", 0, true, false, order(kSent, false)}}) {
    SCOPED_TRACE(row.what);
    const NtpTime start = BlockAhead(0);
    const NtpTime due = BlockAhead(1.5);
    ASSERT_TRUE(sendCame(OscBundle(due, {OscInts("/sync", {kTimedId})}), start));
    h.runBlocks(1);
    ASSERT_EQ(engine_scheduler().active(), 1u);
    for (int32_t i = 0; i < kSent; ++i) {
      const bool after = i >= kSent - row.cameAfter;
      ASSERT_TRUE(sendCame(OscInts("/sync", {i}), after ? due.plus(1 << 20) : start));
    }
    if (row.flush) {
      ASSERT_TRUE(sendCame(Flush("synth"), start));
    }
    h.runBlocks(1);
    std::vector<int32_t> ids = SyncedIds(h);
    std::vector<int32_t> firstBlock(row.expected.begin(), row.expected.begin() + readInABlock);
    if (row.timedInFirstBlock) firstBlock.push_back(kTimedId);
    EXPECT_EQ(ids, firstBlock) << "the first block";
    h.runBlocks(3);
    for (const int32_t id : SyncedIds(h)) ids.push_back(id);
    EXPECT_EQ(ids, row.expected);
    EXPECT_EQ(engine_scheduler().active(), 0u);
  }
}

// A bundle held in a writer's hand goes into the IN ring long after it came,
// and the engine still orders it by when it came. A cut bundle is held for
// its time, a bundle timed just after it behind it; another client's bundle
// ["/sync 1000"], timed after both, is in the scheduler, and forty "/sync"s
// sent before any of them fell due wait in the ring ahead of what is
// released, more than a block reads. The block that reads the released ones
// begins after all three fell due: what came before the other client's
// bundle's time goes before it, as it would have had it gone at once.
// (What was held was once noted as coming when it was written, and the
// other client's bundle went first.)
TEST_F(Scheduling, WhatAWriterHeldGoesInTheOrderOfWhenItCameHoweverLateItIsWritten) {
  // The writer's hand, asked by the test: nothing is due until it says so,
  // and whatever went ahead was performed.
  struct HandView final : IntakeView {
    bool due = false;
    bool taken(uint32_t) override { return true; }
    bool performed(InRecordWatch&) override { return true; }
    bool dueWithin(NtpTime, int64_t) override { return due; }
    // The World the harness brought up, which its ring serves.
    InPlace place() override { return InPlace{.bringUp = command_intake().place().bringUp, .sequence = 1}; }
    bool flushedSince(InPlace, TimedKind) override { return false; }
  } hand;
  // Writes each part into the IN ring as the transports do.
  struct ToTheRing final : PartWriter {
    Result admit(std::span<const uint8_t>, uint64_t) override { return Result::Done; }
    Result write(std::span<const uint8_t> part, const PacketFacts& facts, uint64_t, InRingClaim& claim,
                 uint32_t* sequence) override {
      return write_in_ring(part.data(), static_cast<uint32_t>(part.size()), 2, sequence, nullptr, facts.came, &claim)
                 ? Result::Done
                 : Result::Stopped;
    }
    Result pause() override { return Result::Stopped; }
  } toTheRing;
  // The system clock's reading at an NTP time.
  const auto cameAt = [](NtpTime t) { return PacketCame{static_cast<int64_t>((t.seconds() - 2'208'988'800.0) * 1e7)}; };
  const NtpTime start = BlockAhead(0);
  const NtpTime heldDue = BlockAhead(1.2);
  const NtpTime otherDue = BlockAhead(1.5);
  const std::string other = OscBundle(otherDue, {OscInts("/sync", {1000})});
  ASSERT_TRUE(write_in_ring(other.data(), static_cast<uint32_t>(other.size()), 1, nullptr, nullptr, cameAt(start)));

  HeldBundles held(2);
  AnswerParts parts;
  const auto arrive = [&](const std::string& packet) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    const auto length = static_cast<uint32_t>(packet.size());
    const PacketFacts facts = PacketFacts::read(bytes, length, cameAt(start));
    parts.cut(bytes, length, facts);
    return held.arrive(parts, facts, bytes, length, hand);
  };
  std::vector<std::string> reads(40, OscInts("/b_getn", {0, 0, 1000}));
  reads.push_back(OscInts("/sync", {2000}));
  ASSERT_EQ(arrive(OscBundle(heldDue, reads)), HeldBundles::Arrival::Held);
  ASSERT_GT(parts.parts().size(), 1u) << "cut";
  ASSERT_EQ(arrive(OscBundle(heldDue.plus(1), {OscInts("/sync", {2001})})), HeldBundles::Arrival::Held);
  h.runBlocks(1);
  ASSERT_EQ(engine_scheduler().active(), 1u);

  for (int32_t i = 0; i < 40; ++i) {
    const std::string sync = OscInts("/sync", {i});
    ASSERT_TRUE(write_in_ring(sync.data(), static_cast<uint32_t>(sync.size()), 1, nullptr, nullptr, cameAt(start)));
  }
  hand.due = true;
  for (int turn = 0; held.due(hand) != nullptr; ++turn) {
    ASSERT_LT(turn, 2);
    ASSERT_EQ(GoingParts::move(held, hand, toTheRing, false), GoingParts::Moved::AllGone);
    held.pop();
  }
  h.runBlocks(1);
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < static_cast<int32_t>(kInRecordsPerBlock); ++i) expected.push_back(i);
  EXPECT_EQ(SyncedIds(h), expected) << "the first block reads a block's records, and nothing is due yet";
  expected.clear();
  for (int32_t i = static_cast<int32_t>(kInRecordsPerBlock); i < 40; ++i) expected.push_back(i);
  expected.insert(expected.end(), {2000, 2001, 1000});
  // The reads' answers wait for the OUT ring's room: a block at a time,
  // the ring drained after each, until every "/sync" was answered.
  std::vector<int32_t> ids;
  for (int block = 0; block < 20 && ids.size() < expected.size(); ++block) {
    h.runBlocks(1);
    for (const int32_t id : SyncedIds(h)) ids.push_back(id);
  }
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(engine_scheduler().active(), 0u);
}

// A timed message the size of an ordinary bundle's room for each event: an
// "/n_free" padded with a string to 512 bytes, a bundle of it.
std::string FullSizeBundle(NtpTime time, int32_t id) {
  const std::string head = OscBundle(time, {OscMessage("/n_free", id, "")});
  // The empty string took 4 bytes; the padding fills what is left but for
  // its zero.
  const std::string pad(kSchedulerEventBytes - head.size() + 3, 'x');
  std::string bundle = OscBundle(time, {OscMessage("/n_free", id, pad.c_str())});
  EXPECT_EQ(bundle.size(), kSchedulerEventBytes);
  return bundle;
}

TEST_F(Scheduling, PastTheBoundEveryTimedMessageIsAnsweredFailAndCountedWithoutALineEach) {
  // 8,192 bundles of 512 bytes an hour ahead: the store holds them all.
  const NtpTime inAnHour = RuntimeHarness::ntp(h.nextBlockSeconds() + 3600.0);
  for (int32_t i = 0; i < static_cast<int32_t>(kSchedulerCapacity); ++i) {
    ASSERT_TRUE(h.send(1, FullSizeBundle(inAnHour, i))) << i;
    if (i % 32 == 31) h.runBlocks(1);
  }
  h.runBlocks(1);
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), kSchedulerCapacity);
  EXPECT_EQ(engine_metrics()->scheduledDropped.load(), 0u);
  EXPECT_TRUE(h.takeOut().empty());

  // What passes the bound is performed never, and every message in it is
  // answered to its own client: those that answer nothing when performed
  // ("/n_free"), those that do ("/sync"), those with no int first
  // ("/status"), and a "/schedule"d control message, by its address. A
  // "/schedule"d message is named whole, with its time, in the text: two
  // note offs of other notes are answered apart.
  const uint64_t refusedBefore = scheduler_refused_count();
  ASSERT_TRUE(
      h.send(7, OscBundle(inAnHour, {OscInts("/n_free", {-1}), OscInts("/sync", {-2}), OscInts("/status", {})})));
  const NtpTime later = inAnHour.plus(NtpTime::kUnitsPerSecond / 2);
  ASSERT_TRUE(h.send(8, Schedule(inAnHour, OscInts("/n_free", {-3}))));
  ASSERT_TRUE(h.send(8, Schedule(inAnHour, OscMessage("/midi/out/note_off", "*", 1, 60, 0))));
  ASSERT_TRUE(h.send(8, Schedule(later, OscMessage("/midi/out/note_off", "*", 1, 62, 0))));
  h.runBlocks(1);
  std::vector<std::pair<uint32_t, std::string>> answers;
  for (const auto& r : h.takeOut()) answers.emplace_back(r.source, OscText(r.bytes));
  const auto at = [](NtpTime t) {
    char text[40];
    std::snprintf(text, sizeof text, " at NTP time %u.%06u", static_cast<unsigned>(t.bits >> 32),
                  static_cast<unsigned>(((t.bits & 0xFFFFFFFFu) * 1'000'000u) >> 32));
    return std::string(text);
  };
  EXPECT_EQ(
      answers,
      (std::vector<std::pair<uint32_t, std::string>>{
          {7, "/fail /n_free scheduler full -1"},
          {7, "/fail /sync scheduler full -2"},
          {7, "/fail /status scheduler full"},
          {8, "/fail /n_free scheduler full: [ \"/n_free\", -3 ]" + at(inAnHour) + " -3"},
          {8, "/fail /midi/out/note_off scheduler full: [ \"/midi/out/note_off\", \"*\", 1, 60, 0 ]" + at(inAnHour)},
          {8, "/fail /midi/out/note_off scheduler full: [ \"/midi/out/note_off\", \"*\", 1, 62, 0 ]" + at(later)},
      }));
  EXPECT_EQ(scheduler_refused_count() - refusedBefore, 6u) << "the messages, for the host's line of a second";
  EXPECT_EQ(engine_metrics()->scheduledDropped.load(), 4u) << "the timed packets";
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), kSchedulerCapacity);
  const auto log = h.takeLog();
  EXPECT_FALSE(std::any_of(log.begin(), log.end(),
                           [](const std::string& line) { return line.find("scheduler full") != std::string::npos; }));

  // "/sched/flush synth" empties it again, and a timed bundle is taken.
  ASSERT_TRUE(h.send(1, Flush("synth")));
  ASSERT_TRUE(h.send(1, OscBundle(BlockAhead(2), {OscInts("/sync", {5})})));
  h.runBlocks(4);
  EXPECT_EQ(SyncedIds(h), std::vector<int32_t>{5});
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 0u);
}

TEST_F(Scheduling, ARefusalWaitsForRoomForItsAnswers) {
  // The store full and no room in the OUT ring for what a refused bundle's
  // messages may answer: it waits in the IN ring, and is answered, in
  // order, once the ring is drained; nothing is lost.
  ASSERT_NO_FATAL_FAILURE(FillTheStoreAnHourAhead());
  // Nobody drains the OUT ring while 4,000 refused bundles come, more
  // than the ring holds the answers of.
  constexpr int32_t kRefused = 4000;
  const uint64_t refusedBefore = scheduler_refused_count();
  const uint64_t lostBefore = engine_out_ring_room().repliesLost();
  for (int32_t i = 0; i < kRefused; ++i) {
    ASSERT_TRUE(h.send(2, OscBundle(inAnHour, {OscInts("/n_free", {i})}))) << i;
    if (i % 32 == 31) h.runBlocks(1);
  }
  h.runBlocks(1);
  EXPECT_LT(scheduler_refused_count() - refusedBefore, static_cast<uint64_t>(kRefused)) << "some waited";
  std::vector<int32_t> ids;
  for (int block = 0; block < 1000 && ids.size() < static_cast<size_t>(kRefused); ++block) {
    for (const auto& r : h.takeOut()) {
      EXPECT_EQ(OscText(r.bytes), "/fail /n_free scheduler full " + std::to_string(ids.size()));
      ids.push_back(OscIntArgs(r.bytes).at(0));
    }
    h.runBlocks(1);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRefused));
  EXPECT_EQ(scheduler_refused_count() - refusedBefore, static_cast<uint64_t>(kRefused));
  EXPECT_EQ(engine_out_ring_room().repliesLost(), lostBefore);
  EXPECT_EQ(engine_metrics()->dropped.load(), 0u);
}

// --- The store alone.

TEST(SchedulerStore, EqualTimesLeaveInArrivalOrder) {
  static BasicScheduler<16, 1024> s;
  s.reset();
  const NtpTime late = NtpTime::fromBits(0xE000000000000000u);
  const NtpTime early = NtpTime::fromBits(0xD000000000000000u);
  for (uint8_t i = 0; i < 12; ++i) ASSERT_TRUE(s.insert(i % 2 ? early : late, 0, i, &i, 1));
  std::vector<std::pair<uint64_t, uint32_t>> out;
  while (!s.empty()) {
    const auto e = s.pop();
    out.emplace_back(e.time.bits, e.sourceId);
    EXPECT_EQ(e.payload[0], e.sourceId);
    s.release(e.slot);
  }
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {early.bits, 1}, {early.bits, 3}, {early.bits, 5}, {early.bits, 7}, {early.bits, 9}, {early.bits, 11},
      {late.bits, 0},  {late.bits, 2},  {late.bits, 4},  {late.bits, 6},  {late.bits, 8},  {late.bits, 10}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(s.active(), 0u);
}

TEST(SchedulerStore, TheDueEventsAreVisitedEachOnceAndNoOther) {
  // Times at random, many of them equal, some taken out again: whatever the
  // heap's shape, every event due by the bound is seen once, none later.
  static BasicScheduler<256, 1024> s;
  std::mt19937 rng(99);
  std::uniform_int_distribution<uint64_t> time(1, 60);
  for (int round = 0; round < 20; ++round) {
    s.reset();
    for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(s.insert(NtpTime::fromBits(time(rng)), 0, i, nullptr, 0));
    for (int k = 0; k < round; ++k) s.release(s.pop().slot);
    const NtpTime until = NtpTime::fromBits(time(rng));
    std::vector<uint32_t> expected, seen;
    s.forEachWaiting([&](const auto& e) {
      if (e.time <= until) expected.push_back(e.sourceId);
    });
    s.forEachDue(until, [&](const auto& e) {
      seen.push_back(e.sourceId);
      return true;
    });
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected) << "round " << round;
    // Stopped by its caller, it sees no more.
    size_t calls = 0;
    s.forEachDue(until, [&](const auto&) { return ++calls < 3; });
    EXPECT_EQ(calls, std::min<size_t>(3, expected.size()));
  }
}

TEST(SchedulerStore, CompactionKeepsEveryPayload) {
  // An arena of 64 bytes: freeing events in the middle leaves holes that only
  // compaction can join for a larger payload.
  static BasicScheduler<8, 64> s;
  s.reset();
  auto payload = [](uint8_t fill, size_t n) { return std::string(n, static_cast<char>(fill)); };
  for (uint8_t i = 0; i < 4; ++i) {
    const std::string p = payload(i, 16);
    ASSERT_TRUE(s.insert(NtpTime::fromBits(100 + i), 0, i, p.data(), 16));
  }
  // Take out the two earliest (offsets 0 and 16): 32 bytes free, not at the end.
  for (int k = 0; k < 2; ++k) {
    const auto e = s.pop();
    s.release(e.slot);
  }
  const std::string big = payload(9, 32);
  ASSERT_TRUE(s.insert(NtpTime::fromBits(50), 0, 9, big.data(), 32));
  const std::string tooMuch = payload(7, 4);
  EXPECT_FALSE(s.insert(NtpTime::fromBits(60), 0, 7, tooMuch.data(), 4));
  std::vector<std::tuple<uint32_t, std::string>> out;
  while (!s.empty()) {
    const auto e = s.pop();
    out.emplace_back(e.sourceId, std::string(reinterpret_cast<const char*>(e.payload), e.length));
    s.release(e.slot);
  }
  EXPECT_EQ(out, (std::vector<std::tuple<uint32_t, std::string>>{{9, big}, {2, payload(2, 16)}, {3, payload(3, 16)}}));
  // Empty again: a payload of the whole arena fits, one more byte never does.
  const std::string whole = payload(1, 64);
  EXPECT_FALSE(s.insert(NtpTime::fromBits(1), 0, 0, whole.data(), 65));
  EXPECT_TRUE(s.insert(NtpTime::fromBits(1), 0, 0, whole.data(), 64));
}

}  // namespace
}  // namespace orvane
