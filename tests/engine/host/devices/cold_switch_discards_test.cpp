// What a cold switch settles: the timed packets the teardown takes out of the
// scheduler and the IN records the next bring-up finds, handed over by the
// runtime, on the process-local engine area. A bring-up at rate 0 lays the
// rings out and brings no World up, which is all this needs (the timed
// control messages a World keeps at their time are tested with the program).
#include "engine/host/devices/cold_switch_discards.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <osc/OscReceivedElements.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock/time_bases.h"
#include "engine/runtime/answer_parts.h"
#include "engine/runtime/command_intake.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/held_bundles.h"
#include "engine/runtime/intake_view.h"
#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/router.h"
#include "engine/services/packet_came.h"
#include "fixtures/engine_area_fixture.h"
#include "server/command_library.h"
#include "server/commands/command_table.h"
#include "test-tools/osc_client.h"

namespace orvane::test {
namespace {

// "<source> <address> <arguments>" of every reply the notify ring holds.
std::vector<std::string> TakeReplies() {
  std::vector<std::string> out;
  drain_notify_ring(
      [](void* context, uint32_t sourceId, uint32_t, const uint8_t* payload, uint32_t len, uint32_t) {
        osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(payload), std::size_t{len}));
        std::string line = std::to_string(sourceId) + " " + m.AddressPattern();
        for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a)
          line += " " + (a->IsString() ? std::string(a->AsString()) : std::to_string(a->AsInt32()));
        static_cast<std::vector<std::string>*>(context)->push_back(line);
      },
      &out, 0);
  return out;
}

// The gateway as a cold switch sees it: each pass it is waited for takes
// what the notify ring holds, in order, as the transport would.
struct Gateway {
  std::vector<std::string> replies;
  int passes = 0;
  ColdSwitchDiscards::AwaitHandOn awaitHandOn() {
    return [this] {
      ++passes;
      take();
      return true;
    };
  }
  // Every reply handed on so far and what the ring still holds.
  std::vector<std::string> take() {
    for (std::string& line : TakeReplies()) replies.push_back(std::move(line));
    return replies;
  }
};

struct Handed {
  uint32_t sourceId;
  std::string address;
  std::string text;  // the address and its int arguments
};

bool RecordControl(void* context, const RouteCallCtx* call, const uint8_t* packet, uint32_t length) {
  osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(packet), std::size_t{length}));
  std::string text = m.AddressPattern();
  for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a)
    if (a->IsInt32()) text += " " + std::to_string(a->AsInt32());
  static_cast<std::vector<Handed>*>(context)->push_back(
      Handed{call->sourceId, reinterpret_cast<const char*>(packet), std::move(text)});
  return true;
}

// The engine's control routes for as long as it lives, each control message
// handed to them recorded.
struct RecordingRoutes {
  std::vector<Handed> handed;
  PrefixRouteTable table;
  RecordingRoutes() {
    register_rt_routes(table, ControlRoute{.handler = &RecordControl, .context = &handed});
    engine_set_rt_route_table(&table);
  }
  ~RecordingRoutes() { engine_withdraw_rt_route_table(&table); }
  RecordingRoutes(const RecordingRoutes&) = delete;
  RecordingRoutes& operator=(const RecordingRoutes&) = delete;
};

// Writes the packet into the IN ring as the source's.
void inRing(uint32_t source, const Bytes& packet) {
  ASSERT_TRUE(write_in_ring(packet.data(), static_cast<uint32_t>(packet.size()), source));
}

// Writes the packet into the IN ring as the source's, noted as come at
// `came`; its sequence number.
uint32_t inRingCame(uint32_t source, const Bytes& packet, PacketCame came) {
  uint32_t sequence = 0;
  EXPECT_TRUE(write_in_ring(packet.data(), static_cast<uint32_t>(packet.size()), source, &sequence, nullptr, came));
  return sequence;
}

class ColdSwitchDiscardsTest : public EngineAreaTest {};

TEST_F(ColdSwitchDiscardsTest, AnswersWhatWaitsForAnAnswerAndHandsControlMessagesOn) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  RecordingRoutes routes;

  auto timed = [](uint32_t source, uint32_t tag, const Bytes& packet) {
    ASSERT_TRUE(scheduler_insert(NtpTime::fromBits(ntpIn(std::chrono::seconds(60))), tag, source, packet.data(),
                                 static_cast<uint32_t>(packet.size())));
  };
  // "/sync" by its command number.
  const Bytes syncByNumber = {0, 0, 0, 52, ',', 'i', 0, 0, 0, 0, 0, 8};

  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes.table, gateway.awaitHandOn());
  discards.begin();
  timed(8, kScheduleTagDefault, message("/orvane/status"));
  timed(8, kScheduleTagBundle, bundle(2, {message("/sync", {OscArg::int32(9)})}));
  timed(0, kScheduleTagMidiClock, Bytes{0xF8, 0, 0, 0});
  timed(0, kScheduleTagMidiClock, message("/midi/clock/tick", {OscArg::string("*")}));
  teardown_world();
  // The engine's own events wait for the next World's blocks, with their time.
  EXPECT_EQ(engine_scheduler().pending(), 2u) << "the timed control message and the clock's tick";
  inRing(5, message("/sync", {OscArg::int32(7)}));
  inRing(5, syncByNumber);
  inRing(5, message("/n_set", {OscArg::int32(1000), OscArg::string("freq"), OscArg::float32(440.f)}));
  inRing(6, bundle(1, {message("/b_alloc", {OscArg::int32(3), OscArg::int32(64)}),
                       bundle(1, {message("/d_recv", {OscArg::blob(std::vector<uint8_t>{1, 2, 3, 4})})})}));
  inRing(7, message("/orvane/status"));
  inRing(0, message("/status"));
  engine_bring_up(0.0);
  ASSERT_EQ(engine_world(), nullptr);
  discards.settle();

  EXPECT_EQ(gateway.take(), (std::vector<std::string>{
                                "8 /fail /sync discarded by a cold switch 9",
                                "5 /fail /sync discarded by a cold switch 7",
                                "5 /fail /sync discarded by a cold switch 8",
                                "6 /fail /b_alloc discarded by a cold switch 3",
                                "6 /fail /d_recv discarded by a cold switch",
                            }));
  // No World came up to time the timed one: it is handed on with the rest,
  // and the clock's tick, no client's, goes.
  ASSERT_EQ(routes.handed.size(), 2u);
  EXPECT_EQ(routes.handed[0].sourceId, 7u);
  EXPECT_EQ(routes.handed[0].address, "/orvane/status");
  EXPECT_EQ(routes.handed[1].sourceId, 8u);
  EXPECT_EQ(routes.handed[1].address, "/orvane/status");
  EXPECT_TRUE(engine_scheduler().empty());
  EXPECT_EQ(discards.counts().discarded, 7u) << "the set and the unsourced status too";
  EXPECT_EQ(discards.counts().answered, 5u);
  EXPECT_EQ(discards.counts().handedOn, 2u);

  // Settled once: the sink is gone, and a later bring-up drops as before.
  discards.settle();
  inRing(5, message("/sync", {OscArg::int32(10)}));
  engine_bring_up(0.0);
  EXPECT_TRUE(TakeReplies().empty());
  EXPECT_EQ(discards.counts().answered, 5u);
}

// Timed bundles a sequencer sent, each due after the one before, are
// answered in the order sent, whichever of the scheduler's slots they took
// (slots freed by events performed before are taken again last freed
// first). (They were once answered in the reverse order.)
TEST_F(ColdSwitchDiscardsTest, TimedBundlesAreAnsweredInTheOrderSentWhateverSlotsTheyTook) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  PrefixRouteTable routes;
  scheduler_reset();
  const auto at = [](int second) { return NtpTime::fromBits(ntpIn(std::chrono::seconds(60 + second))); };
  const Bytes performed = bundle(2, {message("/sync", {OscArg::int32(0)})});
  for (int n = 0; n < 5; ++n)
    ASSERT_TRUE(
        scheduler_insert(at(n), kScheduleTagBundle, 5, performed.data(), static_cast<uint32_t>(performed.size())));
  while (!engine_scheduler().empty()) scheduler_release(scheduler_pop().slot);

  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes, gateway.awaitHandOn());
  discards.begin();
  std::vector<std::string> expected;
  for (int32_t id = 1; id <= 5; ++id) {
    const Bytes timed = bundle(at(id).bits, {message("/sync", {OscArg::int32(id)})});
    ASSERT_TRUE(scheduler_insert(at(id), kScheduleTagBundle, 5, timed.data(), static_cast<uint32_t>(timed.size())));
    expected.push_back("5 /fail /sync discarded by a cold switch " + std::to_string(id));
  }
  teardown_world();
  engine_bring_up(0.0);
  discards.settle();
  EXPECT_EQ(gateway.take(), expected);
}

// A packet a writer of the IN ring held in its hand for the old World (a
// cut bundle not yet due, and what waited behind it) is discarded with the
// rest and answered in its place among what its client sent: after what
// came before it (a timed bundle in the scheduler, sent first), before what
// came after it (one timed earlier, which went ahead of it into the
// scheduler). What the writer holds for
// the new World stays in its hand. (Such packets once outlived the switch,
// unanswered, and the new World performed them.)
TEST_F(ColdSwitchDiscardsTest, WhatAWriterHeldForTheOldWorldIsAnsweredInItsPlace) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  PrefixRouteTable routes;
  scheduler_reset();
  engine_bring_up(0.0);  // a bring-up of its own, whatever ran before
  const uint32_t bringUp = command_intake().place().bringUp;
  // The writer's view: every held packet far from its time, at the place
  // the test gives.
  struct FarIntake final : IntakeView {
    InPlace at;
    bool taken(uint32_t) override { return true; }
    bool performed(InRecordWatch&) override { return true; }
    bool dueWithin(NtpTime, int64_t) override { return false; }
    InPlace place() override { return at; }
    bool flushedSince(InPlace, TimedKind) override { return false; }
  } intake;
  HeldBundles held(5);
  const auto hold = [&](const Bytes& packet, InPlace place) {
    AnswerParts parts;
    parts.cut(packet.data(), static_cast<uint32_t>(packet.size()));
    intake.at = place;
    return held.arrive(parts, PacketFacts::read(packet.data(), static_cast<uint32_t>(packet.size())), packet.data(),
                       static_cast<uint32_t>(packet.size()), intake);
  };
  const auto timed = [](int32_t id, int second, uint32_t sequence, uint32_t bringUpOf) {
    const NtpTime time = NtpTime::fromBits(ntpIn(std::chrono::seconds(second)));
    const Bytes packet = bundle(time.bits, {message("/sync", {OscArg::int32(id)})});
    ASSERT_TRUE(scheduler_insert(time, kScheduleTagBundle, 5, packet.data(), static_cast<uint32_t>(packet.size()),
                                 InPlace{.bringUp = bringUpOf, .sequence = sequence}));
  };
  // Forty table reads and a "/sync": cut.
  const auto cutIn = [](int second, int32_t id) {
    std::vector<Bytes> reads(40, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1000)}));
    reads.push_back(message("/sync", {OscArg::int32(id)}));
    return bundle(ntpIn(std::chrono::seconds(second)), reads);
  };

  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes, gateway.awaitHandOn());
  discards.begin();
  timed(9, 62, 0, bringUp);
  ASSERT_EQ(hold(cutIn(61, 11), InPlace{.bringUp = bringUp, .sequence = 1}), HeldBundles::Arrival::Held);
  timed(12, 60, 1, bringUp);
  ASSERT_EQ(hold(bundle(ntpIn(std::chrono::seconds(63)), {message("/sync", {OscArg::int32(13)})}),
                 InPlace{.bringUp = bringUp, .sequence = 2}),
            HeldBundles::Arrival::Held);
  teardown_world();
  engine_bring_up(0.0);
  ASSERT_EQ(command_intake().place().bringUp, bringUp + 1);
  // For the new World: stays.
  ASSERT_EQ(hold(cutIn(64, 14), InPlace{.bringUp = bringUp + 1, .sequence = 0}), HeldBundles::Arrival::Held);
  discards.settle();

  std::vector<std::string> expected{"5 /fail /sync discarded by a cold switch 9"};
  expected.insert(expected.end(), 40, "5 /fail /b_getn discarded by a cold switch 0");
  for (const int32_t id : {11, 12, 13})
    expected.push_back("5 /fail /sync discarded by a cold switch " + std::to_string(id));
  EXPECT_EQ(gateway.take(), expected);
  EXPECT_EQ(held.packets(), 1u) << "what was held for the new World";
}

// Whichever commands the table says always answer (one added by the recipe
// too) are answered "/fail" when thrown away, by name and by number, and no
// other; bundles are opened as deep as the World performs them, and a packet
// that holds deeper ones is told so.
TEST_F(ColdSwitchDiscardsTest, EveryCommandWhoseRowSaysItAnswersIsAnsweredAndNoOther) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  static constexpr CommandFacts kWaits{AnswerBound{AnswerForm::Short}, BufferNames::None, Answered::Always};
  Command_Register("t_waits", -1, &Cmd_none, &kWaits);
  PrefixRouteTable routes;
  OscEgress egress;
  auto inBundles = [](Bytes packet, int n) {
    for (int i = 0; i < n; ++i) packet = bundle(1, {packet});
    return packet;
  };

  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes, gateway.awaitHandOn());
  discards.begin();
  teardown_world();
  std::vector<std::string> expected;
  uint32_t messages = 0;
  for (int32_t n = 0; n < kNumCommandNumbers; ++n) {
    const HX_LibCmd* command = CommandLibrary_FindByNumber(n);
    if (!command) continue;
    const CommandFacts* facts = CommandTable_FactsOf(command);
    ASSERT_NE(facts, nullptr) << command->name();
    const std::string name = command->name();
    // By its name, then by its number with a first argument of 1000 + n.
    inRing(5, message(name, {OscArg::int32(n)}));
    const Bytes byNumber = {0,
                            0,
                            0,
                            static_cast<uint8_t>(n),
                            ',',
                            'i',
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>((1000 + n) >> 8),
                            static_cast<uint8_t>((1000 + n) & 0xFF)};
    inRing(5, byNumber);
    messages += 2;
    if (facts->answered != Answered::Always) continue;
    expected.push_back("5 " + name + " discarded by a cold switch " + std::to_string(n));
    expected.push_back("5 " + name + " discarded by a cold switch " + std::to_string(1000 + n));
  }
  ASSERT_EQ(expected.size(), 60u) << "30 commands always answer";
  inRing(6, message("t_waits"));
  expected.push_back("6 /t_waits discarded by a cold switch");
  // 8 bundles below the top one are performed; the 10th bundle is not.
  inRing(7, inBundles(message("/sync", {OscArg::int32(1)}), 9));
  expected.push_back("7 /sync discarded by a cold switch 1");
  inRing(7, inBundles(message("/sync", {OscArg::int32(2)}), 10));
  expected.push_back("7 #bundle discarded by a cold switch");
  messages += 2;
  engine_bring_up(0.0);
  discards.settle();

  std::vector<std::string> replies = gateway.take();
  for (std::string& reply : replies) {
    // "<source> /fail <command> <reason> [first]" without the "/fail".
    ASSERT_EQ(reply.find(" /fail "), 1u) << reply;
    reply.erase(1, 6);
  }
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(discards.counts().discarded, messages);
  EXPECT_EQ(discards.counts().answered, expected.size());
}

// A "/schedule" that came while no block ran is settled as the audio thread
// would have taken it, and a "/sched/flush" in its place among them: it
// cancels what was timed before it, kept in the scheduler or come since, and
// nothing after it. Without a World what is left is handed on at once. (The
// "/schedule"s were once dropped without a word, and the flush with them.)
TEST_F(ColdSwitchDiscardsTest, SchedulesAreKeptAndAFlushCancelsWhatCameBeforeIt) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  RecordingRoutes routes;
  const auto scheduled = [](const Bytes& packet) {
    return message("/schedule",
                   {OscArg::int64(static_cast<int64_t>(ntpIn(std::chrono::seconds(60)))), OscArg::blob(packet)});
  };
  const auto tempo = [](int32_t tag) { return message("/clock/tempo/get", {OscArg::int32(tag)}); };

  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes.table, gateway.awaitHandOn());
  discards.begin();
  const Bytes kept = tempo(1);
  ASSERT_TRUE(scheduler_insert(NtpTime::fromBits(ntpIn(std::chrono::seconds(60))), kScheduleTagDefault, 8, kept.data(),
                               static_cast<uint32_t>(kept.size())));
  teardown_world();
  inRing(5, scheduled(tempo(2)));
  inRing(5, scheduled(message("/sync", {OscArg::int32(3)})));
  inRing(5, scheduled(bundle(1, {message("/b_alloc", {OscArg::int32(6), OscArg::int32(64)})})));
  inRing(5, message("/sched/flush"));
  inRing(5, scheduled(tempo(4)));
  inRing(5, scheduled(message("/sched/flush", {OscArg::string("clock")})));
  engine_bring_up(0.0);
  ASSERT_EQ(engine_world(), nullptr);
  discards.settle();

  EXPECT_EQ(gateway.take(), (std::vector<std::string>{
                                "5 /fail /sync discarded by a cold switch 3",
                                "5 /fail /b_alloc discarded by a cold switch 6",
                            }));
  ASSERT_EQ(routes.handed.size(), 1u) << "what the flush cancelled is never performed";
  EXPECT_EQ(routes.handed[0].sourceId, 5u);
  EXPECT_EQ(routes.handed[0].address, "/clock/tempo/get");
  EXPECT_TRUE(engine_scheduler().empty());
  EXPECT_EQ(discards.counts().timed, 0u) << "without a World nothing waits for its time";
  EXPECT_EQ(discards.counts().handedOn, 3u) << "the flush, then the query and the timed flush after it";
  EXPECT_EQ(discards.counts().discarded, 2u);
  EXPECT_EQ(discards.counts().answered, 2u);
}

// The gateway's pass over the control queue and the notify ring as the
// engine registers them: a control message queued (at most kRoom at once)
// is performed on the pass, its answer written to the notify ring, and then
// the notify ring is handed on, in order.
struct QueuingGateway {
  static constexpr size_t kRoom = 4;
  explicit QueuingGateway(OscEgress& e) : egress(e) {
    register_rt_routes(routes, ControlRoute{.handler = &Queue, .context = this, .room = &HasRoom});
    engine_set_rt_route_table(&routes);
  }
  ~QueuingGateway() { engine_withdraw_rt_route_table(&routes); }
  QueuingGateway(const QueuingGateway&) = delete;
  QueuingGateway& operator=(const QueuingGateway&) = delete;

  static bool Queue(void* context, const RouteCallCtx* call, const uint8_t* packet, uint32_t) {
    auto* self = static_cast<QueuingGateway*>(context);
    if (self->queued.size() >= kRoom) self->overfilled = true;
    self->queued.push_back(Handed{call->sourceId, reinterpret_cast<const char*>(packet), {}});
    return true;
  }
  static bool HasRoom(void* context, uint32_t) { return static_cast<QueuingGateway*>(context)->queued.size() < kRoom; }

  ColdSwitchDiscards::AwaitHandOn awaitHandOn() {
    return [this] {
      for (const Handed& h : queued) {
        const Bytes answer = message(h.address + ".reply");
        if (!egress.reply(h.sourceId, answer.data(), static_cast<uint32_t>(answer.size()))) ++answersLost;
      }
      queued.clear();
      for (std::string& line : TakeReplies()) heard.push_back(std::move(line));
      return true;
    };
  }

  OscEgress& egress;
  PrefixRouteTable routes;
  std::vector<Handed> queued;
  std::vector<std::string> heard;
  bool overfilled = false;
  int answersLost = 0;
};

// Far more than the notify ring holds (3,000 "/fail"s of 76 bytes in 64
// KiB) and the control queue takes at once, as a client streams them:
// every command is answered or performed, none is lost for want of room,
// and the client hears the answers in the order it sent the commands, all
// of them by the time settle returns. (Once the "/fail"s after the first
// 860 were dropped, with the control messages the full control ring
// refused.)
TEST_F(ColdSwitchDiscardsTest, NothingIsLostForWantOfRoomAndAClientHearsItsAnswersInOrder) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  QueuingGateway gateway(egress);
  ColdSwitchDiscards discards(egress, gateway.routes, gateway.awaitHandOn());
  discards.begin();
  teardown_world();
  std::vector<std::string> expected;
  const auto tempo = [&] {
    inRing(5, message("/clock/tempo/get"));
    expected.push_back("5 /clock/tempo/get.reply");
  };
  for (int32_t id = 0; id < 3000; ++id) {
    inRing(5, message("/sync", {OscArg::int32(id)}));
    expected.push_back("5 /fail /sync discarded by a cold switch " + std::to_string(id));
    if (id % 300 == 0) tempo();
  }
  for (int n = 0; n < 20; ++n) tempo();
  inRing(5, message("/sync", {OscArg::int32(3000)}));
  expected.push_back("5 /fail /sync discarded by a cold switch 3000");
  engine_bring_up(0.0);
  discards.settle();

  EXPECT_EQ(gateway.heard.size(), expected.size());
  EXPECT_TRUE(gateway.heard == expected) << "the answers, in the order the commands were sent";
  EXPECT_FALSE(gateway.overfilled) << "the control queue was given more than it had room for";
  EXPECT_EQ(gateway.answersLost, 0) << "control answers the notify ring had no room for";
  EXPECT_EQ(discards.counts().answered, 3001u);
  EXPECT_EQ(discards.counts().handedOn, 30u);
  EXPECT_EQ(discards.counts().lost, 0u);
}

// A gateway that does not pass: settle waits for it once, not once a
// record, and what the notify ring took is answered, the rest counted lost.
TEST_F(ColdSwitchDiscardsTest, AGatewayThatDoesNotPassIsWaitedForOnce) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  PrefixRouteTable routes;
  int waits = 0;
  ColdSwitchDiscards discards(egress, routes, [&] {
    ++waits;
    return false;
  });
  discards.begin();
  teardown_world();
  for (int32_t id = 0; id < 3000; ++id) inRing(5, message("/sync", {OscArg::int32(id)}));
  engine_bring_up(0.0);
  discards.settle();

  EXPECT_EQ(waits, 1);
  const size_t heard = TakeReplies().size();
  EXPECT_GT(heard, 0u);
  EXPECT_EQ(discards.counts().answered, heard);
  EXPECT_EQ(discards.counts().answered + discards.counts().lost, 3000u);
}

// A "/schedule" settled while the scheduler is full is refused as the audio
// thread refuses it: never performed, and answered by its address.
TEST_F(ColdSwitchDiscardsTest, AScheduleTheFullSchedulerRefusesIsAnsweredFail) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  RecordingRoutes routes;
  const uint64_t later = ntpIn(std::chrono::seconds(60));
  const Bytes tick = message("/clock/tempo/get", {OscArg::int32(0)});
  for (uint32_t i = 0; i < kSchedulerCapacity; ++i)
    ASSERT_TRUE(scheduler_insert(NtpTime::fromBits(later), kScheduleTagMidiClock, 0, tick.data(),
                                 static_cast<uint32_t>(tick.size())));

  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes.table, gateway.awaitHandOn());
  discards.begin();
  teardown_world();
  inRing(5, message("/schedule", {OscArg::int64(static_cast<int64_t>(later)),
                                  OscArg::blob(message("/clock/tempo/get", {OscArg::int32(2)}))}));
  const uint64_t refusedBefore = scheduler_refused_count();
  engine_bring_up(0.0);
  discards.settle();

  // Named whole, with its time, as the audio thread names it.
  char at[40];
  std::snprintf(at, sizeof at, " at NTP time %u.%06u", static_cast<unsigned>(later >> 32),
                static_cast<unsigned>(((later & 0xFFFFFFFFu) * 1'000'000u) >> 32));
  EXPECT_EQ(gateway.take(),
            std::vector<std::string>{"5 /fail /clock/tempo/get scheduler full: [ \"/clock/tempo/get\", 2 ]" +
                                     std::string(at) + " 2"});
  EXPECT_TRUE(routes.handed.empty()) << "the refused query is never performed, the clock's ticks are no client's";
  EXPECT_EQ(scheduler_refused_count() - refusedBefore, 1u);
  EXPECT_EQ(discards.counts().timed, 0u);
}

// A "/schedule" the audio thread could not time (no NTP time, a blob of no
// packet) is told why when a switch settles it, as the audio thread tells it
// at once; it was once answered nothing there.
TEST_F(ColdSwitchDiscardsTest, AScheduleThatCannotBeTimedIsAnsweredWhyWhenSettled) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  OscEgress egress;
  RecordingRoutes routes;
  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes.table, gateway.awaitHandOn());
  discards.begin();
  teardown_world();
  const Bytes sync = message("/sync", {OscArg::int32(2)});
  inRing(5, message("/schedule", {OscArg::blob(sync)}));
  inRing(5, message("/schedule", {OscArg::float64(-1.0), OscArg::blob(sync)}));
  inRing(5, message("/schedule", {OscArg::int64(1), OscArg::blob(Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'})}));
  engine_bring_up(0.0);
  discards.settle();

  EXPECT_EQ(gateway.take(),
            (std::vector<std::string>{
                "5 /fail /schedule takes a time (NTP 32.32 as an int64, or NTP seconds as a double or a float) and a "
                "blob",
                "5 /fail /schedule the time is not an NTP time (negative, not a number, or 2^32 s or later)",
                "5 /fail /schedule the scheduled blob is neither an OSC message nor a bundle"}));
  EXPECT_TRUE(routes.handed.empty());
  EXPECT_TRUE(engine_scheduler().empty());
}

// Several events kept for their time, and a command that waits behind them
// in the IN ring, come while no block ran: those that fell due before the
// command came are handed on before it, in the order they fell due (those
// due together in the order they came), each due when the later of its
// time and its packet's coming passed, as the audio thread runs them. So
// are the events the scheduler already held when the switch began, taken
// from records read before. (Handed on latest first, the note offs of a
// stall went out before their ons; with an event due at its own time, a
// "/schedule" sent late went before what was sent with or before it.)
TEST_F(ColdSwitchDiscardsTest, WhatFellDueBeforeAWaitingCommandCameGoesBeforeItInTheOrderItFellDue) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  scheduler_reset();
  engine_bring_up(0.0);  // a bring-up of its own, whatever ran before
  OscEgress egress;
  RecordingRoutes routes;
  // Times from T, the moment the test starts, on the clock records' notes
  // are on and on the clients' NTP clock.
  const int64_t t = PacketCame::now().systemTime100ns;
  const auto came = [t](int ms) { return PacketCame{t + int64_t{ms} * 10'000}; };
  const auto at = [&](int ms) {
    NtpTime time;
    EXPECT_TRUE(NtpTime::fromSeconds(ntpSecondsFromSystemTime(came(ms).systemTime100ns), &time));
    return time;
  };
  const auto note = [](const char* address, int32_t key) {
    return message(address, {OscArg::string("synth"), OscArg::int32(1), OscArg::int32(key), OscArg::int32(100)});
  };
  const auto scheduled = [](NtpTime time, const Bytes& packet) {
    return message("/schedule", {OscArg::int64(static_cast<int64_t>(time.bits)), OscArg::blob(packet)});
  };
  // One record: a "/schedule" when `time` holds one, a plain message when
  // not, come `cameMs` after T.
  struct Record {
    std::optional<int> timeMs;
    const char* address;
    int32_t key;
    int cameMs;
  };
  struct Row {
    const char* what;
    // Taken in by the old World's blocks: their events wait in the
    // scheduler when the switch begins.
    std::vector<Record> taken;
    // In the IN ring when the switch begins.
    std::vector<Record> waiting;
    std::vector<std::string> handed;
  };
  const char* on = "/midi/out/note_on";
  const char* off = "/midi/out/note_off";
  const auto noted = [](const char* address, int32_t key) {
    return std::string(address) + " 1 " + std::to_string(key) + " 100";
  };
  const Row rows[] = {
      {"notes that fell due in a stall, before a note sent in it",
       {},
       {{300, on, 60, 0},
        {300, on, 61, 1},
        {300, on, 62, 2},
        {300, on, 63, 3},
        {450, off, 60, 4},
        {450, off, 61, 5},
        {450, off, 62, 6},
        {450, off, 63, 7},
        {std::nullopt, on, 72, 1000}},
       {noted(on, 60), noted(on, 61), noted(on, 62), noted(on, 63), noted(off, 60), noted(off, 61), noted(off, 62),
        noted(off, 63), noted(on, 72)}},
      {"one timed before it came falls due when it came",
       {},
       {{400, on, 64, 0}, {100, on, 65, 500}, {std::nullopt, on, 72, 1000}},
       {noted(on, 64), noted(on, 65), noted(on, 72)}},
      {"one timed before it came is not due before what came with it",
       {},
       {{100, on, 68, 500}, {std::nullopt, on, 72, 500}},
       {noted(on, 72), noted(on, 68)}},
      {"the same of the events the scheduler held",
       {{400, on, 66, 0}, {100, on, 67, 500}},
       {{std::nullopt, on, 72, 1000}},
       {noted(on, 66), noted(on, 67), noted(on, 72)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    routes.handed.clear();
    scheduler_reset();
    // What the old World's reader took in: its records read, their events
    // in the scheduler at their places.
    for (const Record& r : row.taken) {
      const Bytes inner = note(r.address, r.key);
      const uint32_t sequence = inRingCame(5, scheduled(at(*r.timeMs), inner), came(r.cameMs));
      ASSERT_TRUE(scheduler_insert(at(*r.timeMs), kScheduleTagDefault, 5, inner.data(),
                                   static_cast<uint32_t>(inner.size()), command_intake().placeOf(sequence)));
    }
    control->inRead.store(control->inWrite.load());
    Gateway gateway;
    ColdSwitchDiscards discards(egress, routes.table, gateway.awaitHandOn());
    discards.begin();
    teardown_world();
    for (const Record& r : row.waiting) {
      const Bytes inner = note(r.address, r.key);
      (void)inRingCame(5, r.timeMs ? scheduled(at(*r.timeMs), inner) : inner, came(r.cameMs));
    }
    engine_bring_up(0.0);
    ASSERT_EQ(engine_world(), nullptr);
    discards.settle();
    std::vector<std::string> handed;
    for (const Handed& h : routes.handed) handed.push_back(h.text);
    EXPECT_EQ(handed, row.handed);
  }
}

// A "/sched/flush" that waited in the IN ring while no block ran is handed
// on with when it was sent: what listens for the flush (the MIDI clock's
// own list of ticks) cancels only what was still to come then.
TEST_F(ColdSwitchDiscardsTest, AFlushHandedOnCarriesWhenItWasSent) {
  CommandLibrary_Init();
  Commands_RegisterAll();
  scheduler_reset();
  engine_bring_up(0.0);
  OscEgress egress;
  RecordingRoutes routes;
  static std::vector<std::optional<NtpTime>> flushes;
  flushes.clear();
  scheduler_set_flush_hook([](uint32_t, std::optional<NtpTime> sent) { flushes.push_back(sent); });
  const PacketCame sent{PacketCame::now().systemTime100ns - 20'000'000};
  NtpTime sentAt;
  ASSERT_TRUE(NtpTime::fromSeconds(ntpSecondsFromSystemTime(sent.systemTime100ns), &sentAt));

  Gateway gateway;
  ColdSwitchDiscards discards(egress, routes.table, gateway.awaitHandOn());
  discards.begin();
  teardown_world();
  (void)inRingCame(5, message("/sched/flush", {OscArg::string("clock")}), sent);
  engine_bring_up(0.0);
  discards.settle();
  scheduler_set_flush_hook(nullptr);

  ASSERT_EQ(flushes.size(), 1u);
  ASSERT_TRUE(flushes[0].has_value()) << "handed on with no time: every tick would go";
  EXPECT_EQ(flushes[0]->bits, sentAt.bits);
}

}  // namespace
}  // namespace orvane::test
