// Room for answers on a real engine runtime: the room a packet's answers may
// need (per command, through bundles and completion messages), and the IN
// reader and the scheduler holding a packet back, with everything behind it,
// until the OUT ring has that room, so that no reply is lost while the ring
// is drained and none comes out of order.
#include "engine/runtime/answer_room.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/router.h"
#include "engine/runtime/sample_loader_thread.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/packet_came.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "fixtures/osc_message.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "server/commands/command_table.h"
#include "server/perform_osc.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

using test::OscAddress;
using test::OscBundle;
using test::OscIntArgs;
using test::OscInts;
using test::RuntimeHarness;
using test::TempFolder;
using test::WriteTestSoundFile;

// A message of int32 arguments and a completion message (a blob) last.
std::string CompletedBy(const char* address, std::initializer_list<int32_t> args, const std::string& completion) {
  std::vector<char> buffer(completion.size() + 256);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage(address);
  for (int32_t a : args) p << static_cast<osc::int32>(a);
  p << osc::Blob(completion.data(), static_cast<osc::osc_bundle_element_size_t>(completion.size()));
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// "/b_getn" by its command number: an int32 address word 43.
std::string ByNumber(const std::string& named, uint8_t number) {
  return std::string("\0\0\0", 3) + static_cast<char>(number) + named.substr(8);
}

uint64_t Needed(const std::string& packet) {
  return answer_room_needed(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()));
}

// Fills the OUT ring with records nobody asked for until fewer than `room`
// bytes are free.
void FillOutRingTo(uint32_t room) {
  const std::string junk = OscInts("/junk", {});
  while (engine_out_ring_free_bytes() >= room)
    ASSERT_TRUE(write_engine_out_ring(kOutKindReply, 99, junk.data(), static_cast<uint32_t>(junk.size())));
}

class AnswerRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.ok());
    // Buffer 0: 4,000 frames to read from.
    ASSERT_TRUE(h.send(1, OscInts("/b_alloc", {0, 4000, 1})));
    h.runBlocks(1);
    h.takeOut();
  }

  // Runs blocks, draining the OUT ring after each, until `count` replies
  // other than "/junk" have come (or 1,000 blocks have run).
  std::vector<test::RuntimeOut> RunAndDrain(size_t count) {
    std::vector<test::RuntimeOut> out;
    for (int block = 0; block < 1000 && out.size() < count; ++block) {
      h.runBlocks(1);
      for (auto& r : h.takeOut())
        if (OscAddress(r.bytes) != "/junk") out.push_back(std::move(r));
    }
    return out;
  }

  RuntimeHarness h;
};

TEST_F(AnswerRoom, TheRoomNeededFollowsWhatEachMessageMayAnswer) {
  // One "/done" or "/fail" at most, in its 8,192-byte buffer, and a record
  // header; twice, since a record may find the ring's end too short.
  const uint64_t status = 2 * (kEgressRingHeaderBytes + 8192);
  // A short answer, or the "/fail" of a fixed text with what it may echo of
  // its request (a few dozen bytes here), twice.
  const uint64_t shortAnswer = 2 * (kEgressRingHeaderBytes + kShortAnswerBytes);
  const uint64_t shortAnswerAtMost = shortAnswer + 2 * 64;
  const std::string smallRead = OscInts("/b_getn", {0, 0, 1000});
  const std::string largeRead = OscInts("/b_getn", {0, 0, 12000});
  const std::string twoRanges = OscInts("/b_getn", {0, 0, 6000, 6000, 6000});
  std::vector<std::string> setsAndSync(19, OscInts("/n_set", {1000, 0, 1}));
  setsAndSync.push_back(OscInts("/sync", {77}));
  const struct Row {
    const char* what;
    std::string packet;
    uint64_t atLeast;
    uint64_t atMost;
  } rows[] = {
      {"/sync", OscInts("/sync", {1}), shortAnswer, shortAnswerAtMost},
      {"an n_set answers nothing unless it fails", OscInts("/n_set", {1000, 0, 1}), shortAnswer, shortAnswerAtMost},
      {"a buffer command's /done", OscInts("/b_alloc", {1, 10, 1}), shortAnswer, shortAnswerAtMost},
      {"a status report", OscInts("/status", {}), shortAnswer, shortAnswerAtMost},
      {"a load may fail with its file's error", OscInts("/b_allocRead", {1}), status, status},
      {"an address no command has", OscInts("/nothing", {1}), status, status},
      {"a read of 1,000 values", smallRead, 2 * 5 * 1000, 2 * (5 * 1000 + 256)},
      {"a read of 12,000 values", largeRead, 2 * 5 * 12000, 2 * (5 * 12000 + 256)},
      {"the same by its number", ByNumber(largeRead, 43), 2 * 5 * 12000, 2 * (5 * 12000 + 256)},
      {"the same without its slash", OscInts("b_getn", {0, 0, 12000}), 2 * 5 * 12000, 2 * (5 * 12000 + 256)},
      {"two ranges count together", twoRanges, 2 * 5 * 12000, 2 * (5 * 12000 + 256)},
      {"a count past a whole reply is a whole reply", OscInts("/c_getn", {0, 1 << 30}), 2 * 65516, 2 * 65540},
      {"a tree of any size", OscInts("/g_queryTree", {0, 1}), 2 * 65516, 2 * 65540},
      {"a bundle adds its messages", OscBundle(NtpTime::fromBits(1), {largeRead, OscInts("/sync", {1})}),
       5 * 12000 + shortAnswer, 2 * (5 * 12000 + 256) + shortAnswerAtMost / 2},
      {"a completion message adds its own", CompletedBy("/b_alloc", {1, 10, 1}, largeRead), 5 * 12000 + shortAnswer / 2,
       2 * (5 * 12000 + 256) + shortAnswerAtMost / 2},
      {"twenty short answers take a fraction of the ring", OscBundle(NtpTime::fromBits(1), setsAndSync),
       21 * shortAnswer / 2, 21 * shortAnswerAtMost / 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint64_t needed = Needed(row.packet);
    EXPECT_GE(needed, row.atLeast);
    EXPECT_LE(needed, row.atMost);
  }
}

// A packet nested as deep as the World performs: the top bundle and 8 below
// it, a chain of 8 completion messages, and in the last the top bundle and 8
// below it again, which hold a read of 4,000 values (20 KB) and "/sync". Its
// answers are weighed down there too: with less room than the read's answer
// in the ring it waits, and every answer comes once there is room. (They
// were counted down to 8 levels of both together, so this packet was taken
// to answer nothing, ran at once, and its read's answer was lost.)
TEST_F(AnswerRoom, APacketAsDeepAsItIsPerformedWaitsForRoomForAllItsAnswers) {
  auto inBundles = [](std::string packet, int n) {
    for (int i = 0; i < n; ++i) packet = OscBundle(NtpTime::fromBits(1), {packet});
    return packet;
  };
  std::string packet =
      inBundles(OscBundle(NtpTime::fromBits(1), {OscInts("/b_getn", {0, 0, 4000}), OscInts("/sync", {9})}), 8);
  for (int i = 0; i < kMaxCompletionDepth; ++i) packet = CompletedBy("/b_zero", {0}, packet);
  packet = inBundles(packet, kMaxBundleDepth + 1);
  EXPECT_GT(Needed(packet), 2 * 5 * 4000u);
  ASSERT_LT(Needed(packet), kOutRingSize) << "it fits the ring";

  FillOutRingTo(16 * 1024);
  const uint32_t droppedBefore = engine_metrics()->dropped.load();
  ASSERT_TRUE(h.send(5, packet));
  h.runBlocks(4);
  for (const auto& r : h.takeOut()) EXPECT_EQ(OscAddress(r.bytes), "/junk") << "it waits for room";
  h.runBlocks(1);
  const auto out = h.takeOut();
  std::vector<std::string> addresses;
  for (const auto& r : out) addresses.push_back(OscAddress(r.bytes));
  std::vector<std::string> expected = {"/b_setn", "/synced"};
  expected.insert(expected.end(), kMaxCompletionDepth, "/done");
  EXPECT_EQ(addresses, expected);
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
  EXPECT_EQ(engine_ring_control()->statusFlags.load() & kStatusOutWriteFailed, 0u);
}

TEST_F(AnswerRoom, PipelinedLargeReadsWaitForRoomAndAreAllAnsweredInOrder) {
  // 200 reads of 1,000 values (4 KB each, 800 KB in all, six times the
  // ring), then "/sync": all in one block's reach of the IN reader.
  constexpr int32_t kReads = 200;
  for (int32_t i = 0; i < kReads; ++i) ASSERT_TRUE(h.send(5, OscInts("/b_getn", {0, i, 1000})));
  ASSERT_TRUE(h.send(5, OscInts("/sync", {77})));
  const uint32_t droppedBefore = engine_metrics()->dropped.load();
  // Nobody drains for a few blocks: the reads wait instead of being answered
  // into a full ring.
  h.runBlocks(8);
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
  EXPECT_EQ(engine_ring_control()->statusFlags.load() & kStatusOutWriteFailed, 0u);

  const auto out = RunAndDrain(kReads + 1);
  ASSERT_EQ(out.size(), static_cast<size_t>(kReads + 1));
  for (int32_t i = 0; i < kReads; ++i) {
    ASSERT_EQ(OscAddress(out[i].bytes), "/b_setn") << i;
    EXPECT_EQ(OscIntArgs(out[i].bytes).at(1), i) << "in the order asked";
  }
  EXPECT_EQ(OscAddress(out.back().bytes), "/synced");
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
}

TEST_F(AnswerRoom, ATimedBundleDueWithoutRoomWaitsAndRunsOnceThereIsRoom) {
  FillOutRingTo(256);
  ASSERT_TRUE(h.send(5, OscBundle(RuntimeHarness::ntp(h.nextBlockSeconds()), {OscInts("/sync", {3})})));
  h.runBlocks(4);
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 1u) << "due, but waiting for room";
  const auto out = RunAndDrain(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(OscAddress(out[0].bytes), "/synced");
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 0u);
}

// Sixteen "/d_load" of no path, each answering "/fail" with a status
// answer's room: more than the whole ring.
std::string SixteenLoads(uint64_t timeTag) {
  std::vector<std::string> loads;
  for (int32_t i = 0; i < 16; ++i) loads.push_back(OscInts("/d_load", {i}));
  return OscBundle(NtpTime::fromBits(timeTag), loads);
}

// Every part of a cut bundle fits the ring, keeps the bundle's time tag and
// its elements in order; together they are the bundle's elements, and sent
// as the client's intake sends them they are all answered, in order.
TEST_F(AnswerRoom, ABundleThatMayAnswerMoreThanTheRingIsCutIntoPartsThatFitAndAllRun) {
  const std::string bundle = SixteenLoads(1);
  ASSERT_GT(Needed(bundle), kOutRingSize);
  AnswerParts parts;
  parts.cut(reinterpret_cast<const uint8_t*>(bundle.data()), static_cast<uint32_t>(bundle.size()));
  ASSERT_GT(parts.parts().size(), 1u);
  std::string elements;
  for (const std::span<const uint8_t> part : parts.parts()) {
    const std::string bytes(reinterpret_cast<const char*>(part.data()), part.size());
    EXPECT_LT(Needed(bytes), uint64_t{kOutRingSize});
    EXPECT_EQ(bytes.substr(0, 16), bundle.substr(0, 16)) << "the bundle's tag and time";
    elements += bytes.substr(16);
  }
  EXPECT_EQ(elements, bundle.substr(16));

  // A bundle that starts a background load stays whole: what uses the loaded
  // buffer after it would answer out of order. It is refused whole instead.
  char load[256];
  osc::OutboundPacketStream p(load, sizeof load);
  p << osc::BeginMessage("/b_allocRead") << static_cast<osc::int32>(1) << "/nowhere.wav" << osc::EndMessage;
  std::vector<std::string> withLoad{std::string(p.Data(), p.Size())};
  for (int32_t i = 0; i < 16; ++i) withLoad.push_back(OscInts("/d_load", {i}));
  const std::string loading = OscBundle(NtpTime::fromBits(1), withLoad);
  parts.cut(reinterpret_cast<const uint8_t*>(loading.data()), static_cast<uint32_t>(loading.size()));
  ASSERT_EQ(parts.parts().size(), 1u);
  EXPECT_EQ(parts.parts()[0].size(), loading.size());

  FillOutRingTo(kOutRingSize - 64);
  uint32_t sequence = 0;
  ASSERT_TRUE(write_in_ring_in_parts(reinterpret_cast<const uint8_t*>(bundle.data()),
                                     static_cast<uint32_t>(bundle.size()), 5, &sequence));
  ASSERT_TRUE(h.send(5, OscInts("/sync", {3})));
  const auto out = RunAndDrain(17);
  ASSERT_EQ(out.size(), 17u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(OscAddress(out[i].bytes), "/fail") << "a path that is no string";
  EXPECT_EQ(OscAddress(out[16].bytes), "/synced");
  EXPECT_EQ(engine_metrics()->dropped.load(), 0u);
}

// What comes uncut and may answer more than the whole ring (a single
// message whose completion messages may, a bundle written by another
// process, or a bundle one of whose elements alone may, which the intake
// does not cut) is refused whole with one "/fail", nothing of it performed.
TEST_F(AnswerRoom, APacketThatMayAnswerMoreThanTheWholeRingIsRefusedWhole) {
  const std::string loads = SixteenLoads(1);
  const std::string allocOne = OscInts("/b_alloc", {1, 16, 1});
  const std::string allocTwo = OscInts("/b_alloc", {2, 16, 1});
  const struct {
    std::string packet;
    bool throughTheCut;
  } rows[] = {
      {loads, false},
      {CompletedBy("/b_alloc", {1, 16, 1}, loads), true},
      {OscBundle(NtpTime::fromBits(1), {allocOne, loads, allocTwo}), true},
      {OscBundle(NtpTime::fromBits(1), {allocOne, CompletedBy("/b_zero", {0}, loads)}), true},
  };
  for (const auto& [packet, throughTheCut] : rows) {
    ASSERT_GT(Needed(packet), kOutRingSize);
    uint32_t sequence = 0;
    if (throughTheCut)
      ASSERT_TRUE(write_in_ring_in_parts(reinterpret_cast<const uint8_t*>(packet.data()),
                                         static_cast<uint32_t>(packet.size()), 5, &sequence));
    else
      ASSERT_TRUE(h.send(5, packet));
    ASSERT_TRUE(h.send(5, OscInts("/b_query", {1})));
    const auto out = RunAndDrain(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(OscAddress(out[0].bytes), "/fail");
    EXPECT_NE(out[0].bytes.find("more than the reply ring holds"), std::string::npos);
    EXPECT_EQ(OscAddress(out[1].bytes), "/b_info");
    EXPECT_EQ(OscIntArgs(out[1].bytes).at(1), 0) << "buffer 1 was never allocated";
  }
  // A bundle with a level deeper than performed is given what an empty ring
  // holds, not more: it runs once the ring is empty, the deeper level
  // skipped.
  std::string deep = allocTwo;
  for (int32_t i = 0; i < kMaxBundleDepth + 1; ++i) deep = OscBundle(NtpTime::fromBits(1), {deep});
  const std::string deeper = OscBundle(NtpTime::fromBits(1), {allocOne, deep});
  EXPECT_EQ(Needed(deeper), kOutRingSize - 1);
  ASSERT_TRUE(h.send(5, deeper));
  ASSERT_TRUE(h.send(5, OscInts("/b_query", {1, 2})));
  const auto ran = RunAndDrain(2);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(OscAddress(ran[0].bytes), "/done");
  ASSERT_EQ(OscAddress(ran[1].bytes), "/b_info");
  EXPECT_EQ(OscIntArgs(ran[1].bytes).at(1), 16) << "buffer 1 was allocated";
  EXPECT_EQ(OscIntArgs(ran[1].bytes).at(4), 0) << "buffer 2, a level too deep, was not";

  // One tree query may answer half the ring, which its bound counts twice
  // for a wrap: an empty ring holds it, and it is answered.
  const std::string query = OscInts("/g_queryTree", {0});
  ASSERT_GT(Needed(query), uint64_t{kOutRingSize - 1});
  ASSERT_TRUE(h.send(5, query));
  const auto out = RunAndDrain(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(OscAddress(out[0].bytes), "/g_queryTree.reply");
}

bool Taken(void*, const RouteCallCtx*, const uint8_t*, uint32_t) { return true; }
uint32_t Answers64(void*, const uint8_t*, uint32_t) { return 64; }

// A message the router hands to one of the engine's own routes may answer
// what that route says, however it answers (the control side through a
// ring of its own): nothing for "/sched/flush", the bound of the control
// command's row, the most one control reply holds where no row says less.
// Inside a bundle the World performs the same message and is weighed as
// the World answers it.
TEST_F(AnswerRoom, AMessageOfTheEnginesOwnRoutesIsWeighedByWhatItsRouteAnswers) {
  const auto record = [](uint64_t answer) { return ring_record_bytes(kEgressRingHeaderBytes + answer); };
  const std::string flush = test::OscMessage("/sched/flush", "synth");
  const std::string note = test::OscMessage("/midi/out/note_on", "reader", 1, 60, 100);
  PrefixRouteTable rows;
  register_rt_routes(rows, ControlRoute{.handler = Taken, .answers = {Answers64, nullptr}});
  engine_set_rt_route_table(&rows);
  EXPECT_EQ(Needed(flush), 0u);
  EXPECT_EQ(Needed(note), 2 * record(64)) << "once, and once more for a wrap";
  EXPECT_EQ(Needed(OscBundle(RuntimeHarness::ntp(1.0), {note})), 2 * record(kReplyBufferBytes));
  EXPECT_EQ(answer_room_needed(reinterpret_cast<const uint8_t*>(note.data()), static_cast<uint32_t>(note.size()),
                               PerformedBy::World),
            2 * record(kReplyBufferBytes))
      << "an element cut from its bundle, or a completion message";

  PrefixRouteTable plain;
  register_rt_routes(plain, ControlRoute{.handler = Taken});
  engine_set_rt_route_table(&plain);
  EXPECT_EQ(Needed(note), 2 * record(kNotifyPayloadMax));
  engine_set_rt_route_table(&h.routes());
}

// Another client's reads sent after a bundle fell due, whose answers would
// fill the ring, are read in the block the bundle falls due in: the bundle
// runs first, at its sample, and takes its room; the reads go after it, in
// the room it leaves.
TEST_F(AnswerRoom, ADueBundleTakesItsRoomBeforeTheBlocksCommands) {
  // A read of 2,000 values and "/sync", due in the middle of the third block
  // from now.
  const double due = h.nextBlockSeconds() + 2.5 * h.blockSize() / h.sampleRate();
  ASSERT_TRUE(
      h.send(5, OscBundle(RuntimeHarness::ntp(due), {OscInts("/b_getn", {0, 0, 2000}), OscInts("/sync", {3})})));
  h.runBlocks(2);
  ASSERT_EQ(engine_metrics()->schedulerDepth.load(), 1u);
  h.takeOut();
  // The block it falls due in also reads another client's 32 reads of 1,000
  // values, sent just after its time, whose answers would fill the ring.
  const PacketCame cameAfter{static_cast<int64_t>((due + 0.0001 - 2'208'988'800.0) * 1e7)};
  for (int32_t i = 0; i < 32; ++i) {
    const std::string read = OscInts("/b_getn", {0, i, 1000});
    ASSERT_TRUE(write_in_ring(read.data(), static_cast<uint32_t>(read.size()), 6, nullptr, nullptr, cameAfter));
  }
  h.runBlocks(1);
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 0u) << "the bundle runs in the block it falls due";
  std::vector<std::string> bundleAnswers;
  size_t commandAnswers = 0;
  for (const auto& r : h.takeOut()) {
    if (r.source == 5) {
      EXPECT_EQ(commandAnswers, 0u) << "a read's answer before the bundle's";
      bundleAnswers.push_back(OscAddress(r.bytes));
    }
    commandAnswers += r.source == 6 ? 1 : 0;
  }
  EXPECT_EQ(bundleAnswers, (std::vector<std::string>{"/b_setn", "/synced"}));
  // The reads follow, in the room it leaves.
  for (int i = 0; i < 8 && commandAnswers < 32; ++i) {
    h.runBlocks(1);
    for (const auto& r : h.takeOut()) commandAnswers += r.source == 6 ? 1 : 0;
  }
  EXPECT_EQ(commandAnswers, 32u);
}

// A background load's completion message runs when the load comes back to
// the audio thread, blocks after the command was weighed: it and the load's
// answers wait, with what comes back after them, until the OUT ring has room
// for what they may answer, so none is lost.
TEST_F(AnswerRoom, ALoadsCompletionAndAnswersWaitForRoomWhenTheLoadComesBack) {
  TempFolder folder("answer-room");
  const std::string file = folder.file("ten.wav");
  WriteTestSoundFile(file, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  SampleLoaderThread loader([](const char*) {});
  ASSERT_TRUE(loader.start());
  SampleLoader::setInstance(&loader);
  // Reads 4,000 values of buffer 0 back once buffer 2 is loaded.
  const std::string read = OscInts("/b_getn", {0, 0, 4000});
  std::vector<char> buffer(read.size() + 1024);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage("/b_allocRead") << static_cast<osc::int32>(2) << file.c_str() << static_cast<osc::int32>(0)
    << static_cast<osc::int32>(0) << osc::Blob(read.data(), static_cast<osc::osc_bundle_element_size_t>(read.size()))
    << osc::EndMessage;
  ASSERT_TRUE(h.send(5, std::string(p.Data(), p.Size())));
  h.runBlocks(1);
  // The ring stays nearly full while the loader reads and comes back.
  for (int i = 0; i < 200; ++i) {
    FillOutRingTo(256);
    loader.pollCompleted();
    std::this_thread::sleep_for(1ms);
  }
  // What the client hears: its own replies (the "/done" also goes to the
  // subscribers, as a record of its own).
  std::vector<std::string> heard;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (heard.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : h.takeOut())
      if (r.source == 5 && r.kind == kOutKindReply) heard.push_back(OscAddress(r.bytes));
    loader.pollCompleted();
    std::this_thread::sleep_for(1ms);
  }
  SampleLoader::setInstance(nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"/b_setn", "/done"}));
  EXPECT_EQ(engine_metrics()->dropped.load(), 0u);
}

// The replies the full ring refused: all of them, and apart for each client
// that asked for its own count (the peer plane learns from it what it lost),
// never for another client's loss nor for the unsourced client 0.
TEST(OutRingRoom, CountsLostRepliesInAllAndForEachClientThatFollowsItsOwn) {
  OutRingRoom room;
  EXPECT_TRUE(room.countRepliesLostOf(7));
  EXPECT_TRUE(room.countRepliesLostOf(9));
  EXPECT_FALSE(room.countRepliesLostOf(0));
  for (const uint32_t client : {7u, 8u, 9u, 7u, 0u}) room.replyLost(client);
  EXPECT_EQ(room.repliesLost(), 5u);
  EXPECT_EQ(room.repliesLostOf(7), 2u);
  EXPECT_EQ(room.repliesLostOf(9), 1u);
  EXPECT_EQ(room.repliesLostOf(8), 0u);
  EXPECT_EQ(room.repliesLostOf(0), 0u);
  // Asking again (a new peer plane on the same engine) keeps the count; a
  // client beyond the slots is refused, and the others' counts hold.
  EXPECT_TRUE(room.countRepliesLostOf(7));
  EXPECT_EQ(room.repliesLostOf(7), 2u);
  for (uint32_t client = 10; client < 10 + OutRingRoom::kCountedClients - 2; ++client)
    EXPECT_TRUE(room.countRepliesLostOf(client));
  EXPECT_FALSE(room.countRepliesLostOf(99));
  room.replyLost(99);
  EXPECT_EQ(room.repliesLostOf(99), 0u);
  EXPECT_EQ(room.repliesLostOf(7), 2u);
  EXPECT_EQ(room.repliesLost(), 6u);
}

}  // namespace
}  // namespace orvane
