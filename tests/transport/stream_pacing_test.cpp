// StreamPacing against probes the test moves: a client's packet waits while
// its replies wait unsent at the mark or its packets not yet taken may answer
// past the budget, goes as soon as either clears, and a wait ends when the
// program stops taking packets. Clients are paced apart.
#include "transport/stream_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/runtime/answer_parts.h"
#include "engine/runtime/scheduler.h"
#include "osc/src/osc/wire_format.h"
#include "test-tools/osc_client.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Long enough for a waiting admit to have looked many times.
constexpr auto kStillWaiting = 50ms;
// A released admit returns within this on any machine.
constexpr auto kReleased = 10s;

// What the probes and the intake answer, changed by the test while an admit
// waits. Every packet is performed once taken, a timed one while its time
// is within what the test says the engine has performed.
struct Probe final : IntakeView {
  // The one place every packet takes.
  static constexpr InPlace kPlace{.bringUp = 1, .sequence = 7};

  std::mutex mutex;
  std::map<uint32_t, size_t> unsent;   // per client
  std::atomic<int64_t> takenUpTo{-1};  // sequences up to this are taken
  std::atomic<bool> taking{true};
  // Whether the engine has come within the lead of every time (nothing is
  // held for its time while it has), and whether a flush was performed
  // since kPlace.
  std::atomic<bool> due{true};
  std::atomic<bool> flushed{false};
  // Whether what a client timed lies near enough for the end of its stream
  // to wait for it; the latest time the scheduler has performed, and the
  // bring-ups so far.
  std::atomic<bool> withinEndWait{true};
  std::atomic<uint64_t> performedUpTo{~uint64_t{0}};
  std::atomic<uint32_t> bringUps{kPlace.bringUp};

  bool taken(uint32_t sequence) override { return int64_t{sequence} <= takenUpTo.load(); }
  bool performed(InRecordWatch& watch) override {
    return watch.due.immediate() || (taken(watch.sequence) && watch.due.bits <= performedUpTo.load());
  }
  bool dueWithin(NtpTime, int64_t lead) override {
    return lead == kEndAwaitsTimedWithin ? withinEndWait.load() : due.load();
  }
  InPlace place() override { return InPlace{.bringUp = bringUps.load(), .sequence = kPlace.sequence}; }
  bool flushedSince(InPlace place, TimedKind) override { return place == kPlace && flushed.load(); }

  void setUnsent(uint32_t client, size_t bytes) {
    const std::lock_guard lock(mutex);
    unsent[client] = bytes;
  }
  StreamPacingProbes probes() {
    return {.unsentReplyBytes =
                [this](uint32_t client) {
                  const std::lock_guard lock(mutex);
                  return unsent[client];
                },
            .taking = [this] { return taking.load(); }};
  }
};

constexpr StreamPacingLimits kLimits{.unsentMark = 100, .answerBudget = 1000, .poll = 100us};

// An admit on a thread of its own, as a connection's reader calls it.
std::future<bool> admitAsync(StreamPacing& pacing, uint32_t client, uint64_t answer) {
  return std::async(std::launch::async, [&pacing, client, answer] { return pacing.admit(client, answer); });
}

// An admit of client's that must still wait after `meanwhile` (which must
// not wait) and, once `release` has run, returns `admitted`.
void ExpectHeldUntil(StreamPacing& pacing, uint32_t client, uint64_t answer, const std::function<void()>& meanwhile,
                     const std::function<void()>& release, bool admitted = true) {
  auto next = admitAsync(pacing, client, answer);
  meanwhile();
  EXPECT_EQ(next.wait_for(kStillWaiting), std::future_status::timeout) << "went at once";
  release();
  ASSERT_EQ(next.wait_for(kReleased), std::future_status::ready) << "still held";
  EXPECT_EQ(next.get(), admitted);
}

TEST(StreamPacing, APacketWaitsWhileWhatItsClientsEarlierPacketsMayAnswerIsPastTheBudget) {
  Probe probe;
  StreamPacing pacing(probe, probe.probes(), kLimits);
  // A packet larger than the whole budget goes when nothing is outstanding,
  // and holds the next until it is taken.
  ASSERT_TRUE(pacing.admit(1, 5000));
  pacing.offered(1, 0, 5000);
  ExpectHeldUntil(
      pacing, 1, 10, [] {}, [&] { probe.takenUpTo = 0; });

  // Within the budget packets go at once; the one that would pass it waits
  // until enough of the oldest are taken, in order, while another client is
  // not held by them.
  for (uint32_t sequence = 1; sequence <= 4; ++sequence) {
    ASSERT_TRUE(pacing.admit(1, 250)) << sequence;
    pacing.offered(1, sequence, 250);
  }
  ExpectHeldUntil(
      pacing, 1, 250, [&] { EXPECT_TRUE(pacing.admit(2, 250)); }, [&] { probe.takenUpTo = 1; });
}

TEST(StreamPacing, APacketWaitsWhileItsClientsRepliesWaitUnsentAtTheMark) {
  Probe probe;
  StreamPacing pacing(probe, probe.probes(), kLimits);
  probe.setUnsent(1, 100);
  ExpectHeldUntil(
      pacing, 1, 10, [&] { EXPECT_TRUE(pacing.admit(2, 10)) << "held by another client's replies"; },
      [&] { probe.setUnsent(1, 99); });
}

TEST(StreamPacing, AWaitEndsUnadmittedWhenTheProgramStopsTakingPackets) {
  Probe probe;
  StreamPacing pacing(probe, probe.probes(), kLimits);
  probe.setUnsent(1, 1000);
  ExpectHeldUntil(
      pacing, 1, 10, [] {}, [&] { probe.taking = false; }, false);
}

TEST(StreamPacing, AClientForgottenStartsAfreshUnderItsId) {
  Probe probe;
  StreamPacing pacing(probe, probe.probes(), kLimits);
  ASSERT_TRUE(pacing.admit(7, 1000));
  pacing.offered(7, 0, 1000);
  pacing.forget(7);
  // Nothing it handed over before counts against a new connection that
  // comes to have the same id.
  auto next = admitAsync(pacing, 7, 1000);
  ASSERT_EQ(next.wait_for(kReleased), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

// A client whose cut bundles are held, with the intake the test moves (not
// yet within the lead of their times), what it offered, in order (each
// packet's first address), and what it was answered.
struct HoldingClient {
  Probe probe;
  std::mutex mutex;
  std::vector<std::string> offered;
  // When each packet offered came, as offered with it.
  std::vector<PacketCame> cames;
  // Clients that left with packets held: client, packets handed on,
  // packets dropped.
  std::vector<std::tuple<uint32_t, size_t, size_t>> left;
  std::vector<std::string> answered;
  std::atomic<uint32_t> sequence{0};
  // Whether the engine takes what is offered at once; the answers handed
  // on so far, and how many had been when each answer was sent.
  std::atomic<bool> takesAtOnce{true};
  size_t handOns = 0;
  std::vector<size_t> handOnsAtAnswer;
  StreamPacing pacing{probe, probes(), kLimits};

  HoldingClient() { probe.due = false; }

  StreamPacingProbes probes() {
    StreamPacingProbes p = probe.probes();
    p.left = [this](uint32_t client, const HeldBundles::Left& l) {
      const std::lock_guard lock(mutex);
      left.emplace_back(client, l.handedOn, l.dropped);
    };
    p.answer = [this](uint32_t, const uint8_t* reply, uint32_t length) {
      const auto decoded = osc_codec::osc_decode_message(std::vector<uint8_t>(reply, reply + length));
      const std::lock_guard lock(mutex);
      answered.push_back(decoded ? decoded->address + test::argsText(decoded->args) : "undecodable");
      handOnsAtAnswer.push_back(handOns);
      return true;
    };
    // Stands among what was offered, so that a test sees what came first.
    p.handOn = [this] {
      const std::lock_guard lock(mutex);
      offered.emplace_back("(answers handed on)");
      ++handOns;
      return true;
    };
    return p;
  }
  StreamPacing::Offer offer() {
    return [this](const uint8_t* part, uint32_t length, PacketCame came, uint32_t* seq, InRingClaim* claim) {
      // As the IN ring refuses a part for a World it no longer serves.
      if (claim && claim->bringUp != probe.bringUps.load()) {
        claim->refused.store(true);
        return false;
      }
      // A bundle's first element's address, after its header and size.
      const bool isBundle = length > 20 && part[0] == '#';
      const char* text = reinterpret_cast<const char*>(part + (isBundle ? 20 : 0));
      const std::lock_guard lock(mutex);
      offered.emplace_back(std::string(isBundle ? "bundle " : "") + text);
      cames.push_back(came);
      *seq = sequence++;
      if (takesAtOnce) probe.takenUpTo = *seq;
      return true;
    };
  }
  // Delivers the packet; it must not wait for anything held.
  bool deliver(const test::Bytes& packet) {
    auto delivered = std::async(std::launch::async, [&] {
      return pacing.deliver(1, packet.data(), static_cast<uint32_t>(packet.size()), offer());
    });
    if (delivered.wait_for(kReleased) != std::future_status::ready) {
      ADD_FAILURE() << "the reader waited";
      probe.taking = false;  // ends the wait
    }
    return delivered.get();
  }
  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex);
    std::vector<std::string> all;
    all.swap(offered);
    return all;
  }
};

// Forty table reads of a thousand values and a "/sync": their answers may
// pass the OUT ring, so the bundle is cut.
test::Bytes cutBundle(uint64_t timeTag) {
  std::vector<test::Bytes> elements(
      40, test::message("/b_getn", {test::OscArg::int32(0), test::OscArg::int32(0), test::OscArg::int32(1000)}));
  elements.push_back(test::message("/sync", {test::OscArg::int32(77)}));
  return test::bundle(timeTag, elements);
}

// What the cut bundle is offered as: its parts, each starting with a read.
std::vector<std::string> offeredParts(const test::Bytes& bundle) {
  AnswerParts parts;
  parts.cut(bundle.data(), static_cast<uint32_t>(bundle.size()));
  EXPECT_GT(parts.parts().size(), 1u);
  return std::vector<std::string>(parts.parts().size(), "bundle /b_getn");
}

test::Bytes syncAt(uint64_t timeTag, int32_t id) {
  return test::bundle(timeTag, {test::message("/sync", {test::OscArg::int32(id)})});
}

TEST(StreamPacing, CutBundlesNotYetDueAreHeldWhileWhatWouldComeFirstGoesOnAndGoWholeInOrderOnceDue) {
  HoldingClient client;
  const uint64_t at = test::ntpIn(std::chrono::seconds(60));
  const test::Bytes first = cutBundle(at);
  const test::Bytes second = cutBundle(at + 1);
  ASSERT_TRUE(client.deliver(first));
  // What runs at once, or is timed earlier, goes ahead of it.
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(5)})));
  ASSERT_TRUE(client.deliver(syncAt(at - 1, 6)));
  // Timed at its time or after, another cut bundle too: held behind it,
  // while the reader goes on.
  ASSERT_TRUE(client.deliver(second));
  ASSERT_TRUE(client.deliver(syncAt(at, 9)));
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(10)})));
  ASSERT_TRUE(client.pacing.idle(1, client.offer()));
  EXPECT_EQ(client.taken(), (std::vector<std::string>{"/sync", "bundle /sync", "/sync"}));
  // Once due: each whole, in the order of their times.
  client.probe.due = true;
  ASSERT_TRUE(client.pacing.idle(1, client.offer()));
  std::vector<std::string> expected = offeredParts(first);
  expected.push_back("bundle /sync");
  for (const std::string& part : offeredParts(second)) expected.push_back(part);
  EXPECT_EQ(client.taken(), expected);
  client.pacing.forget(1);
  EXPECT_TRUE(client.left.empty());
}

// A flush of their tag drops what is held; a client that leaves instead
// hands it on, whole and at once, for the scheduler to perform at its time,
// as the scheduler keeps what a client that left timed; without a way in
// (the program stopping) it is dropped. Each leaving is counted.
TEST(StreamPacing, AFlushDropsWhatIsHeldAndItsClientLeavingHandsItOnForItsTime) {
  for (const size_t held : {1u, 2u}) {
    for (const bool leaves : {false, true}) {
      SCOPED_TRACE(std::to_string(held) + (leaves ? " held, leaves" : " held, flushed"));
      HoldingClient client;
      const uint64_t at = test::ntpIn(std::chrono::seconds(60));
      for (size_t i = 0; i < held; ++i) ASSERT_TRUE(client.deliver(cutBundle(at + i)));
      ASSERT_TRUE(client.deliver(test::message("/sched/flush", {test::OscArg::string("default")})));
      if (leaves) {
        client.pacing.forget(1, client.offer());
        EXPECT_EQ(client.left, (std::vector<std::tuple<uint32_t, size_t, size_t>>{{1u, held, 0u}}));
      } else {
        ASSERT_TRUE(client.deliver(test::message("/sched/flush", {test::OscArg::string("synth")})));
        client.probe.flushed = true;
        ASSERT_TRUE(client.pacing.idle(1, client.offer()));
        // What was timed after them no longer waits for them, and none of
        // them goes once their time has come.
        client.probe.due = true;
        ASSERT_TRUE(client.deliver(syncAt(at + held, 9)));
        ASSERT_TRUE(client.pacing.idle(1, client.offer()));
        client.pacing.forget(1);
        EXPECT_TRUE(client.left.empty());
      }
      std::vector<std::string> expected{"/sched/flush"};
      if (leaves) {
        for (size_t i = 0; i < held; ++i)
          for (const std::string& part : offeredParts(cutBundle(at + i))) expected.push_back(part);
      } else {
        // The cancelled ones are answered once the answers of what went
        // before them were handed on: another client's flush may be seen
        // here before the gateway's pass that hands on the last answers of
        // a cut bundle that went in ahead of them.
        expected.insert(expected.end(), {"/sched/flush", "(answers handed on)", "bundle /sync"});
      }
      EXPECT_EQ(client.taken(), expected);
    }
  }
  HoldingClient stopping;
  ASSERT_TRUE(stopping.deliver(cutBundle(test::ntpIn(std::chrono::seconds(60)))));
  stopping.pacing.forget(1);
  EXPECT_EQ(stopping.left, (std::vector<std::tuple<uint32_t, size_t, size_t>>{{1u, 0u, 1u}}));
}

// What is held goes to the engine with the time it came, not the time it
// goes: the engine orders it by that against what fell due meanwhile (a
// pause of the device, or the wait behind a cut bundle's parts). So do the
// parts of a cut bundle held for its time, what waited behind it, and what
// a client that leaves hands on. (Each once went as though it came when it
// was written.)
TEST(StreamPacing, WhatIsHeldGoesWithTheTimeItCameHoweverLateItGoes) {
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "handed on as its client leaves" : "gone once due");
    HoldingClient client;
    const uint64_t at = test::ntpIn(std::chrono::seconds(60));
    const test::Bytes bundle = cutBundle(at);
    const PacketCame before = PacketCame::now();
    ASSERT_TRUE(client.deliver(bundle));
    ASSERT_TRUE(client.deliver(syncAt(at + 1, 9)));
    const PacketCame after = PacketCame::now();
    ASSERT_TRUE(client.pacing.idle(1, client.offer()));
    EXPECT_TRUE(client.taken().empty()) << "held";
    // Held past the time it came, however quick the machine.
    for (int look = 0; PacketCame::now() <= after; ++look) {
      ASSERT_LT(look, 10'000) << "the clock stands";
      std::this_thread::sleep_for(1ms);
    }
    if (leaves) {
      client.pacing.forget(1, client.offer());
    } else {
      client.probe.due = true;
      ASSERT_TRUE(client.pacing.idle(1, client.offer()));
    }
    std::vector<std::string> expected = offeredParts(bundle);
    expected.push_back("bundle /sync");
    EXPECT_EQ(client.taken(), expected);
    ASSERT_EQ(client.cames.size(), expected.size());
    for (size_t i = 0; i < client.cames.size(); ++i) {
      EXPECT_TRUE(client.cames[i].known()) << i;
      EXPECT_LE(before, client.cames[i]) << i;
      EXPECT_LE(client.cames[i], after) << i;
    }
  }
}

// A client that leaves hands on what it held to the World it was sent to
// only: a bring-up that begins once a packet left its hand, before it is
// written, has the IN ring refuse it, and it is dropped rather than
// performed in the new World, as is what was held after it. (Its packets
// were once written with no claim of their World.)
TEST(StreamPacing, WhatALeavingClientHandsOnReachesNoWorldButItsOwn) {
  HoldingClient client;
  const uint64_t at = test::ntpIn(std::chrono::seconds(60));
  ASSERT_TRUE(client.deliver(cutBundle(at)));
  ASSERT_TRUE(client.deliver(cutBundle(at + 1)));
  EXPECT_TRUE(client.taken().empty()) << "held";
  const StreamPacing::Offer offer = client.offer();
  bool begun = false;
  client.pacing.forget(1,
                       [&](const uint8_t* part, uint32_t length, PacketCame came, uint32_t* seq, InRingClaim* claim) {
                         // The bring-up begins as the first part is about to be written.
                         if (!begun) client.probe.bringUps = client.probe.bringUps.load() + 1;
                         begun = true;
                         return offer(part, length, came, seq, claim);
                       });
  EXPECT_TRUE(begun);
  EXPECT_TRUE(client.taken().empty()) << "written into the new World";
  EXPECT_EQ(client.left, (std::vector<std::tuple<uint32_t, size_t, size_t>>{{1u, 0u, 2u}}));
}

// What a client timed stays pending (the end of its stream waits for it)
// while it is held for its time, or until the engine has performed the
// latest time handed on and taken every timed packet up to the last; a cold
// switch, which discards and answers what the World it went to had not
// performed, ends it too; and none of it is pending once the latest time
// the client sent lies further ahead than the end waits.
TEST(StreamPacing, WhatAClientTimedIsPendingUntilTheEngineHasPerformedItOrItsWorldIsGone) {
  HoldingClient client;
  client.probe.performedUpTo = 0;
  EXPECT_FALSE(client.pacing.timedPending(1)) << "nothing sent";
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(1)})));
  EXPECT_FALSE(client.pacing.timedPending(1)) << "nothing timed";

  const uint64_t at = test::ntpIn(std::chrono::seconds(60));
  ASSERT_TRUE(client.deliver(syncAt(at, 2)));
  const int64_t latestTimed = client.probe.takenUpTo.load();
  ASSERT_TRUE(client.deliver(syncAt(at - 10, 3)));
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(4)})));
  EXPECT_TRUE(client.pacing.timedPending(1));
  client.probe.performedUpTo = at - 10;
  EXPECT_TRUE(client.pacing.timedPending(1)) << "the latest time is not performed yet";
  client.probe.performedUpTo = at;
  client.probe.takenUpTo = latestTimed;
  EXPECT_TRUE(client.pacing.timedPending(1)) << "the earlier one handed on last is not taken yet";
  client.probe.takenUpTo = client.sequence.load() - 1;
  EXPECT_FALSE(client.pacing.timedPending(1));

  // Held in hand: pending whatever the engine has performed, until it went.
  client.probe.performedUpTo = ~uint64_t{0};
  ASSERT_TRUE(client.deliver(cutBundle(at + 5)));
  EXPECT_TRUE(client.pacing.timedPending(1)) << "held for its time";
  client.probe.due = true;
  ASSERT_TRUE(client.pacing.idle(1, client.offer()));
  EXPECT_FALSE(client.pacing.timedPending(1));

  client.probe.performedUpTo = 0;
  ASSERT_TRUE(client.deliver(syncAt(at + 9, 5)));
  EXPECT_TRUE(client.pacing.timedPending(1));
  client.probe.bringUps = client.probe.bringUps.load() + 1;
  EXPECT_FALSE(client.pacing.timedPending(1)) << "a cold switch answered it";

  // Timed further ahead than the end waits for, held or handed on: the end
  // waits for none of it.
  client.probe.due = false;
  ASSERT_TRUE(client.deliver(syncAt(at + 20, 6)));
  ASSERT_TRUE(client.deliver(cutBundle(at + 30)));
  EXPECT_TRUE(client.pacing.timedPending(1));
  client.probe.withinEndWait = false;
  EXPECT_FALSE(client.pacing.timedPending(1));
  client.pacing.forget(1);
  EXPECT_EQ(client.left, (std::vector<std::tuple<uint32_t, size_t, size_t>>{{1u, 0u, 1u}}));
}

// A cut bundle paced part by part belongs to the World its first part went
// to: once another bring-up has begun, no part goes, even when its client
// makes room, the bring-up takes the rest (with its client, to answer), and
// what the client sends next goes on. (The rest once reached the new World.)
TEST(StreamPacing, TheRestOfACutBundleBeingPacedGoesToNoOtherWorldAndTheBringUpTakesIt) {
  HoldingClient client;
  const test::Bytes bundle = cutBundle(1);  // runs at once: paced, not held
  const size_t parts = offeredParts(bundle).size();
  StreamPacing::Offer offer = client.offer();
  // After the first part, the client's replies wait unsent past the mark.
  const StreamPacing::Offer filling = [&](const uint8_t* part, uint32_t length, PacketCame came, uint32_t* seq,
                                          InRingClaim* claim) {
    if (!offer(part, length, came, seq, claim)) return false;
    client.probe.setUnsent(1, 1000);
    return true;
  };
  auto delivered = std::async(std::launch::async, [&] {
    return client.pacing.deliver(1, bundle.data(), static_cast<uint32_t>(bundle.size()), filling);
  });
  for (const auto giveUp = std::chrono::steady_clock::now() + kReleased;
       client.probe.takenUpTo.load() < 0 && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(delivered.wait_for(kStillWaiting), std::future_status::timeout) << "the second part waits for room";

  client.probe.bringUps = 2;
  std::vector<std::pair<uint32_t, size_t>> taken;  // client, bytes
  discard_held_bundles_before(2, [&](const HeldPacket& p) { taken.emplace_back(p.sourceId, p.packet.size()); });
  client.probe.setUnsent(1, 0);
  ASSERT_EQ(delivered.wait_for(kReleased), std::future_status::ready);
  EXPECT_TRUE(delivered.get());
  EXPECT_EQ(client.taken(), (std::vector<std::string>{"bundle /b_getn"})) << "one part went";
  EXPECT_EQ(taken.size(), parts - 1);
  for (const auto& [source, bytes] : taken) EXPECT_EQ(source, 1u);
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(5)})));
  EXPECT_EQ(client.taken(), (std::vector<std::string>{"/sync"}));
  client.pacing.forget(1);
  EXPECT_TRUE(client.left.empty());
}

// A cold switch settles the bundles it discards, but keeps a "/schedule"
// (of the engine's own commands) in the scheduler for its time: what the
// client timed stays pending until the new World's blocks have performed
// the latest "/schedule"d time, not the bundles' later one; so across a
// second switch. (The end of the stream once closed at the switch, before
// the kept query was answered.)
TEST(StreamPacing, AScheduleAColdSwitchMayKeepStaysPendingUntilTheNewWorldHasPerformedIt) {
  HoldingClient client;
  client.probe.performedUpTo = 0;
  const uint64_t at = test::ntpIn(std::chrono::seconds(20));
  const auto scheduleAt = [](uint64_t when) {
    return test::message("/schedule",
                         {test::OscArg::int64(static_cast<int64_t>(when)),
                          test::OscArg::blob(test::message("/clock/tempo/get", {test::OscArg::int32(7)}))});
  };
  ASSERT_TRUE(client.deliver(scheduleAt(at)));
  ASSERT_TRUE(client.deliver(scheduleAt(at - 5)));
  ASSERT_TRUE(client.deliver(syncAt(at + 5, 1)));
  EXPECT_TRUE(client.pacing.timedPending(1));
  for (int switches = 1; switches <= 2; ++switches) {
    SCOPED_TRACE(std::to_string(switches) + " cold switches");
    client.probe.bringUps = client.probe.bringUps.load() + 1;
    EXPECT_TRUE(client.pacing.timedPending(1)) << "kept for its time";
    client.probe.performedUpTo = at - 5;
    EXPECT_TRUE(client.pacing.timedPending(1)) << "the latest time of a schedule is not performed yet";
  }
  client.probe.performedUpTo = at;
  EXPECT_TRUE(client.pacing.timedPending(1)) << "the new World has not taken what was written before";
  client.probe.takenUpTo = Probe::kPlace.sequence - 1;
  EXPECT_FALSE(client.pacing.timedPending(1)) << "the bundle timed later was discarded and answered";

  // Performed in its own World, it is pending no more after a switch.
  client.probe.performedUpTo = 0;
  ASSERT_TRUE(client.deliver(scheduleAt(at + 1)));
  EXPECT_TRUE(client.pacing.timedPending(1));
  client.probe.performedUpTo = at + 1;
  EXPECT_FALSE(client.pacing.timedPending(1));
  client.probe.performedUpTo = 0;
  client.probe.bringUps = client.probe.bringUps.load() + 1;
  EXPECT_FALSE(client.pacing.timedPending(1));
}

// A "/schedule" held behind a cut bundle in the client's hand is what a
// cold switch may keep for its time although it never went in: once the
// switch took what was held, the client stays pending until the new World
// has performed that time. (An ended client's connection once closed at the
// answer of an earlier "/schedule", before this one's.)
TEST(StreamPacing, AScheduleHeldBehindACutBundleStaysPendingAcrossTheSwitchThatTakesIt) {
  HoldingClient client;
  client.probe.performedUpTo = 0;
  const uint64_t at = test::ntpIn(std::chrono::seconds(10));
  const uint64_t later = at + (uint64_t{2} << 32);
  ASSERT_TRUE(client.deliver(cutBundle(at)));
  ASSERT_TRUE(client.deliver(
      test::message("/schedule", {test::OscArg::int64(static_cast<int64_t>(later)),
                                  test::OscArg::blob(test::message("/clock/tempo/get", {test::OscArg::int32(78)}))})));
  EXPECT_TRUE(client.taken().empty()) << "both held";
  EXPECT_TRUE(client.pacing.timedPending(1));
  client.probe.bringUps = client.probe.bringUps.load() + 1;
  size_t taken = 0;
  discard_held_bundles_before(client.probe.bringUps.load(), [&](const HeldPacket&) { ++taken; });
  EXPECT_EQ(taken, 2u);
  EXPECT_TRUE(client.pacing.timedPending(1)) << "the switch may have kept the schedule for its time";
  client.probe.performedUpTo = later;
  client.probe.takenUpTo = Probe::kPlace.sequence - 1;
  EXPECT_FALSE(client.pacing.timedPending(1));
  client.pacing.forget(1);
}

// Past the most one client may hold, a packet is refused: its client is
// answered, and the reader goes on; what it sends next goes to the engine
// only once the answers have been handed on, so that they come before
// anything it answers, and only once what it sent before has been taken
// and its answers handed on. (A refusal once came after the "/synced" of a
// later "/sync", and before that of an earlier one.)
TEST(StreamPacing, APacketPastTheBoundOfWhatIsHeldIsRefusedAndItsClientAnswered) {
  HoldingClient client;
  const uint64_t at = test::ntpIn(std::chrono::seconds(60));
  ASSERT_TRUE(client.deliver(cutBundle(at)));
  for (int32_t i = 1; i < static_cast<int32_t>(kSchedulerCapacity); ++i) {
    const test::Bytes later = syncAt(at + static_cast<uint64_t>(i), i);
    ASSERT_TRUE(client.pacing.deliver(1, later.data(), static_cast<uint32_t>(later.size()), client.offer()));
  }
  EXPECT_TRUE(client.answered.empty());
  // Sent before it, not yet taken by the engine: answered first.
  client.takesAtOnce = false;
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(4)})));
  EXPECT_EQ(client.taken(), (std::vector<std::string>{"/sync"}));
  const test::Bytes refused = syncAt(at + 2000, 2000);
  auto refusing = std::async(std::launch::async, [&] {
    return client.pacing.deliver(1, refused.data(), static_cast<uint32_t>(refused.size()), client.offer());
  });
  EXPECT_EQ(refusing.wait_for(kStillWaiting), std::future_status::timeout) << "what came before is not yet taken";
  {
    const std::lock_guard lock(client.mutex);
    EXPECT_TRUE(client.answered.empty());
  }
  client.takesAtOnce = true;
  client.probe.takenUpTo = client.sequence.load() - 1;
  ASSERT_EQ(refusing.wait_for(kReleased), std::future_status::ready);
  EXPECT_TRUE(refusing.get());
  ASSERT_EQ(client.answered.size(), 1u);
  EXPECT_EQ(client.handOnsAtAnswer, (std::vector<size_t>{1})) << "the answers of what came before went first";
  EXPECT_EQ(client.taken(), (std::vector<std::string>{"(answers handed on)"}));
  // Named by its first message and that message's int.
  EXPECT_EQ(client.answered[0].rfind("/fail '/sync' 'Held behind a cut bundle not yet due: past one client's bound", 0),
            0u)
      << client.answered[0];
  EXPECT_EQ(client.answered[0].substr(client.answered[0].size() - 5), " 2000") << client.answered[0];
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(5)})));
  ASSERT_TRUE(client.deliver(test::message("/sync", {test::OscArg::int32(6)})));
  EXPECT_EQ(client.taken(), (std::vector<std::string>{"(answers handed on)", "/sync", "/sync"}));
  client.pacing.forget(1);
  EXPECT_EQ(client.left, (std::vector<std::tuple<uint32_t, size_t, size_t>>{{1u, 0u, size_t{kSchedulerCapacity}}}));
}

}  // namespace
}  // namespace orvane
