// HeldBundles, the rule the stream transports and the peer plane both hold
// a client's cut bundles not yet due by, against an intake the test moves:
// what would run first goes on, what is held goes in the order of its time,
// a flush drops what came before it, and past the bound a packet is refused.
#include "engine/runtime/held_bundles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/command_intake.h"
#include "engine/services/in_record_came.h"
#include "engine/services/ring.h"
#include "fixtures/engine_area_fixture.h"
#include "osc/src/osc/wire_format.h"
#include "server/command_library.h"
#include "server/commands/command_table.h"
#include "test-tools/osc_client.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Seconds as an NTP time tag, far from 0 and 1.
uint64_t heldAt(double seconds) {
  return static_cast<uint64_t>((1000.0 + seconds) * static_cast<double>(NtpTime::kUnitsPerSecond));
}

// An intake whose time, performed packets and flushes the test sets.
struct MovedIntake final : IntakeView {
  double now = 0;  // seconds, as heldAt
  bool aheadPerformed = true;
  InPlace nextPlace{.bringUp = 1, .sequence = 1};
  // A flush of the bundles' tag, and one of the "/schedule"s', was
  // performed after records up to here.
  std::optional<InPlace> flushedAfter;
  std::optional<InPlace> schedulesFlushedAfter;

  bool taken(uint32_t) override { return true; }
  bool performed(InRecordWatch&) override { return aheadPerformed; }
  bool dueWithin(NtpTime due, int64_t lead) override { return due.minus(NtpTime::fromBits(heldAt(now))) <= lead; }
  InPlace place() override { return nextPlace; }
  bool flushedSince(InPlace place, TimedKind kind) override {
    const std::optional<InPlace>& after = kind == TimedKind::Bundle ? flushedAfter : schedulesFlushedAfter;
    return after && place <= *after;
  }
};

// Forty table reads of a thousand values and a "/sync <id>": cut.
test::Bytes cutAt(uint64_t timeTag, int32_t id) {
  std::vector<test::Bytes> elements(
      40, test::message("/b_getn", {test::OscArg::int32(0), test::OscArg::int32(0), test::OscArg::int32(1000)}));
  elements.push_back(test::message("/sync", {test::OscArg::int32(id)}));
  return test::bundle(timeTag, elements);
}

// The facts of a packet, read as a writer reads them where it enters.
PacketFacts factsOf(const test::Bytes& packet, PacketCame came = {}) {
  return PacketFacts::read(packet.data(), static_cast<uint32_t>(packet.size()), came);
}

// A "/sync <id>", in a bundle of that time tag unless 0.
test::Bytes smallAt(uint64_t timeTag, int32_t id) {
  const test::Bytes sync = test::message("/sync", {test::OscArg::int32(id)});
  return timeTag == 0 ? sync : test::bundle(timeTag, {sync});
}

// The sync id of a packet: its "/sync"'s, its last element's.
int32_t syncIdOf(const uint8_t* packet, uint32_t length) {
  return static_cast<int32_t>(osc_codec::read_be32(packet + length - 4));
}

constexpr uint32_t kClient = 7;

// The command rows, which say which messages a client waits to hear of.
void withCommands() {
  CommandLibrary_Init();
  Commands_RegisterAll();
}

// The "/fail"s a refused packet is answered, each as its address and
// arguments.
struct Answers final : DiscardReplySink {
  std::vector<std::string> heard;
  void fail(uint32_t client, const uint8_t* reply, uint32_t length) override {
    EXPECT_EQ(client, kClient);
    const auto decoded = osc_codec::osc_decode_message(std::vector<uint8_t>(reply, reply + length));
    heard.push_back(decoded ? decoded->address + test::argsText(decoded->args) : std::string("none"));
  }
};

struct Client {
  MovedIntake intake;
  HeldBundles held{kClient, HeldBundles::Bound{.packets = 5, .bytes = 1 << 20}};
  AnswerParts parts;
  uint32_t sequence = 0;

  HeldBundles::Arrival arrive(const test::Bytes& packet, PacketCame came = {}) {
    const PacketFacts facts = factsOf(packet, came);
    parts.cut(packet.data(), static_cast<uint32_t>(packet.size()), facts);
    const HeldBundles::Arrival arrival =
        held.arrive(parts, facts, packet.data(), static_cast<uint32_t>(packet.size()), intake);
    if (arrival == HeldBundles::Arrival::Go)
      for (const auto part : parts.parts()) held.wentAhead(sequence++, part.data(), static_cast<uint32_t>(part.size()));
    ++intake.nextPlace.sequence;
    return arrival;
  }
  // A cut packet (its parts cut already) that arrives when it may go at
  // once, and goes: its parts then go one by one. False when it does not.
  bool goesAtOnce(const test::Bytes& packet) {
    const auto length = static_cast<uint32_t>(packet.size());
    if (held.arrive(parts, factsOf(packet), packet.data(), length, intake) != HeldBundles::Arrival::Go) return false;
    if (held.goes(factsOf(packet), packet.data(), length, intake) == nullptr) return false;
    ++intake.nextPlace.sequence;
    return true;
  }
  // The sync ids of what goes now, in turn.
  std::vector<int32_t> going() {
    std::vector<int32_t> ids;
    while (HeldBundle* due = held.due(intake)) {
      ids.push_back(syncIdOf(due->packet.data(), static_cast<uint32_t>(due->packet.size())));
      held.pop();
    }
    return ids;
  }
};

using A = HeldBundles::Arrival;

struct Step {
  test::Bytes packet;
  A arrival;
};

TEST(HeldBundles, WhatWouldRunFirstGoesOnAndWhatIsHeldGoesInTheOrderOfItsTime) {
  Client client;
  const std::vector<Step> steps{
      {cutAt(heldAt(8), 1), A::Held},
      // Runs at once, small or cut, or is timed earlier: goes ahead.
      {smallAt(0, 2), A::Go},
      {cutAt(1, 3), A::Go},
      {smallAt(heldAt(7), 4), A::Go},
      // A "/schedule" of a blob that is no packet is answered at once,
      // whatever its time. (It was once held, and answered after what its
      // client sent later.)
      {test::message("/schedule", {test::OscArg::int64(static_cast<int64_t>(heldAt(10))),
                                   test::OscArg::blob(std::vector<uint8_t>{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'})}),
       A::Go},
      {test::message("/schedule", {test::OscArg::int64(static_cast<int64_t>(heldAt(10))),
                                   test::OscArg::blob(std::vector<uint8_t>{})}),
       A::Go},
      // Timed at or after it: held behind it, in the order of time.
      {cutAt(heldAt(9), 5), A::Held},
      {smallAt(heldAt(8), 6), A::Held},
      {smallAt(heldAt(8.5), 7), A::Held},
      // A cut bundle timed before every one held is held first.
      {cutAt(heldAt(6), 8), A::Held},
      // Past the bound of five.
      {smallAt(heldAt(10), 9), A::Refused},
  };
  for (const Step& step : steps)
    EXPECT_EQ(client.arrive(step.packet), step.arrival) << syncIdOf(step.packet.data(), step.packet.size());
  EXPECT_EQ(client.held.packets(), 5u);
  const std::string refusal = [&] {
    const test::Bytes p = smallAt(heldAt(10), 9);
    Answers answers;
    (void)client.held.refuse(p.data(), static_cast<uint32_t>(p.size()), answers);
    return answers.heard.size() == 1 ? answers.heard[0] : std::to_string(answers.heard.size()) + " answers";
  }();
  // Named by its first message and that message's int, as the scheduler's
  // refusal names it: a client with many held can tell which it was.
  EXPECT_EQ(refusal.rfind("/fail '/sync' 'Held behind a cut bundle not yet due", 0), 0u) << refusal;
  EXPECT_EQ(refusal.substr(refusal.size() - 2), " 9") << refusal;

  // Nothing goes until the first comes within the lead of its time; then it
  // goes, and nothing else may until it has gone.
  client.intake.now = 5;
  EXPECT_TRUE(client.going().empty());
  client.intake.now = 5.6;
  HeldBundle* first = client.held.due(client.intake);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(syncIdOf(first->packet.data(), first->packet.size()), 8);
  EXPECT_EQ(client.arrive(smallAt(0, 10)), A::Wait);
  EXPECT_EQ(client.held.due(client.intake), first) << "the same until it has gone";
  client.held.pop();
  client.intake.now = 7.6;
  // At the same time, in the order they came; what waits behind a cut one
  // goes once it has gone.
  EXPECT_EQ(client.going(), (std::vector<int32_t>{1, 6, 7}));
  EXPECT_EQ(client.arrive(smallAt(0, 11)), A::Go);
  client.intake.now = 8.6;
  EXPECT_EQ(client.going(), (std::vector<int32_t>{5}));
  EXPECT_TRUE(client.held.empty());
}

// What a flush drops is answered, each message its client waits on, in the
// order it came, before anything the client sent after the flush goes.
// (What a flush dropped here was once never answered.)
TEST(HeldBundles, AFlushDropsWhatCameBeforeItOnceWhatWentAheadIsPerformedAndLeavingDropsTheRest) {
  withCommands();
  Client client;
  EXPECT_EQ(client.arrive(cutAt(heldAt(8), 1)), A::Held);
  EXPECT_EQ(client.arrive(smallAt(heldAt(9), 2)), A::Held);
  // The flush goes ahead; what the client sends next waits until it has
  // been performed.
  client.intake.aheadPerformed = false;
  EXPECT_EQ(client.arrive(test::message("/sched/flush", {test::OscArg::string("synth")})), A::Go);
  client.intake.flushedAfter = InPlace{.bringUp = 1, .sequence = client.intake.nextPlace.sequence - 1};
  const test::Bytes third = cutAt(heldAt(8.5), 3);
  const auto arriveAgain = [&] {
    --client.intake.nextPlace.sequence;  // the same packet, offered again
    return client.arrive(third);
  };
  EXPECT_EQ(client.arrive(third), A::Wait);
  // Until the flush has been performed the bundles stay, though due.
  client.intake.now = 7.6;
  EXPECT_TRUE(client.going().empty());
  EXPECT_EQ(client.held.packets(), 2u);
  Answers answers;
  EXPECT_TRUE(client.held.answerFlushed(answers));
  EXPECT_TRUE(answers.heard.empty());
  // Then they are dropped, and answered before the next goes.
  client.intake.aheadPerformed = true;
  EXPECT_EQ(arriveAgain(), A::Wait);
  EXPECT_TRUE(client.held.empty());
  EXPECT_TRUE(client.held.answerFlushed(answers));
  std::vector<std::string> syncs;
  for (const std::string& heard : answers.heard)
    if (heard.rfind("/fail '/sync'", 0) == 0) syncs.push_back(heard);
  EXPECT_EQ(answers.heard.size(), 42u) << "each message of both";
  EXPECT_EQ(syncs, (std::vector<std::string>{"/fail '/sync' 'cancelled by a flush' 1",
                                             "/fail '/sync' 'cancelled by a flush' 2"}));
  // What came after it is not its to drop.
  EXPECT_EQ(arriveAgain(), A::Held);
  client.intake.now = 8.1;
  EXPECT_EQ(client.going(), (std::vector<int32_t>{3}));
  EXPECT_TRUE(client.held.empty());

  EXPECT_EQ(client.arrive(cutAt(heldAt(20), 4)), A::Held);
  EXPECT_EQ(client.arrive(smallAt(heldAt(21), 5)), A::Held);
  AnswerParts cut;
  const test::Bytes bundle = cutAt(heldAt(20), 4);
  cut.cut(bundle.data(), static_cast<uint32_t>(bundle.size()));
  ASSERT_GT(cut.parts().size(), 1u);
  EXPECT_EQ(client.held.parts(), cut.parts().size() + 1);
  client.held.clear();
  EXPECT_TRUE(client.held.empty());
  EXPECT_EQ(client.arrive(smallAt(heldAt(21), 6)), A::Go);
}

// What is held belongs to the World it was sent to: once another bring-up
// has begun, none of it goes, even at its time, and the bring-up takes it
// out of the writer's hand with its client, in the order it came (not the
// order of its times). What was held for the new World stays, and so does a
// cut bundle whose parts are going (its first reached the old World's ring).
// (Held packets once outlived a cold switch and the new World performed
// them.)
TEST(HeldBundles, WhatIsHeldForAWorldGoneNeverGoesAndTheNextBringUpTakesIt) {
  Client client;
  EXPECT_EQ(client.arrive(cutAt(heldAt(8), 1)), A::Held);
  EXPECT_EQ(client.arrive(cutAt(heldAt(6), 2)), A::Held);
  // Nothing written between: the same place.
  --client.intake.nextPlace.sequence;
  EXPECT_EQ(client.arrive(cutAt(heldAt(5.5), 3)), A::Held);
  client.intake.nextPlace = InPlace{.bringUp = 2, .sequence = 1};
  client.intake.now = 8.5;
  EXPECT_TRUE(client.going().empty()) << "due, but for a World gone";
  EXPECT_EQ(client.arrive(smallAt(0, 5)), A::Wait) << "until the bring-up has taken it";
  client.intake.now = 0;
  EXPECT_EQ(client.arrive(cutAt(heldAt(20), 4)), A::Held) << "for the new World";

  std::vector<std::string> taken;
  const auto take = [&](uint32_t bringUp) {
    taken.clear();
    discard_held_bundles_before(bringUp, [&](const HeldPacket& p) {
      taken.push_back(std::to_string(p.sourceId) + " " + std::to_string(p.place.bringUp) + "." +
                      std::to_string(p.place.sequence) + " " +
                      std::to_string(syncIdOf(p.packet.data(), static_cast<uint32_t>(p.packet.size()))));
    });
    return taken;
  };
  EXPECT_EQ(take(2), (std::vector<std::string>{"7 1.1 1", "7 1.2 2", "7 1.2 3"}));
  EXPECT_EQ(client.held.packets(), 1u);
  EXPECT_TRUE(take(2).empty()) << "taken once";

  // The one for the new World goes at its time; given, but none of its
  // parts gone when a later bring-up comes, it is taken whole.
  client.intake.now = 19.6;
  HeldBundle* going = client.held.due(client.intake);
  ASSERT_NE(going, nullptr);
  client.intake.nextPlace = InPlace{.bringUp = 3, .sequence = 1};
  std::span<const uint8_t> part;
  EXPECT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Wait) << "until the bring-up takes it";
  EXPECT_EQ(take(3), (std::vector<std::string>{"7 2.2 4"}));
  EXPECT_EQ(client.held.due(client.intake), going);
  EXPECT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Taken);
  client.held.pop();
  EXPECT_TRUE(client.held.empty());
}

// The parts of a cut bundle are all for the World its first went to,
// whether it was held for its time or went at once: once another bring-up
// has begun, no part goes (one whose write the IN ring took counts as gone,
// though its writer has not said so yet), and the bring-up takes the rest,
// each part a packet of its own, standing after the parts that went and
// before what the client sent after the bundle.
// What the client sends next goes on. (The rest once reached the new World
// and was performed there.)
TEST(HeldBundles, TheRestOfACutBundleWhosePartsAreGoingIsTakenByTheNextBringUpInItsPlace) {
  for (const bool heldForItsTime : {true, false}) {
    SCOPED_TRACE(heldForItsTime ? "held for its time" : "going at once");
    Client client;
    const test::Bytes bundle = cutAt(heldForItsTime ? heldAt(8) : 0, 1);
    client.parts.cut(bundle.data(), static_cast<uint32_t>(bundle.size()));
    const size_t partCount = client.parts.parts().size();
    ASSERT_GE(partCount, 4u);
    if (heldForItsTime) {
      EXPECT_EQ(client.arrive(bundle), A::Held);
      EXPECT_EQ(client.arrive(smallAt(heldAt(30), 5)), A::Held) << "timed after it: behind it";
      client.intake.now = 7.6;
      ASSERT_NE(client.held.due(client.intake), nullptr);
    } else {
      ASSERT_TRUE(client.goesAtOnce(bundle));
    }
    // Two parts go, written as 40 and 41 (the second once there is room);
    // the IN ring takes a third as 42, and its writer has not said so yet.
    std::span<const uint8_t> part;
    ASSERT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Part);
    EXPECT_EQ(client.held.partClaim().bringUp, 1u) << "each part is for its bundle's World";
    client.held.partWent(40);
    ASSERT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Part);
    client.held.partWent(std::nullopt);  // no room yet: it goes again
    // What the client sends meanwhile waits until all of it has gone.
    client.intake.nextPlace.sequence = 42;
    EXPECT_EQ(client.arrive(smallAt(0, 6)), A::Wait);
    ASSERT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Part);
    client.held.partWent(41);
    ASSERT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Part);
    // As the IN ring notes it inside its write.
    client.held.partClaim().sequence.store(42);
    client.held.partClaim().written.store(true);

    client.intake.nextPlace = InPlace{.bringUp = 2, .sequence = 0};
    EXPECT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Wait) << "no part goes to the new World";
    std::vector<std::string> taken;
    discard_held_bundles_before(2, [&](const HeldPacket& p) {
      taken.push_back(std::to_string(p.sourceId) + " " + std::to_string(p.place.bringUp) + "." +
                      std::to_string(p.place.sequence) + " " + std::to_string(p.packet.size()));
    });
    std::vector<std::string> expected;
    for (size_t i = 3; i < partCount; ++i)
      expected.push_back("7 1.43 " + std::to_string(client.parts.parts()[i].size()));
    ASSERT_FALSE(expected.empty());
    // Sent after the bundle, held behind it: after its parts.
    if (heldForItsTime) expected.push_back("7 1.43 " + std::to_string(smallAt(heldAt(30), 5).size()));
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(client.held.nextPart(client.intake, &part), HeldBundles::Turn::Taken);
    client.held.pop();
    EXPECT_TRUE(client.held.empty());
    EXPECT_EQ(client.arrive(smallAt(0, 7)), A::Go) << "what the client sends next goes on";
  }
}

// The bound of one client is held at its exact edge: packets whose bytes
// sum to the bound are all held, a bound one byte less refuses the last.
TEST(HeldBundles, PacketsSummingToExactlyTheByteBoundAreHeldAndOneByteMoreIsRefused) {
  const std::vector<test::Bytes> packets{cutAt(heldAt(8), 1), smallAt(heldAt(9), 2), smallAt(heldAt(10), 3)};
  size_t sum = 0;
  for (const test::Bytes& p : packets) sum += p.size();
  struct Row {
    size_t bytes;
    A last;
  };
  for (const Row& row : {Row{sum, A::Held}, Row{sum - 1, A::Refused}}) {
    SCOPED_TRACE("a bound of " + std::to_string(row.bytes) + " bytes for " + std::to_string(sum));
    MovedIntake intake;
    HeldTotal total;
    HeldBundles held(kClient, HeldBundles::Bound{.packets = 100, .bytes = row.bytes}, total);
    AnswerParts parts;
    for (size_t i = 0; i < packets.size(); ++i) {
      parts.cut(packets[i].data(), static_cast<uint32_t>(packets[i].size()));
      EXPECT_EQ(
          held.arrive(parts, factsOf(packets[i]), packets[i].data(), static_cast<uint32_t>(packets[i].size()), intake),
          i + 1 < packets.size() ? A::Held : row.last);
    }
    EXPECT_EQ(held.packets(), row.last == A::Held ? 3u : 2u);
  }
}

// What all clients hold together is bounded, at what a held packet really
// costs (its copy and its parts, more than its bytes): a client within its
// own bound is refused once the others hold the total, answered as the
// scheduler answers a packet it has no room for, each message of it, with
// the bound it passed; what is dropped, flushed or goes gives its share
// back. (Each client's bound once held alone: 64 clients could hold 64
// times what the scheduler holds.)
TEST(HeldBundles, WhatAllClientsHoldTogetherIsBoundedAtWhatItReallyCosts) {
  withCommands();
  const test::Bytes cut = cutAt(heldAt(8), 1);
  HeldTotal total(HeldTotal::Bound{.packets = 3, .bytes = size_t{1} << 20});
  const HeldBundles::Bound own{.packets = 100, .bytes = 1 << 20};
  MovedIntake intake;
  HeldBundles first(kClient, own, total);
  HeldBundles second(kClient, own, total);
  AnswerParts parts;
  const auto arrive = [&](HeldBundles& held, const test::Bytes& packet) {
    parts.cut(packet.data(), static_cast<uint32_t>(packet.size()));
    return held.arrive(parts, factsOf(packet), packet.data(), static_cast<uint32_t>(packet.size()), intake);
  };
  EXPECT_EQ(arrive(first, cut), A::Held);
  EXPECT_EQ(arrive(first, smallAt(heldAt(9), 2)), A::Held);
  EXPECT_EQ(total.packets(), 2u);
  EXPECT_GT(total.bytes(), cut.size() + smallAt(heldAt(9), 2).size()) << "its parts count too";
  EXPECT_EQ(arrive(second, cut), A::Held);
  const test::Bytes refused = cutAt(heldAt(8), 4);
  EXPECT_EQ(arrive(second, refused), A::Refused) << "the third of three held by all";
  EXPECT_EQ(second.packets(), 1u);
  EXPECT_EQ(total.packets(), 3u);

  // Each message of the refused bundle is answered, its "/sync" among them.
  Answers answers;
  EXPECT_EQ(second.refuse(refused.data(), static_cast<uint32_t>(refused.size()), answers), 41u);
  ASSERT_EQ(answers.heard.size(), 41u);
  // Itself the cut bundle held for its time, not held behind one.
  EXPECT_EQ(answers.heard.front().rfind("/fail '/b_getn' 'Held as a cut bundle not yet due: past all clients' "
                                        "bound (3 packets, 1048576 bytes)' 0",
                                        0),
            0u)
      << answers.heard.front();
  EXPECT_EQ(answers.heard.back().rfind("/fail '/sync' ", 0), 0u) << answers.heard.back();
  EXPECT_EQ(answers.heard.back().substr(answers.heard.back().size() - 2), " 4") << answers.heard.back();

  // A flush of their tag (its answers given first), the packets going, a
  // client leaving: the total is given back.
  intake.flushedAfter = intake.nextPlace;
  EXPECT_EQ(arrive(first, smallAt(0, 5)), A::Wait);
  Answers flushed;
  EXPECT_TRUE(first.answerFlushed(flushed));
  EXPECT_EQ(flushed.heard.size(), 42u);
  EXPECT_EQ(arrive(first, smallAt(0, 5)), A::Go);
  EXPECT_EQ(first.packets(), 0u);
  EXPECT_EQ(total.packets(), 1u);
  intake.flushedAfter.reset();
  ++intake.nextPlace.sequence;
  EXPECT_EQ(arrive(first, cutAt(heldAt(8), 6)), A::Held);
  EXPECT_EQ(arrive(first, cutAt(heldAt(8), 7)), A::Held);
  EXPECT_EQ(arrive(second, cutAt(heldAt(8), 8)), A::Refused);
  intake.now = 7.6;
  ASSERT_NE(second.due(intake), nullptr);
  second.pop();
  EXPECT_EQ(total.packets(), 2u);
  const HeldBundles::Left left =
      first.leave(intake, [](std::span<const uint8_t>, PacketCame, InRingClaim&, uint32_t* sequence) {
        *sequence = 0;
        return true;
      });
  EXPECT_EQ(left.handedOn, 2u);
  EXPECT_EQ(total.packets(), 0u);
  EXPECT_EQ(total.bytes(), 0u);
}

// One client's large cut bundles, timed ahead, at the program's bounds: what
// a held one costs all clients counts its parts beside its copy, more than
// twice its bytes, so the bound of all clients refuses one with fewer than
// half as many held as the client's own bound of the same bytes takes, and
// the refusal names the bound of all clients.
TEST(HeldBundles, LargeCutBundlesOfOneClientMeetTheBoundOfAllClientsBeforeItsOwn) {
  withCommands();
  // 2,040 table reads and a "/sync": nearly 64 KiB.
  std::vector<test::Bytes> elements(
      2040, test::message("/b_getn", {test::OscArg::int32(0), test::OscArg::int32(0), test::OscArg::int32(1000)}));
  elements.push_back(test::message("/sync", {test::OscArg::int32(1)}));
  const test::Bytes large = test::bundle(heldAt(8), elements);
  ASSERT_GT(large.size(), 65000u);
  const size_t ownFits = kSchedulerArenaBytes / large.size();
  HeldTotal total;
  HeldBundles held(kClient, HeldBundles::Bound{}, total);
  MovedIntake intake;
  AnswerParts parts;
  parts.cut(large.data(), static_cast<uint32_t>(large.size()), factsOf(large));
  size_t heldCount = 0;
  A arrival = A::Held;
  while (heldCount <= ownFits) {
    arrival = held.arrive(parts, factsOf(large), large.data(), static_cast<uint32_t>(large.size()), intake);
    ++intake.nextPlace.sequence;
    if (arrival != A::Held) break;
    ++heldCount;
  }
  ASSERT_EQ(arrival, A::Refused);
  // Each held one counted at least twice its bytes (its copy, and its parts
  // that hold every element again): at most half as many fit.
  EXPECT_LE(heldCount * 2 * large.size(), kSchedulerArenaBytes) << heldCount << " held";
  Answers answers;
  (void)held.refuse(large.data(), static_cast<uint32_t>(large.size()), answers);
  ASSERT_FALSE(answers.heard.empty());
  EXPECT_NE(answers.heard.front().find("past all clients' bound"), std::string::npos) << answers.heard.front();
}

// A client refused once by the bound of all clients, then (the others' held
// packets handed on, the total free again) refused past its own bound: the
// second refusal names its own bound, not the one the first passed.
TEST(HeldBundles, ARefusalNamesTheBoundItPassedNotTheOneBefore) {
  withCommands();
  HeldTotal total(HeldTotal::Bound{.packets = 3, .bytes = size_t{1} << 20});
  const HeldBundles::Bound own{.packets = 2, .bytes = 1 << 20};
  MovedIntake intake;
  HeldBundles first(kClient, own, total);
  HeldBundles second(kClient, own, total);
  AnswerParts parts;
  const auto arrive = [&](HeldBundles& held, const test::Bytes& packet) {
    parts.cut(packet.data(), static_cast<uint32_t>(packet.size()));
    const A arrival = held.arrive(parts, factsOf(packet), packet.data(), static_cast<uint32_t>(packet.size()), intake);
    ++intake.nextPlace.sequence;
    return arrival;
  };
  const auto refusal = [&](HeldBundles& held, const test::Bytes& packet) {
    Answers answers;
    (void)held.refuse(packet.data(), static_cast<uint32_t>(packet.size()), answers);
    return answers.heard.empty() ? std::string() : answers.heard.front();
  };
  ASSERT_EQ(arrive(first, cutAt(heldAt(8), 1)), A::Held);
  ASSERT_EQ(arrive(first, smallAt(heldAt(9), 2)), A::Held);
  ASSERT_EQ(arrive(second, cutAt(heldAt(8), 3)), A::Held);
  const test::Bytes byAll = smallAt(heldAt(9), 4);
  ASSERT_EQ(arrive(second, byAll), A::Refused);
  EXPECT_NE(refusal(second, byAll).find("past all clients' bound (3 packets"), std::string::npos)
      << refusal(second, byAll);
  const HeldBundles::Left left =
      first.leave(intake, [](std::span<const uint8_t>, PacketCame, InRingClaim&, uint32_t* sequence) {
        *sequence = 0;
        return true;
      });
  ASSERT_EQ(left.handedOn, 2u);
  ASSERT_EQ(arrive(second, smallAt(heldAt(9), 5)), A::Held);
  const test::Bytes byOwn = smallAt(heldAt(10), 6);
  ASSERT_EQ(arrive(second, byOwn), A::Refused);
  EXPECT_NE(refusal(second, byOwn).find("past one client's bound (2 packets"), std::string::npos)
      << refusal(second, byOwn);
}

// A flush cancels a held packet by the packet's own tag, as the scheduler
// cancels it: a "/schedule" by "default" (a flush with no tag, or an empty
// one), a bundle by "synth"; and a client that leaves hands each on for its
// time, as the scheduler keeps what a client that left timed. (A held
// "/schedule" was once dropped by the bundles' flush and kept by its own,
// and dropped when its client left.)
TEST(HeldBundles, AFlushDropsAHeldPacketByItsOwnTagAndALeavingHandsItOn) {
  const auto scheduled = [](double at, int32_t id) {
    return test::message("/schedule", {test::OscArg::int64(static_cast<int64_t>(heldAt(at))),
                                       test::OscArg::blob(test::message("/sync", {test::OscArg::int32(id)}))});
  };
  struct Row {
    TimedKind flushed;
    std::vector<int32_t> left;  // the sync ids still held
  };
  for (const Row& row : {Row{TimedKind::Bundle, {3}}, Row{TimedKind::Scheduled, {1, 2}}}) {
    SCOPED_TRACE(row.flushed == TimedKind::Bundle ? "the bundles' flush" : "the schedules' flush");
    Client client;
    EXPECT_EQ(client.arrive(cutAt(heldAt(8), 1)), A::Held);
    EXPECT_EQ(client.arrive(smallAt(heldAt(9), 2)), A::Held);
    EXPECT_EQ(client.arrive(scheduled(9.5, 3)), A::Held);
    (row.flushed == TimedKind::Bundle ? client.intake.flushedAfter : client.intake.schedulesFlushedAfter) =
        client.intake.nextPlace;
    ++client.intake.nextPlace.sequence;
    (void)client.held.due(client.intake);  // drops what the flush cancelled
    EXPECT_EQ(client.held.packets(), row.left.size());
    std::vector<int32_t> handedOn;
    const HeldBundles::Left left = client.held.leave(
        client.intake, [&](std::span<const uint8_t> part, PacketCame, InRingClaim&, uint32_t* sequence) {
          *sequence = 0;
          const std::optional<TimedPacket> timed = timed_packet_of(part.data(), static_cast<uint32_t>(part.size()));
          const std::span<const uint8_t> message = timed ? timed->held : part;
          if (message.size() > 4 && syncIdOf(message.data(), static_cast<uint32_t>(message.size())) != 0)
            handedOn.push_back(syncIdOf(message.data(), static_cast<uint32_t>(message.size())));
          return true;
        });
    EXPECT_EQ(left.handedOn, row.left.size());
    EXPECT_EQ(left.dropped, 0u);
    // A cut bundle's parts end in a read but its last, which ends in its
    // "/sync".
    EXPECT_EQ(std::vector<int32_t>(handedOn.end() - static_cast<ptrdiff_t>(row.left.size()), handedOn.end()), row.left);
    EXPECT_TRUE(client.held.empty());
  }
}

// What a writer held goes into the IN ring with the time its packet came,
// not the time it is written: the engine orders each record by that against
// what fell due while it was held (a pause of the device, the wait behind a
// cut bundle's parts). So do the parts of a cut bundle held for its time,
// what waited behind it, and what a client that leaves hands on. (Each was
// once noted as coming when it was written.)
class HeldBundlesOnTheRing : public test::EngineAreaTest {};

TEST_F(HeldBundlesOnTheRing, EachRecordOfAHeldPacketCarriesTheTimeItsPacketCame) {
  // Writes each part into the IN ring as the transports do, with the time
  // its facts carry.
  struct RingWriter final : PartWriter {
    std::vector<uint32_t> written;
    Result admit(std::span<const uint8_t>, uint64_t) override { return Result::Done; }
    Result write(std::span<const uint8_t> part, const PacketFacts& facts, uint64_t, InRingClaim& claim,
                 uint32_t* sequence) override {
      if (!write_in_ring(part.data(), static_cast<uint32_t>(part.size()), kClient, sequence, nullptr, facts.came,
                         &claim))
        return Result::Stopped;
      written.push_back(*sequence);
      return Result::Done;
    }
    Result pause() override { return Result::Stopped; }
  };
  // Long before any clock reads now, a tenth of a second apart.
  const PacketCame bundleCame{15'000'000'000'000'000};
  const PacketCame behindCame{bundleCame.systemTime100ns + 1'000'000};
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "handed on as its client leaves" : "gone once due");
    Client client;
    const test::Bytes bundle = cutAt(heldAt(8), 1);
    EXPECT_EQ(client.arrive(bundle, bundleCame), A::Held);
    const size_t partCount = client.parts.parts().size();
    ASSERT_GT(partCount, 1u);
    EXPECT_EQ(client.arrive(smallAt(heldAt(9), 2), behindCame), A::Held);
    std::vector<uint32_t> written;
    if (leaves) {
      (void)client.held.leave(client.intake, [&](std::span<const uint8_t> part, PacketCame came, InRingClaim& claim,
                                                 uint32_t* sequence) {
        if (!write_in_ring(part.data(), static_cast<uint32_t>(part.size()), kClient, sequence, nullptr, came, &claim))
          return false;
        written.push_back(*sequence);
        return true;
      });
    } else {
      client.intake.now = 9;
      RingWriter writer;
      for (int turn = 0; client.held.due(client.intake) != nullptr; ++turn) {
        ASSERT_LT(turn, 2);
        ASSERT_EQ(GoingParts::move(client.held, client.intake, writer, false), GoingParts::Moved::AllGone);
        client.held.pop();
      }
      written = writer.written;
    }
    ASSERT_EQ(written.size(), partCount + 1);
    for (size_t i = 0; i < written.size(); ++i)
      EXPECT_EQ(in_record_came(written[i]).systemTime100ns, (i < partCount ? bundleCame : behindCame).systemTime100ns)
          << "record " << i;
    EXPECT_TRUE(client.held.empty());
  }
}

// A bring-up that meets a part of a cut bundle being written waits for no
// writer: the IN ring's reset refuses the part from then on, under the
// writer lock the write takes, so the part is either in the old World's
// ring (and what the reset hands over) or taken with the rest of its
// bundle, once. Meanwhile another client connects, or one leaves, while
// holding a lock the writer takes too (a stream pacer's map of clients):
// each completes, and so does the bring-up, while the writer is still held.
// (The bring-up once waited up to 2 s for the writer under the lock a
// client that connects or leaves takes, and then took the part for written
// though it was not: it reached the new World.)
TEST_F(HeldBundlesOnTheRing, ABringUpThatMeetsAPartBeingWrittenWaitsForNoWriterAsAClientConnectsOrLeaves) {
  enum class Other { Connects, Leaves };
  for (const Other other : {Other::Connects, Other::Leaves}) {
    SCOPED_TRACE(other == Other::Connects ? "a client connects" : "a client leaves");
    reset_ring_cursors({}, 1);
    // The intake as the writer sees it: the World the test has brought up.
    struct WorldIntake final : IntakeView {
      std::atomic<uint32_t> bringUp{1};
      bool taken(uint32_t) override { return true; }
      bool performed(InRecordWatch&) override { return true; }
      bool dueWithin(NtpTime, int64_t) override { return true; }
      InPlace place() override { return InPlace{.bringUp = bringUp.load(), .sequence = 0}; }
      bool flushedSince(InPlace, TimedKind) override { return false; }
    } intake;
    HeldBundles held(kClient);
    AnswerParts parts;
    const test::Bytes bundle = cutAt(0, 1);
    const auto length = static_cast<uint32_t>(bundle.size());
    const PacketFacts facts = factsOf(bundle);
    parts.cut(bundle.data(), length, facts);
    const size_t partCount = parts.parts().size();
    ASSERT_GE(partCount, 4u);
    ASSERT_EQ(held.arrive(parts, facts, bundle.data(), length, intake), A::Go);
    ASSERT_NE(held.goes(facts, bundle.data(), length, intake), nullptr);

    // What the other client's reader and this writer both take.
    std::mutex pacerLock;
    std::promise<void> writing;
    // Writes the parts into the IN ring; the third only once it has the
    // pacer's lock, which the other client holds.
    struct HeldWriter final : PartWriter {
      std::mutex& pacerLock;
      std::promise<void>& writing;
      size_t written = 0;
      bool heldOnce = false;
      HeldWriter(std::mutex& l, std::promise<void>& w) : pacerLock(l), writing(w) {}
      Result admit(std::span<const uint8_t>, uint64_t) override { return Result::Done; }
      Result write(std::span<const uint8_t> part, const PacketFacts& facts, uint64_t, InRingClaim& claim,
                   uint32_t* sequence) override {
        if (written == 2 && !heldOnce) {
          heldOnce = true;
          writing.set_value();
          const std::lock_guard lock(pacerLock);
        }
        if (!write_in_ring(part.data(), static_cast<uint32_t>(part.size()), kClient, sequence, nullptr, facts.came,
                           &claim))
          return Result::Stopped;
        ++written;
        return Result::Done;
      }
      Result pause() override {
        std::this_thread::sleep_for(1ms);
        return Result::Done;
      }
    } writer(pacerLock, writing);

    auto leaving = other == Other::Leaves ? std::make_unique<HeldBundles>(kClient + 1) : nullptr;
    std::promise<void> bringUpDone;
    std::unique_lock otherHolds(pacerLock);
    auto moved = std::async(std::launch::async, [&] { return GoingParts::move(held, intake, writer, false); });
    ASSERT_EQ(writing.get_future().wait_for(20s), std::future_status::ready);

    // The bring-up, as it runs: the ring reset for the new World (what the
    // old one did not take handed over), then what writers hold.
    std::vector<size_t> handedOver;
    std::vector<size_t> taken;
    auto bringUp = std::async(std::launch::async, [&] {
      reset_ring_cursors([&](uint32_t, const uint8_t*, uint32_t bytes, uint32_t) { handedOver.push_back(bytes); }, 2);
      intake.bringUp = 2;
      discard_held_bundles_before(2, [&](const HeldPacket& p) {
        if (p.sourceId == kClient) taken.push_back(p.packet.size());
      });
    });
    // The other client, while it holds the writer's lock.
    auto connectsOrLeaves = std::async(std::launch::async, [&] {
      if (other == Other::Connects) {
        const HeldBundles connected(kClient + 1);
      } else {
        leaving.reset();
      }
    });
    EXPECT_EQ(connectsOrLeaves.wait_for(20s), std::future_status::ready) << "the other client waits for no writer";
    EXPECT_EQ(bringUp.wait_for(20s), std::future_status::ready) << "the bring-up waits for no writer";
    otherHolds.unlock();
    ASSERT_EQ(moved.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(moved.get(), GoingParts::Moved::AllGone);
    bringUp.get();
    connectsOrLeaves.get();

    EXPECT_EQ(handedOver, (std::vector<size_t>{parts.parts()[0].size(), parts.parts()[1].size()}))
        << "the parts written for the old World are in what its ring hands over";
    std::vector<size_t> rest;
    for (size_t i = 2; i < partCount; ++i) rest.push_back(parts.parts()[i].size());
    EXPECT_EQ(taken, rest) << "the part being written is taken with the rest, once";
    EXPECT_EQ(control->inWrite.load(), 0u) << "nothing reached the new World's ring";
    held.pop();
  }
}

// A bring-up empties the IN ring and numbers its records afresh before it
// counts itself. A cut bundle a writer takes meanwhile, after one whose
// parts it wrote for the old World, stands after those parts: for the new
// World, its parts reach the new ring, and whatever a cold switch takes
// for the old World is answered in the order its client sent it. (It once
// took the first place of the new numbering within the old World, before
// the parts, and the switch answered it whole before the last of them.)
TEST_F(HeldBundlesOnTheRing, ACutBundleTakenWhileABringUpNumbersTheRingAfreshStandsAfterWhatWentBefore) {
  CommandIntake intake;
  reset_ring_cursors({}, 1);
  intake.reset();
  HeldBundles held(kClient);
  AnswerParts parts;
  // The first bundle's parts, written for the World up.
  const test::Bytes first = cutAt(0, 1);
  parts.cut(first.data(), static_cast<uint32_t>(first.size()));
  const size_t firstParts = parts.parts().size();
  ASSERT_GE(firstParts, 2u);
  for (const auto part : parts.parts())
    ASSERT_TRUE(write_in_ring(part.data(), static_cast<uint32_t>(part.size()), kClient));

  // Places of what the old World hands over: what waited in its ring, then
  // what writers held; the switch answers the held among the ring's by
  // place.
  std::vector<InPlace> ring;
  std::vector<InPlace> heldPlaces;
  reset_ring_cursors([&](uint32_t, const uint8_t*, uint32_t, uint32_t seq) { ring.push_back(intake.placeOf(seq)); }, 2);
  // Before the bring-up counts itself, the next bundle comes and goes.
  const test::Bytes second = cutAt(0, 2);
  const auto length = static_cast<uint32_t>(second.size());
  const PacketFacts facts = factsOf(second);
  parts.cut(second.data(), length, facts);
  ASSERT_EQ(held.arrive(parts, facts, second.data(), length, intake), A::Go);
  ASSERT_NE(held.goes(facts, second.data(), length, intake), nullptr);
  intake.reset();
  discard_held_bundles_before(2, [&](const HeldPacket& p) {
    if (p.sourceId == kClient) heldPlaces.push_back(p.place);
  });

  ASSERT_EQ(ring.size(), firstParts);
  for (const InPlace place : heldPlaces)
    EXPECT_GT(place, ring.back()) << "taken at " << place.bringUp << "." << place.sequence
                                  << ", before the last part sent ahead of it, at " << ring.back().bringUp << "."
                                  << ring.back().sequence;
  std::span<const uint8_t> part;
  EXPECT_EQ(held.nextPart(intake, &part), HeldBundles::Turn::Part) << "its first part goes on";
  EXPECT_EQ(held.partClaim().bringUp, 2u) << "for the new World";
  held.pop();
}

}  // namespace
}  // namespace orvane
