// Commands in flight while a client asks for a cold switch, on the real
// program with a JACK dummy server of the test's own: two clients that send
// one request at a time and wait for its answer keep the server busy while a
// third one switches the inputs off and on and reopens the device, each of
// which rebuilds the World. Every "/sync" and every load must be answered
// exactly once: performed before the World went, or "/fail" with the reason.
#include <signal.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/busy_world_clients.h"
#include "fixtures/client_answers.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The answers a client heard to its requests, counted per request, and the
// "/fail"s that named a cold switch.
// The "/done" or "/fail" of a load or an allocation, in the order heard.
std::vector<std::string> bufferAnswers(const std::vector<DecodedOscMessage>& heard, int* discarded) {
  std::vector<std::string> out;
  for (const DecodedOscMessage& m : heard) {
    if (m.address != "/done" && m.address != "/fail") continue;
    if (m.args.empty()) continue;
    const std::string& command = m.args[0].asText();
    if (command != "/b_allocRead" && command != "/b_alloc") continue;
    out.push_back(command);
    if (m.address == "/fail" && m.args.size() >= 2 && m.args[1].asText() == kColdSwitchDiscarded) ++*discarded;
  }
  return out;
}

// A timed bundle still waiting when the World goes is never performed: each
// of its commands that waits for an answer is answered "/fail" with the
// reason, and the server counts what it discarded.
TEST(ColdSwitch, ATimedBundleStillWaitingIsAnsweredFail) {
  RunningServer server({"-z", "128", "-i", "0"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  client.send(
      bundle(ntpIn(std::chrono::seconds(60)),
             {message("/b_alloc", {OscArg::int32(3), OscArg::int32(64)}), message("/n_free", {OscArg::int32(5)}),
              message("/sync", {OscArg::int32(9)}), message("/d_load", {OscArg::string("/no/such.hxsyndef")})}));
  ASSERT_TRUE(client.sync(1)) << server.process().stderrText();
  client.send(message("/orvane/inputs/enable", {OscArg::int32(2)}));
  const auto enabled = client.waitFor("/orvane/inputs/enable.reply", kStartLimit);
  ASSERT_TRUE(enabled) << server.process().stderrText();
  ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << "the inputs were switched on";
  ASSERT_TRUE(client.sync(2)) << server.process().stderrText();

  std::vector<DecodedOscMessage> failed;
  for (const DecodedOscMessage& m : client.received())
    if (m.address == "/fail") failed.push_back(m);
  const std::vector<DecodedOscMessage> expected = {
      {"/fail", {OscArg::string("/b_alloc"), OscArg::string(kColdSwitchDiscarded), OscArg::int32(3)}},
      {"/fail", {OscArg::string("/sync"), OscArg::string(kColdSwitchDiscarded), OscArg::int32(9)}},
      {"/fail", {OscArg::string("/d_load"), OscArg::string(kColdSwitchDiscarded)}},
  };
  EXPECT_EQ(failed, expected) << "\"/n_free\" waits for no answer";
  EXPECT_TRUE(server.process().waitForStderr("cold switch: 4 commands discarded (3 answered \"/fail\")", kReplyLimit))
      << server.process().stderrText();
}

// "/schedule" of a message at an NTP time.
Bytes scheduled(uint64_t when, const Bytes& packet) {
  return message("/schedule", {OscArg::int64(static_cast<int64_t>(when)), OscArg::blob(packet)});
}

// Timed messages still waiting when a cold switch rebuilds the World: the
// engine's own commands need no World, keep their time and are answered by
// the new one when it comes; a command for the World is answered "/fail".
// (The two control messages were once discarded without a word, and their
// clients waited for ever.)
TEST(ColdSwitch, TimedControlMessagesKeepTheirTimeAndTheWorldsAreAnsweredFail) {
  RunningServer server({"-S", "48000", "-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  using Clock = std::chrono::steady_clock;
  const Clock::time_point sent = Clock::now();
  const uint64_t due = ntpIn(4s);
  const Clock::time_point dueAt = sent + 4s;
  ASSERT_TRUE(client.send(scheduled(due, message("/orvane/devices/current"))));
  ASSERT_TRUE(client.send(scheduled(due, message("/clock/tempo/get"))));
  ASSERT_TRUE(client.send(scheduled(due, message("/sync", {OscArg::int32(7)}))));
  std::this_thread::sleep_until(sent + 200ms);
  ASSERT_TRUE(client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)})));

  // When each answer was first seen (never before it came).
  const std::vector<std::string> answers = {"/orvane/devices/current.reply", "/clock/tempo.reply", "/fail"};
  std::map<std::string, Clock::time_point> seen;
  const bool all = client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& heard) {
        for (const DecodedOscMessage& m : heard)
          if (std::find(answers.begin(), answers.end(), m.address) != answers.end())
            seen.emplace(m.address, Clock::now());
        return seen.size() == answers.size();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(dueAt - Clock::now() + kReplyLimit));
  EXPECT_TRUE(all) << seen.size() << " of 3 answered\n" << server.process().stderrText();
  ASSERT_TRUE(client.sync(1)) << server.process().stderrText();

  std::map<std::string, std::vector<DecodedOscMessage>> heard;
  for (const DecodedOscMessage& m : client.received()) heard[m.address].push_back(m);
  // The switch was carried out before the time came: the World's "/sync"
  // went with the old World.
  ASSERT_EQ(heard["/orvane/devices/switch.done"].size(), 1u) << server.process().stderrText();
  EXPECT_EQ(heard["/orvane/devices/switch.done"][0].args.at(0).asInt32(), 1);
  EXPECT_EQ(heard["/orvane/devices/switch.done"][0].args.at(8).asFloat32(), 44100.f);
  ASSERT_EQ(heard["/fail"].size(), 1u);
  EXPECT_EQ(
      heard["/fail"][0],
      (DecodedOscMessage{"/fail", {OscArg::string("/sync"), OscArg::string(kColdSwitchDiscarded), OscArg::int32(7)}}));
  EXPECT_TRUE(heard["/synced"].size() == 1 && heard["/synced"][0].args.at(0).asInt32() == 1) << "only the last sync";
  // The control messages once each, at their time.
  for (const char* address : {"/orvane/devices/current.reply", "/clock/tempo.reply"}) {
    SCOPED_TRACE(address);
    ASSERT_EQ(heard[address].size(), 1u);
    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(dueAt - seen[address]);
    EXPECT_LT(early.count(), 100) << "ms before its time";
  }
  EXPECT_TRUE(server.process().waitForStderr("cold switch: 1 commands discarded (1 answered \"/fail\")", kReplyLimit))
      << server.process().stderrText();
}

// "/schedule"s that reach the engine while a cold switch rebuilds the World:
// each of them is still performed at its time (a control message) or
// answered "/fail" (a command for the World), once. A client sends, every
// 10 ms from before the switch until after it is done, a "/schedule"d
// "/clock/tempo/get", a "/schedule"d "/sync" and a plain "/sync"; the
// switches go on (a few at most) until one plain "/sync" was discarded by a
// switch, which shows that a triple reached the engine while no World was
// there. (Such "/schedule"s were once lost without a word.)
TEST(ColdSwitch, EveryScheduleSentWhileTheWorldIsRebuiltIsPerformedAtItsTimeOrAnsweredFail) {
  RunningServer server({"-o", "2", "-i", "0", "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  using Clock = std::chrono::steady_clock;
  constexpr int32_t kPlain = 1000;
  constexpr int32_t kTimed = 5000;
  // Far enough ahead to fall after a switch, near enough that the scheduler
  // (8,192 events) holds every "/schedule" waiting at once.
  constexpr auto kAhead = 1500ms;
  std::vector<Clock::time_point> due;  // per tag
  const auto discardedPlainSync = [&] {
    for (const DecodedOscMessage& m : client.received())
      if (isFailOf(m, "/sync") && m.args.size() == 3 && m.args[1].asText() == kColdSwitchDiscarded &&
          m.args[2].asInt32() >= kPlain && m.args[2].asInt32() < kTimed)
        return true;
    return false;
  };
  int switches = 0;
  for (const float rate : {44100.f, 48000.f, 44100.f, 48000.f}) {
    if (discardedPlainSync()) break;
    ASSERT_TRUE(client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(rate)})));
    ++switches;
    // Until the switch is done and a while after, the sends paced by the
    // clock (a late one is sent at once).
    const auto dones = [&] {
      const std::vector<DecodedOscMessage> heard = client.received();
      return std::count_if(heard.begin(), heard.end(),
                           [](const DecodedOscMessage& m) { return m.address == "/orvane/devices/switch.done"; });
    };
    std::optional<Clock::time_point> doneAt;
    const Clock::time_point asked = Clock::now();
    for (Clock::time_point next = asked; !(doneAt && Clock::now() > *doneAt + 100ms); next += 10ms) {
      if (!doneAt && Clock::now() > asked + kStartLimit) break;
      std::this_thread::sleep_until(next);
      const int32_t tag = static_cast<int32_t>(due.size());
      const uint64_t when = ntpIn(kAhead);
      due.push_back(Clock::now() + kAhead);
      ASSERT_TRUE(client.send(scheduled(when, message("/clock/tempo/get", {OscArg::int32(tag)}))));
      ASSERT_TRUE(client.send(scheduled(when, message("/sync", {OscArg::int32(kTimed + tag)}))));
      ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kPlain + tag)})));
      if (!doneAt && dones() == switches) doneAt = Clock::now();
    }
    ASSERT_TRUE(doneAt) << "the switch was never done\n" << server.process().stderrText();
  }
  const int32_t sent = static_cast<int32_t>(due.size());
  std::printf("[ sent     ] %d triples across %d switches\n", sent, switches);

  // Every request answered, the timed ones once their time has come.
  std::map<int32_t, Clock::time_point> tempoAt;
  const auto answeredAll = [&](const std::vector<DecodedOscMessage>& heard) {
    for (const DecodedOscMessage& m : heard)
      if (m.address == "/clock/tempo.reply" && m.args.size() == 2) tempoAt.emplace(m.args[1].asInt32(), Clock::now());
    const SyncTally syncs = syncAnswers(heard);
    for (int32_t tag = 0; tag < sent; ++tag) {
      if (!tempoAt.count(tag) || !syncs.answers.count(kPlain + tag) || !syncs.answers.count(kTimed + tag)) return false;
    }
    return true;
  };
  const bool all = client.waitUntil(
      answeredAll, std::chrono::duration_cast<std::chrono::milliseconds>(due.back() - Clock::now() + kReplyLimit));
  ASSERT_TRUE(client.sync(2)) << server.process().stderrText();
  (void)answeredAll(client.received());
  EXPECT_TRUE(all) << server.process().stderrText();

  const std::vector<DecodedOscMessage> heard = client.received();
  const SyncTally syncs = syncAnswers(heard);
  std::map<int32_t, int> tempos;
  for (const DecodedOscMessage& m : heard)
    if (m.address == "/clock/tempo.reply" && m.args.size() == 2) ++tempos[m.args[1].asInt32()];
  int plainDiscarded = 0;
  for (int32_t tag = 0; tag < sent; ++tag) {
    SCOPED_TRACE("triple " + std::to_string(tag));
    EXPECT_EQ(tempos[tag], 1) << "the timed query, once";
    const auto timed = syncs.answers.find(kTimed + tag);
    EXPECT_EQ(timed == syncs.answers.end() ? 0 : timed->second, 1) << "the timed sync, once";
    const auto plain = syncs.answers.find(kPlain + tag);
    EXPECT_EQ(plain == syncs.answers.end() ? 0 : plain->second, 1) << "the plain sync, once";
    if (const auto at = tempoAt.find(tag); at != tempoAt.end()) {
      const auto early =
          std::chrono::duration_cast<std::chrono::milliseconds>(due[static_cast<size_t>(tag)] - at->second);
      EXPECT_LT(early.count(), 100) << "ms before its time";
    }
  }
  for (const DecodedOscMessage& m : heard)
    if (isFailOf(m, "/sync") && m.args.size() == 3 && m.args[2].asInt32() >= kPlain && m.args[2].asInt32() < kTimed)
      ++plainDiscarded;
  std::printf("[ window   ] %d plain syncs discarded by a switch\n", plainDiscarded);
}

// A "/sched/flush" that reaches the engine while a cold switch rebuilds the
// World (here the reopen of a JACK device for its inputs, 40 ms after the
// switch has begun) cancels the "/schedule"d control messages sent before
// it, which the switch keeps with their time, and nothing sent after it.
// (It was once dropped, and the cancelled messages were performed.)
TEST(ColdSwitchOnJack, AFlushSentWhileTheWorldIsRebuiltCancelsWhatWasScheduledBeforeIt) {
  JackDummyServer jack("orvane_flush");
  ASSERT_TRUE(jack.ready()) << jack.error();
  RunningServer server({"--audio-driver", "JACK", "-z", "128", "-i", "0"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  constexpr int32_t kCancelled = 40;
  constexpr int32_t kAfter = 99;
  const uint64_t due = ntpIn(5s);
  for (int32_t tag = 0; tag < kCancelled; ++tag)
    ASSERT_TRUE(client.send(scheduled(due, message("/clock/tempo/get", {OscArg::int32(tag)}))));
  // Taken in before the switch: the World's commands after them are.
  ASSERT_TRUE(client.sync(1)) << server.process().stderrText();
  ASSERT_TRUE(client.send(message("/orvane/inputs/enable", {OscArg::int32(2)})));
  ASSERT_TRUE(awaitStateChange(client, "restarting", 0, kStartLimit)) << server.process().stderrText();
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(client.send(message("/sched/flush")));
  const auto enabled = client.waitFor("/orvane/inputs/enable.reply", kStartLimit);
  ASSERT_TRUE(enabled) << server.process().stderrText();
  ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << "the inputs were switched on";
  // Timed after the cancelled ones: by its answer, theirs would have come.
  ASSERT_TRUE(client.send(scheduled(ntpIn(5s), message("/clock/tempo/get", {OscArg::int32(kAfter)}))));
  const auto after = client.waitUntil(
      [](const std::vector<DecodedOscMessage>& heard) {
        return std::any_of(heard.begin(), heard.end(), [](const DecodedOscMessage& m) {
          return m.address == "/clock/tempo.reply" && m.args.size() == 2 && m.args[1].asInt32() == kAfter;
        });
      },
      5s + kReplyLimit);
  EXPECT_TRUE(after) << "what came after the flush is performed\n" << server.process().stderrText();
  ASSERT_TRUE(client.sync(2)) << server.process().stderrText();

  int performed = 0;
  for (const DecodedOscMessage& m : client.received())
    if (m.address == "/clock/tempo.reply" && m.args.size() == 2 && m.args[1].asInt32() < kCancelled) ++performed;
  EXPECT_EQ(performed, 0) << "of " << kCancelled << " cancelled\n" << server.process().stderrText();

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

TEST(ColdSwitchOnJack, EverySyncAndEveryLoadSentAcrossColdSwitchesIsAnsweredOnce) {
  JackDummyServer jack("orvane_inflight");
  ASSERT_TRUE(jack.ready()) << jack.error();
  TempFolder folder("inflight");
  const std::string wav = folder.file("tone.wav");
  WriteTestSoundFile(wav, 4800, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  RunningServer server({"--audio-driver", "JACK", "-z", "128", "-i", "2"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();

  OscClient control(server.port());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(control.send(message("/orvane/notify")));
  ASSERT_TRUE(control.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
  // Each request waits for its answer; one that never comes is left after
  // the bound and shows in the tally. The definition goes with every
  // World: the synth client loads it again once "/s_new" fails.
  BusyWorldClients busy(server.port(), wav, BusyWorldClients::Sync::ThreeMessages);
  ASSERT_TRUE(busy.start()) << server.process().stderrText();

  // Every switch really changes something: the inputs go off and on again,
  // and a reopen opens the device afresh. Each starts once both clients have
  // been answered a good many times since the last one.
  struct Switch {
    const char* address;
    int32_t inputs;
  };
  const std::vector<Switch> switches = {
      {"/orvane/inputs/enable", 0}, {"/orvane/inputs/enable", 2}, {"/orvane/devices/reopen", 0},
      {"/orvane/inputs/enable", 0}, {"/orvane/inputs/enable", 2}, {"/orvane/inputs/enable", 0},
      {"/orvane/inputs/enable", 2},
  };
  int switched = 0;
  for (const Switch& s : switches) {
    busy.awaitTraffic(20);
    // A change under way (the watchdog may reopen a device slow to start)
    // is waited out, and so is the reopen's cooldown: the request is made
    // again until it is taken.
    const bool reopen = std::string(s.address) == "/orvane/devices/reopen";
    const std::string replyAddress = std::string(s.address) + ".reply";
    std::optional<DecodedOscMessage> taken;
    for (const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
         !taken && std::chrono::steady_clock::now() < giveUp;) {
      ASSERT_TRUE(control.send(reopen ? message(s.address) : message(s.address, {OscArg::int32(s.inputs)})));
      auto reply = control.waitFor(replyAddress, kStartLimit);
      ASSERT_TRUE(reply) << server.process().stderrText();
      if (reply->args.at(0).asInt32() == 1) {
        taken = reply;
      } else {
        std::printf("[ retry    ] %s %d: %s\n", s.address, s.inputs, reply->args.at(1).asText().c_str());
        std::this_thread::sleep_for(500ms);
      }
    }
    ASSERT_TRUE(taken) << s.address << " " << s.inputs << " was never taken\n" << server.process().stderrText();
    if (reopen) {
      const auto done = control.waitFor("/orvane/devices/reopen.done", kStartLimit);
      ASSERT_TRUE(done) << server.process().stderrText();
      EXPECT_EQ(done->args.at(0).asInt32(), 1) << "the device came back";
    }
    ++switched;
  }
  // Some traffic after the last switch, then the clients stop.
  busy.awaitTraffic(20);
  busy.stop();
  EXPECT_EQ(switched, static_cast<int>(switches.size()));

  // One last exchange of each: whatever is answered late is in by then.
  ASSERT_TRUE(busy.syncing.sync(-1)) << server.process().stderrText();
  ASSERT_TRUE(busy.loading.sync(-1)) << server.process().stderrText();

  const SyncTally syncs = syncAnswers(busy.syncing.received());
  const AnsweredOnce once = answeredOnce(syncs, busy.syncsSent.load());
  EXPECT_EQ(once.lost, 0) << "of " << busy.syncsSent.load() << " syncs";
  EXPECT_EQ(once.repeated, 0) << "of " << busy.syncsSent.load() << " syncs";

  int loadsDiscarded = 0;
  const std::vector<std::string> answered = bufferAnswers(busy.loading.received(), &loadsDiscarded);
  size_t firstOff = answered.size();
  for (size_t n = 0; n < answered.size() && firstOff == answered.size(); ++n)
    if (answered[n] != (n % 2 == 0 ? "/b_allocRead" : "/b_alloc")) firstOff = n;
  EXPECT_EQ(answered.size(), static_cast<size_t>(busy.loadsSent.load())) << "one answer per buffer request";
  EXPECT_EQ(firstOff, answered.size()) << "the answers, one per request, in the order asked";
  std::printf("[ colds    ] %d switches; %d syncs (%d discarded), %d buffer requests (%d discarded)\n", switched,
              busy.syncsSent.load(), syncs.discarded, busy.loadsSent.load(), loadsDiscarded);

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

}  // namespace
}  // namespace orvane::test
