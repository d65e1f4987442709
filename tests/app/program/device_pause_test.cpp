// A pause of the audio device on the real program: JUCE's JACK device and
// the MIDI outputs on a dummy server of the test's own, held with SIGSTOP
// for a little over the 2 s after which a device that calls back again
// counts as woken from a pause. The World is still there: nothing a client
// sent or timed is lost because the device paused.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/jack_dummy_server.h"
#include "fixtures/jack_midi_device.h"
#include "fixtures/running_server_test.h"
#include "fixtures/transport_client.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The hold. The program takes a device that calls back again after more
// than 2 s for woken from a pause; its watchdog takes one whose blocks have
// not moved its counter for 2.5 s, as its own ticks (every 250 ms) saw it,
// for stalled and rebuilds the World (a cold switch). The program's blocks
// cannot have stopped later than the hold began, so the gap is never below
// the hold; but on a loaded machine the first block after the hold may come
// hundreds of milliseconds late, and the watchdog's reading then crosses
// its bound. No hold keeps a program on a busy machine on this side of the
// bound for certain: the test asserts what a pause and a cold switch both
// owe (the engine's own commands are performed, timed ones at their time;
// a command for the World is answered once; the synths are gone), and what
// only the pause owes where no switch came.
constexpr auto kHold = 2250ms;

constexpr int32_t kOffsDuring = 10;  // note offs that fall due during the hold
constexpr int32_t kOffs = 20;
constexpr int32_t kFirstKey = 40;
constexpr int32_t kSynths = 3;
constexpr int32_t kFirstSynth = 1001;
constexpr int32_t kBarrierTag = 99;

Bytes scheduled(uint64_t when, const Bytes& packet) {
  return message("/schedule", {OscArg::int64(static_cast<int64_t>(when)), OscArg::blob(packet)});
}

Bytes noteOff(int32_t key) {
  return message("/midi/out/note_off",
                 {OscArg::string("t_synth"), OscArg::int32(1), OscArg::int32(key), OscArg::int32(0)});
}

Bytes tempoGet(int32_t tag) { return message("/clock/tempo/get", {OscArg::int32(tag)}); }

// The marks a test sends between its steps: a note off of key 0, sent after
// everything before it was performed, so that once the instrument has heard
// a mark it has every note handed on before it.
size_t marksHeard(JackMidiDevices& devices) {
  const std::vector<std::vector<uint8_t>> heard = devices.received("Synth");
  return static_cast<size_t>(std::count(heard.begin(), heard.end(), std::vector<uint8_t>{0x80, 0, 0}));
}

// Waits, bounded, until the instrument has heard `marks` marks.
bool hearsMarks(JackMidiDevices& devices, size_t marks) {
  const auto giveUp = Clock::now() + kReplyLimit;
  while (Clock::now() < giveUp) {
    if (marksHeard(devices) >= marks) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// How many times each int first argument came with the address.
std::map<int32_t, int> countsOf(const std::vector<DecodedOscMessage>& all, const std::string& address) {
  std::map<int32_t, int> counts;
  for (const DecodedOscMessage& m : all)
    if (m.address == address && !m.args.empty()) ++counts[m.args.back().asInt32()];
  return counts;
}

// A server on a JACK dummy server of its own, whose MIDI output reaches an
// instrument ("t_synth") that records what it hears, with a client
// subscribed to the engine's notifications. The members come up in order:
// JACK, the instrument, the server, its client.
class DevicePauseOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack.ready()) << jack.error();
    ASSERT_TRUE(instrument) << "no instrument on the JACK server";
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    client.send(message("/orvane/notify"));
    ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
    client.send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
    ASSERT_TRUE(server.process().waitForStderr("out=[t_synth]", kReplyLimit)) << server.process().stderrText();
  }

  // A second program on the same JACK server, with a TCP port (set in
  // tcpPort), whose MIDI output reaches the same instrument once a test
  // enables it; null when it did not come up.
  static std::unique_ptr<ServerProcess> startTcpProgram(uint16_t& tcpPort) {
    tcpPort = pickLoopbackPort();
    auto program =
        std::make_unique<ServerProcess>(std::vector<std::string>{"-u", std::to_string(pickUdpPort()), "--audio-driver",
                                                                 "JACK", "-z", "128", "--tcp", std::to_string(tcpPort)},
                                        std::vector<std::string>{"ORVANE_MIDI_API=jack"});
    if (program->waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) return program;
    ADD_FAILURE() << program->stderrText();
    return nullptr;
  }

  JackDummyServer jack{"ovpause"};
  JackMidiDevices devices{"t"};
  const bool instrument = devices.ok() && devices.addSink("Synth");
  RunningServer server{{"--audio-driver", "JACK", "-z", "128"}, {"ORVANE_MIDI_API=jack"}, false};
  OscClient client{server.port()};
};

// Twenty note offs timed with "/schedule", three synths each ended by a
// timed bundle ["/n_free"], timed and plain control queries and a timed and
// a plain "/sync", sent before the hold or while it lasts, with their times
// during the hold or up to 2.3 s after it: every note off reaches the
// instrument in time order and none before its time, the synths are gone,
// every query and every "/sync" is answered exactly once. (A pause of 2 to
// 2.5 s once dropped all of them: the notes sounded on, the synths ran on,
// the queries went unanswered.)
TEST_F(DevicePauseOnJack, NothingSentOrTimedBeforeOrDuringAPauseIsLost) {
  // What is sent before the connection reaches JACK's graph waits: one goes
  // out first, so that the timed ones leave when they are due.
  client.send(noteOff(0));
  ASSERT_TRUE(devices.waitReceived("Synth", 1)) << server.process().stderrText();

  SynthDefBuilder def("tone");
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", Rate::Audio, {def.constant(440.f), def.constant(0.f)}, 1);
  def.addUnit("Out", Rate::Audio, {def.constant(0.f), SynthDefBuilder::output(osc)}, 0);
  client.send(message("/d_recv", {OscArg::blob(def.bytes(2))}));
  for (int32_t s = 0; s < kSynths; ++s)
    client.send(message("/s_new",
                        {OscArg::string("tone"), OscArg::int32(kFirstSynth + s), OscArg::int32(0), OscArg::int32(0)}));
  ASSERT_TRUE(client.sync(1, kReplyLimit)) << server.process().stderrText();

  // Times from the moment the hold begins.
  const Clock::time_point begins = Clock::now() + 50ms;
  const auto at = [&](std::chrono::milliseconds fromBegin) {
    return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(begins + fromBegin - Clock::now()));
  };
  const std::chrono::milliseconds after = kHold + 400ms;  // the first time after the hold
  std::vector<std::chrono::milliseconds> offTimes;
  for (int32_t n = 0; n < kOffs; ++n)
    offTimes.push_back(n < kOffsDuring ? 300ms + n * 150ms : after + (n - kOffsDuring) * 200ms);
  for (int32_t n = 0; n < kOffs; ++n) client.send(scheduled(at(offTimes[n]), noteOff(kFirstKey + n)));
  const std::chrono::milliseconds freeTimes[kSynths] = {1000ms, after + 300ms, after + 700ms};
  for (int32_t s = 0; s < kSynths; ++s)
    client.send(bundle(at(freeTimes[s]), {message("/n_free", {OscArg::int32(kFirstSynth + s)})}));
  client.send(scheduled(at(1200ms), tempoGet(1)));
  client.send(scheduled(at(after + 100ms), tempoGet(2)));
  client.send(bundle(at(after + 600ms), {message("/sync", {OscArg::int32(7)})}));
  // The timed ones the pause owes late: those due during the hold.
  constexpr int kDueDuringHold = kOffsDuring + 2;

  std::this_thread::sleep_until(begins);
  const Clock::time_point held = Clock::now();
  HeldJackServer hold(jack);
  // Sent while no block runs: they wait in the engine's intake.
  client.send(tempoGet(3));
  client.send(message("/orvane/devices/current"));
  client.send(message("/sync", {OscArg::int32(8)}));
  client.send(tempoGet(4));
  std::this_thread::sleep_until(held + kHold);
  hold.release();

  // When each note off was first seen at the instrument.
  std::vector<Clock::time_point> arrived;
  const Clock::time_point giveUp = begins + offTimes.back() + kReplyLimit;
  while (arrived.size() < static_cast<size_t>(kOffs) && Clock::now() < giveUp && jack.alive()) {
    const size_t n = devices.received("Synth").size() - 1;
    while (arrived.size() < n) arrived.push_back(Clock::now());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(jack.alive()) << jack.error();
  std::vector<std::vector<uint8_t>> expected{{0x80, 0, 0}};
  for (int32_t n = 0; n < kOffs; ++n) expected.push_back({0x80, static_cast<uint8_t>(kFirstKey + n), 0});
  EXPECT_EQ(devices.received("Synth"), expected) << "every note off, once, in time order\n"
                                                 << server.process().stderrText();
  for (size_t n = kOffsDuring; n < arrived.size(); ++n) {
    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(begins + offTimes[n] - arrived[n]);
    EXPECT_LT(early.count(), 100) << "ms before its time: note off " << n;
  }

  // Its reply comes after every control message sent before it was
  // performed; the timed ones are all due by now.
  std::this_thread::sleep_until(begins + after + 700ms);
  client.send(tempoGet(kBarrierTag));
  ASSERT_TRUE(client.waitUntil(
      [](const std::vector<DecodedOscMessage>& all) {
        return countsOf(all, "/clock/tempo.reply").count(kBarrierTag) == 1;
      },
      kReplyLimit))
      << server.process().stderrText();
  ASSERT_TRUE(client.sync(9, kReplyLimit)) << server.process().stderrText();
  const std::vector<DecodedOscMessage> all = client.received();
  EXPECT_EQ(countsOf(all, "/clock/tempo.reply"),
            (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {kBarrierTag, 1}}));
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const DecodedOscMessage& m) { return m.address == "/orvane/devices/current.reply"; }),
            1);
  // A cold switch answers a "/sync" it discards with "/fail"; a pause
  // performs it.
  std::map<int32_t, int> syncAnswers = countsOf(all, "/synced");
  for (const DecodedOscMessage& m : all) {
    if (m.address != "/fail" || m.args.size() < 3 || m.args[0].asText() != "/sync") continue;
    EXPECT_EQ(m.args[1].asText().find("pause"), std::string::npos) << argsText(m.args);
    ++syncAnswers[m.args[2].asInt32()];
  }
  EXPECT_EQ(syncAnswers, (std::map<int32_t, int>{{1, 1}, {7, 1}, {8, 1}, {9, 1}}));
  client.send(message("/status"));
  const auto status = client.waitFor("/status.reply", kReplyLimit);
  ASSERT_TRUE(status) << server.process().stderrText();
  EXPECT_EQ(status->args.at(2).asInt32(), 0) << "synths left running";

  const bool switched = std::any_of(all.begin(), all.end(), [](const DecodedOscMessage& m) {
    return m.address == "/orvane/statechange" && !m.args.empty() && m.args[0].asText() == "restarting";
  });
  const std::string log = server.process().stderrText();
  if (!switched) {
    // What only a pause owes: the World's commands performed, not
    // discarded, and the wake's line counts the timed ones it performed
    // late.
    EXPECT_EQ(countsOf(all, "/synced"), (std::map<int32_t, int>{{1, 1}, {7, 1}, {8, 1}, {9, 1}})) << log;
    const std::string head = "[wake] gap=";
    const size_t wake = log.find(head);
    ASSERT_NE(wake, std::string::npos) << log;
    const std::string line = log.substr(wake, log.find('\n', wake) - wake);
    const size_t count = line.find(", ");
    ASSERT_NE(count, std::string::npos) << line;
    EXPECT_EQ(std::atoi(line.c_str() + count + 2), kDueDuringHold) << line;
    EXPECT_NE(line.find("performed late"), std::string::npos) << line;
  }
  stopCleanly(server);
}

Bytes noteOn(int32_t key) {
  return message("/midi/out/note_on",
                 {OscArg::string("t_synth"), OscArg::int32(1), OscArg::int32(key), OscArg::int32(100)});
}

Bytes flush(const char* tag) { return tag ? message("/sched/flush", {OscArg::string(tag)}) : message("/sched/flush"); }

// A "/sched/flush" sent early in a hold cancels what falls due later in it,
// however many events fall due: the first block after the hold reads it
// before it runs them (each hold below the watchdog's bound; a cold switch
// the watchdog may still make on a loaded machine performs none of them
// either). Two rows: eight chords' notes on and off to a MIDI instrument
// (no note reaches it); ten timed bundles ["/sync"] and ten "/schedule"d
// "/clock/tempo/get", cancelled by a flush of each tag (none is answered but
// "/fail" of a switch). (Weighed as status answers, seven due control
// messages once left the flush no room: every IN record of the block waited
// and the events ran first, and eight notes sounded on.)
TEST_F(DevicePauseOnJack, AFlushSentDuringAPauseCancelsWhatFallsDueLaterInIt) {
  size_t marks = 0;
  // A note off sent after everything before it was performed: once the
  // instrument has it, it has every note handed on before it.
  const auto mark = [&](int32_t id) {
    if (!client.sync(id, kReplyLimit)) return false;
    client.send(noteOff(0));
    return devices.waitReceived("Synth", ++marks);
  };
  ASSERT_TRUE(mark(1)) << server.process().stderrText();

  constexpr auto kPauseHold = 2200ms;
  constexpr int32_t kNotes = 8;
  constexpr int32_t kTimed = 10;
  constexpr int32_t kFirstTag = 100;
  struct Row {
    const char* what;
    bool notes;
  };
  for (const Row row : {Row{"notes", true}, Row{"syncs and queries", false}}) {
    SCOPED_TRACE(row.what);
    const Clock::time_point begins = Clock::now() + 50ms;
    const auto at = [&](std::chrono::milliseconds fromBegin) {
      return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(begins + fromBegin - Clock::now()));
    };
    for (int32_t n = 0; n < (row.notes ? kNotes : kTimed); ++n) {
      if (row.notes) {
        client.send(scheduled(at(800ms), noteOn(kFirstKey + n)));
        client.send(scheduled(at(1300ms), noteOff(kFirstKey + n)));
      } else {
        client.send(bundle(at(500ms + n * 100ms), {message("/sync", {OscArg::int32(kFirstTag + n)})}));
        client.send(scheduled(at(550ms + n * 100ms), tempoGet(kFirstTag + n)));
      }
    }
    ASSERT_TRUE(client.sync(2, kReplyLimit)) << "they wait in the scheduler";

    std::this_thread::sleep_until(begins);
    const Clock::time_point held = Clock::now();
    {
      HeldJackServer hold(jack);
      std::this_thread::sleep_until(held + 300ms);
      client.send(flush(nullptr));
      if (!row.notes) client.send(flush("synth"));
      std::this_thread::sleep_until(held + kPauseHold);
    }
    ASSERT_TRUE(mark(3)) << server.process().stderrText();
    EXPECT_EQ(devices.received("Synth"), std::vector<std::vector<uint8_t>>(marks, {0x80, 0, 0}))
        << "no note of those due in the hold\n"
        << server.process().stderrText();
    const std::vector<DecodedOscMessage> all = client.received();
    const bool switched = std::any_of(all.begin(), all.end(), [](const DecodedOscMessage& m) {
      return m.address == "/orvane/statechange" && !m.args.empty() && m.args[0].asText() == "restarting";
    });
    for (const DecodedOscMessage& m : all) {
      const bool answersOne = m.address == "/synced" || (!switched && m.address == "/clock/tempo.reply");
      if (answersOne && !m.args.empty()) {
        EXPECT_LT(m.args.back().asInt32(), kFirstTag) << m.address << " of a cancelled one";
      }
    }
  }
  stopCleanly(server);
}

// Whether every key that got a note on also got its note off, as many times.
bool everyNoteEnded(const std::vector<std::vector<uint8_t>>& heard) {
  std::map<uint8_t, int> sounding;
  for (const std::vector<uint8_t>& e : heard) {
    if (e.size() != 3) continue;
    if ((e[0] & 0xF0) == 0x90 && e[2] != 0) ++sounding[e[1]];
    if ((e[0] & 0xF0) == 0x80 || ((e[0] & 0xF0) == 0x90 && e[2] == 0)) --sounding[e[1]];
  }
  return std::all_of(sounding.begin(), sounding.end(), [](const auto& key) { return key.second <= 0; });
}

std::string heardText(const std::vector<std::vector<uint8_t>>& heard) {
  std::string text;
  for (const std::vector<uint8_t>& e : heard) {
    for (const uint8_t b : e) text += std::to_string(b) + ' ';
    text += "| ";
  }
  return text;
}

// What a client sent during or just after a hold of the device goes after
// what fell due before it was sent, as it would without the hold. Each row
// times its events from a moment O, holds the JACK server for a while and
// sends a command during the hold or after it:
//  - four notes on at O + 0.2 s and their ends at O + 1.2 s ("/schedule"),
//    held from O + 0.5 s, "/sched/flush" at O + 1.8 s, held 2.2 s (a pause)
//    or 1.5 s (a stall): the ends fell due before the flush was sent, so
//    every note ends;
//  - the same with four synths started by timed bundles at O + 0.2 s and
//    freed by timed bundles at O + 1.2 s, "/sched/flush" "synth" at
//    O + 1.8 s: no synth runs on;
//  - four synths started by a timed bundle at O + 0.6 s, held from
//    O + 0.5 s for 0.4 s, a plain "/n_free" of them at O + 0.75 s: they are
//    started, then freed, and the "/n_free" finds them;
//  - holds too short for the clock to be re-anchored over them (0.06 and
//    0.14 s, from 0.04 s before the synths' start or the notes' ends at
//    O + 0.6 s), the "/n_free" or the flush sent 0.03 s after that time, and
//    a hold that ends 0.02 s before it with the "/n_free" 0.05 s after it:
//    the block's clock lags the wall clock by the hold for a while after
//    it, and still what fell due first runs first.
// (The first block after the hold read every record before it ran what
// fell due: the flush cancelled the ends, and the plain "/n_free" came
// before the synths it frees; notes sounded and synths ran for good. After
// a shorter hold a record counted as having come at the lagging block's
// start, before the events that had fallen due on the wall clock before it.)
TEST_F(DevicePauseOnJack, WhatFellDueBeforeACommandWasSentRunsBeforeItAfterAHold) {
  SynthDefBuilder def("tone");
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", Rate::Audio, {def.constant(440.f), def.constant(0.f)}, 1);
  def.addUnit("Out", Rate::Audio, {def.constant(0.f), SynthDefBuilder::output(osc)}, 0);
  client.send(message("/d_recv", {OscArg::blob(def.bytes(2))}));
  // A note off sent after everything before it was performed: once the
  // instrument has it, it has every note handed on before it.
  size_t marks = 0;
  const auto mark = [&](int32_t id) {
    if (!client.sync(id, kReplyLimit)) return false;
    client.send(noteOff(0));
    return hearsMarks(devices, ++marks);
  };
  ASSERT_TRUE(mark(1)) << server.process().stderrText();
  // What the instrument is to have heard: each mark, and each row's notes.
  size_t owed = 1;

  enum class Sent { Notes, Synths, PlainFree };
  struct Row {
    const char* what;
    Sent sent;
    // From O: the notes' or synths' start, their end, the hold's start, how
    // long it lasts, and when the command is sent.
    std::chrono::milliseconds starts, ends, holdFrom, hold, sendAt;
  };
  constexpr int32_t kFour = 4;
  constexpr int32_t kFirstNode = 1100;
  const Bytes freeAll = message("/n_free", {OscArg::int32(kFirstNode), OscArg::int32(kFirstNode + 1),
                                            OscArg::int32(kFirstNode + 2), OscArg::int32(kFirstNode + 3)});
  int32_t syncId = 10;
  for (const Row row : {
           Row{"notes, a pause", Sent::Notes, 200ms, 1200ms, 500ms, 2200ms, 1800ms},
           Row{"notes, a stall", Sent::Notes, 200ms, 1200ms, 500ms, 1500ms, 1800ms},
           Row{"synths, a pause", Sent::Synths, 200ms, 1200ms, 500ms, 2200ms, 1800ms},
           Row{"synths, a stall", Sent::Synths, 200ms, 1200ms, 500ms, 1500ms, 1800ms},
           Row{"a plain free, a short stall", Sent::PlainFree, 600ms, 0ms, 500ms, 400ms, 750ms},
           Row{"a plain free after a stall of 0.06 s", Sent::PlainFree, 600ms, 0ms, 560ms, 60ms, 630ms},
           Row{"a plain free after a stall of 0.14 s", Sent::PlainFree, 600ms, 0ms, 560ms, 140ms, 630ms},
           Row{"a plain free after a stall that ended first", Sent::PlainFree, 600ms, 0ms, 520ms, 60ms, 650ms},
           Row{"notes, a flush after a stall of 0.06 s", Sent::Notes, 300ms, 600ms, 560ms, 60ms, 630ms},
           Row{"notes, a flush after a stall of 0.14 s", Sent::Notes, 300ms, 600ms, 560ms, 140ms, 630ms},
       }) {
    SCOPED_TRACE(row.what);
    const Clock::time_point origin = Clock::now() + 100ms;
    const auto at = [&](std::chrono::milliseconds fromOrigin) {
      return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(origin + fromOrigin - Clock::now()));
    };
    const auto startAll = [&](std::chrono::milliseconds when) {
      std::vector<Bytes> starts;
      for (int32_t n = 0; n < kFour; ++n)
        starts.push_back(message(
            "/s_new", {OscArg::string("tone"), OscArg::int32(kFirstNode + n), OscArg::int32(0), OscArg::int32(0)}));
      client.send(bundle(at(when), starts));
    };
    switch (row.sent) {
      case Sent::Notes:
        for (int32_t n = 0; n < kFour; ++n) {
          client.send(scheduled(at(row.starts), noteOn(kFirstKey + n)));
          client.send(scheduled(at(row.ends), noteOff(kFirstKey + n)));
        }
        break;
      case Sent::Synths:
        startAll(row.starts);
        client.send(bundle(at(row.ends), {freeAll}));
        break;
      case Sent::PlainFree: startAll(row.starts); break;
    }
    bool sent = false;
    const auto sendCommand = [&] {
      std::this_thread::sleep_until(origin + row.sendAt);
      client.send(row.sent == Sent::PlainFree ? freeAll : row.sent == Sent::Notes ? flush(nullptr) : flush("synth"));
      sent = true;
    };
    std::this_thread::sleep_until(origin + row.holdFrom);
    {
      HeldJackServer hold(jack);
      ASSERT_TRUE(hold.held()) << jack.error();
      if (row.sendAt < row.holdFrom + row.hold) sendCommand();
      std::this_thread::sleep_until(origin + row.holdFrom + row.hold);
    }
    if (!sent) sendCommand();
    ASSERT_TRUE(jack.alive()) << jack.error();
    owed += 1 + (row.sent == Sent::Notes ? 2 * kFour : 0);
    ASSERT_TRUE(mark(++syncId)) << server.process().stderrText();
    const std::vector<std::vector<uint8_t>> heard = devices.received("Synth");
    EXPECT_TRUE(everyNoteEnded(heard)) << heardText(heard) << "\n" << server.process().stderrText();
    EXPECT_EQ(heard.size(), owed) << heardText(heard);
    client.send(message("/status"));
    const auto status = client.waitFor("/status.reply", kReplyLimit);
    ASSERT_TRUE(status) << server.process().stderrText();
    EXPECT_EQ(status->args.at(2).asInt32(), 0) << "synths left running\n" << server.process().stderrText();
    for (const DecodedOscMessage& m : client.received())
      EXPECT_FALSE(m.address == "/fail" && !m.args.empty() && m.args[0].asText() == "/n_free") << argsText(m.args);
  }
  stopCleanly(server);
}

// A hold of the JACK server long enough for the watchdog to reopen the
// device (a cold switch): four notes on timed with "/schedule" at
// O + 0.3 s, the hold from O + 0.15 s for 3.5 s, and the plain note offs
// sent at O + 0.8 s, in the hold, over UDP or over TCP. The ons fell due
// before the offs were sent: the instrument hears each on before its off,
// and no note sounds on. (The reopen handed the offs on at once and kept
// the ons for the new World's blocks: the instrument heard the offs first.)
TEST_F(DevicePauseOnJack, WhatFellDueBeforeACommandSentInAStallGoesFirstAcrossTheWatchdogsReopen) {
  constexpr int32_t kFour = 4;
  constexpr int32_t kKey = 60;
  struct Row {
    const char* what;
    bool overTcp;
  };
  int32_t syncId = 10;
  for (const Row row : {Row{"over UDP", false}, Row{"over TCP", true}}) {
    SCOPED_TRACE(row.what);
    // Over TCP, a second program on the same JACK server, whose MIDI output
    // reaches the same instrument.
    std::unique_ptr<ServerProcess> tcpServer;
    std::unique_ptr<TcpTransportClient> tcp;
    if (row.overTcp) {
      uint16_t tcpPort = 0;
      tcpServer = startTcpProgram(tcpPort);
      ASSERT_TRUE(tcpServer);
      tcp = std::make_unique<TcpTransportClient>(tcpPort);
      ASSERT_TRUE(tcp->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)})));
      ASSERT_TRUE(tcpServer->waitForStderr("out=[t_synth]", kReplyLimit)) << tcpServer->stderrText();
    }
    ServerProcess& program = row.overTcp ? *tcpServer : server.process();
    const auto send = [&](const Bytes& packet) {
      if (row.overTcp) {
        ASSERT_TRUE(tcp->send(packet));
      } else {
        ASSERT_TRUE(client.send(packet));
      }
    };
    // Whether a "/sync" of that tag was performed (true), answered "/fail"
    // (false) or not answered at all (none).
    const auto syncAnswer = [&](int32_t tag) -> std::optional<bool> {
      const auto ofTag = [tag](const DecodedOscMessage& m) {
        return !m.args.empty() && m.args.back().asInt32() == tag &&
               (m.address == "/synced" || (m.address == "/fail" && m.args[0].asText() == "/sync"));
      };
      std::optional<DecodedOscMessage> answer;
      if (row.overTcp) {
        const TransportClient::Replies taken = tcp->takeThrough(ofTag);
        if (!taken.empty() && ofTag(taken.back())) answer = taken.back();
      } else if (client.waitUntil(
                     [&](const std::vector<DecodedOscMessage>& all) {
                       return std::any_of(all.begin(), all.end(), ofTag);
                     },
                     2 * kStartLimit)) {
        const std::vector<DecodedOscMessage> all = client.received();
        answer = *std::find_if(all.begin(), all.end(), ofTag);
      }
      if (!answer) return std::nullopt;
      return answer->address == "/synced";
    };
    // The reopen, and any the watchdog makes after it on a loaded machine,
    // answers a "/sync" it discards "/fail": such a one is sent again.
    const auto synced = [&](int32_t id) {
      for (int32_t attempt = 0; attempt < 8; ++attempt) {
        const int32_t tag = id * 100 + attempt;
        send(message("/sync", {OscArg::int32(tag)}));
        const std::optional<bool> performed = syncAnswer(tag);
        if (!performed) return false;
        if (*performed) return true;
      }
      return false;
    };
    const auto mark = [&](int32_t id) {
      if (!synced(id)) return false;
      const size_t marks = marksHeard(devices) + 1;
      send(noteOff(0));
      return hearsMarks(devices, marks);
    };
    ASSERT_TRUE(mark(++syncId)) << program.stderrText();

    const size_t before = devices.received("Synth").size();
    const Clock::time_point origin = Clock::now() + 100ms;
    const auto at = [&](std::chrono::milliseconds fromOrigin) {
      return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(origin + fromOrigin - Clock::now()));
    };
    const uint64_t onsAt = at(300ms);
    for (int32_t n = 0; n < kFour; ++n) send(scheduled(onsAt, noteOn(kKey + n)));
    std::this_thread::sleep_until(origin + 150ms);
    {
      HeldJackServer hold(jack);
      ASSERT_TRUE(hold.held()) << jack.error();
      std::this_thread::sleep_until(origin + 800ms);
      for (int32_t n = 0; n < kFour; ++n) send(noteOff(kKey + n));
      std::this_thread::sleep_until(origin + 150ms + 3500ms);
    }
    ASSERT_TRUE(jack.alive()) << jack.error();
    ASSERT_TRUE(mark(++syncId)) << program.stderrText();
    const std::vector<std::vector<uint8_t>> all = devices.received("Synth");
    const std::vector<std::vector<uint8_t>> heard(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::vector<uint8_t>> expected;
    for (int32_t n = 0; n < kFour; ++n) expected.push_back({0x90, static_cast<uint8_t>(kKey + n), 100});
    for (int32_t n = 0; n < kFour; ++n) expected.push_back({0x80, static_cast<uint8_t>(kKey + n), 0});
    expected.push_back({0x80, 0, 0});
    EXPECT_EQ(heard, expected) << heardText(heard) << "\n" << program.stderrText();
    if (tcpServer) {
      tcp.reset();
      tcpServer->sendSignal(SIGTERM);
      EXPECT_EQ(tcpServer->waitForExit(kStartLimit), 0) << tcpServer->stderrText();
    }
  }
  stopCleanly(server);
}

// A "/sched/flush" sent early in a pause, behind forty "/c_set"s sent in it
// (more than the engine reads in a block), still cancels the notes that
// fall due later in the pause: their ons wait for it as they would have
// without the pause. (The first block after the pause read thirty-two
// records and then ran what was due; the ons went out, and the flush, read
// a block later, cancelled only their ends: eight notes sounded on.)
TEST_F(DevicePauseOnJack, AFlushReadBehindMoreThanABlockOfCommandsAfterAPauseStillCancels) {
  size_t marks = 0;
  const auto mark = [&](int32_t id) {
    if (!client.sync(id, kReplyLimit)) return false;
    client.send(noteOff(0));
    return devices.waitReceived("Synth", ++marks);
  };
  ASSERT_TRUE(mark(1)) << server.process().stderrText();

  constexpr int32_t kNotes = 8;
  constexpr int32_t kSets = 40;
  const Clock::time_point begins = Clock::now() + 50ms;
  const auto at = [&](std::chrono::milliseconds fromBegin) {
    return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(begins + fromBegin - Clock::now()));
  };
  for (int32_t n = 0; n < kNotes; ++n) {
    client.send(scheduled(at(800ms), noteOn(kFirstKey + n)));
    client.send(scheduled(at(1300ms), noteOff(kFirstKey + n)));
  }
  ASSERT_TRUE(client.sync(2, kReplyLimit)) << "they wait in the scheduler";

  std::this_thread::sleep_until(begins);
  const Clock::time_point held = Clock::now();
  {
    HeldJackServer hold(jack);
    ASSERT_TRUE(hold.held()) << jack.error();
    // A fader moved over a quarter of a second.
    for (int32_t n = 0; n < kSets; ++n) {
      client.send(message("/c_set", {OscArg::int32(0), OscArg::float32(static_cast<float>(n) / kSets)}));
      std::this_thread::sleep_until(held + n * 250ms / kSets);
    }
    std::this_thread::sleep_until(held + 300ms);
    client.send(flush(nullptr));
    std::this_thread::sleep_until(held + 2200ms);
  }
  ASSERT_TRUE(jack.alive()) << jack.error();
  ASSERT_TRUE(mark(3)) << server.process().stderrText();
  const std::vector<std::vector<uint8_t>> heard = devices.received("Synth");
  EXPECT_EQ(heard, std::vector<std::vector<uint8_t>>(marks, {0x80, 0, 0})) << "no note of those due in the pause\n"
                                                                           << heardText(heard) << "\n"
                                                                           << server.process().stderrText();
  stopCleanly(server);
}

// Holds of the JACK server in a row, a synth running throughout and a timed
// "/sync" due in the third hold of each row: four holds of a second, three
// seconds apart (stalls the clock is re-anchored over), and for twelve
// seconds holds of 100 ms every second or of 60 ms every half second (too
// short for a re-anchor: the clock rides over them). The device lost the
// time of every hold; it did not deliver slowly, so the watchdog finds no
// rate skew across its windows, makes no cold switch, the synth runs on and
// answers "/n_query", and each "/sync" is answered "/synced". (Such holds
// once read as a device delivering three quarters of its rate, and the short
// ones as one at 0.9x: a cold switch discarded the World and answered the
// "/sync" with "/fail".)
TEST_F(DevicePauseOnJack, StallsInARowAreNoRateSkew) {
  client.send(message("/notify", {OscArg::int32(1)}));  // "/n_query" answers subscribers
  SynthDefBuilder def("tone");
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", Rate::Audio, {def.constant(440.f), def.constant(0.f)}, 1);
  def.addUnit("Out", Rate::Audio, {def.constant(0.f), SynthDefBuilder::output(osc)}, 0);
  client.send(message("/d_recv", {OscArg::blob(def.bytes(2))}));
  client.send(
      message("/s_new", {OscArg::string("tone"), OscArg::int32(kFirstSynth), OscArg::int32(0), OscArg::int32(0)}));
  ASSERT_TRUE(client.sync(1, kReplyLimit)) << server.process().stderrText();

  struct Row {
    const char* what;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds apart;
    int holds;
  };
  std::map<int32_t, int> expectedSyncs{{1, 1}};
  int32_t id = 10;
  int queries = 0;
  for (const Row row : {Row{"stalls of a second", 1000ms, 3000ms, 4}, Row{"100 ms every second", 100ms, 900ms, 12},
                        Row{"60 ms every half second", 60ms, 440ms, 24}}) {
    SCOPED_TRACE(row.what);
    const Clock::time_point begins = Clock::now() + 50ms;
    const auto due = std::chrono::duration_cast<std::chrono::microseconds>(begins + 2 * (row.hold + row.apart) +
                                                                           row.hold / 2 - Clock::now());
    const int32_t timed = ++id;
    client.send(bundle(ntpIn(due), {message("/sync", {OscArg::int32(timed)})}));
    for (int n = 0; n < row.holds; ++n) {
      const Clock::time_point held = begins + n * (row.hold + row.apart);
      std::this_thread::sleep_until(held);
      HeldJackServer hold(jack);
      ASSERT_TRUE(hold.held()) << jack.error();
      std::this_thread::sleep_until(held + row.hold);
    }
    // The windows that held the last holds close.
    std::this_thread::sleep_for(3000ms);
    ASSERT_TRUE(jack.alive()) << jack.error();

    client.send(message("/n_query", {OscArg::int32(kFirstSynth)}));
    ++queries;
    const int32_t plain = ++id;
    ASSERT_TRUE(client.sync(plain, kReplyLimit)) << server.process().stderrText();
    expectedSyncs[timed] = 1;
    expectedSyncs[plain] = 1;
    client.send(message("/status"));
    const auto status = client.waitFor("/status.reply", kReplyLimit);
    ASSERT_TRUE(status) << server.process().stderrText();
    const std::vector<DecodedOscMessage> all = client.received();
    const std::string log = server.process().stderrText();
    EXPECT_EQ(status->args.at(2).asInt32(), 1) << "the synth runs on\n" << log;
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const DecodedOscMessage& m) {
                              return m.address == "/n_info" && !m.args.empty() && m.args[0].asInt32() == kFirstSynth;
                            }),
              queries)
        << "the synth answers every \"/n_query\"\n"
        << log;
    EXPECT_EQ(countsOf(all, "/synced"), expectedSyncs) << log;
    EXPECT_FALSE(std::any_of(all.begin(), all.end(), [](const DecodedOscMessage& m) {
      return m.address == "/orvane/statechange" && !m.args.empty() && m.args[0].asText() == "restarting";
    })) << log;
    EXPECT_EQ(log.find("rate skew"), std::string::npos) << log;
  }
  stopCleanly(server);
}

// The program whose only way in is the shared-memory peer plane, on a JACK
// dummy server of its own with the same instrument; the test is the peer.
class PeerPlanePauseOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack.ready()) << jack.error();
    ASSERT_TRUE(instrument) << "no instrument on the JACK server";
    ASSERT_TRUE(server.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(port) + ")", kStartLimit))
        << server.stderrText();
    // The plane is there once the banner is.
    peer = std::make_unique<PeerTransportClient>(port);
    ASSERT_TRUE(peer->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)})));
    ASSERT_TRUE(server.waitForStderr("out=[t_synth]", kReplyLimit)) << server.stderrText();
  }
  void TearDown() override {
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  }

  // A note off sent after everything before it was performed: once the
  // instrument has it, it has every note handed on before it.
  bool mark(int32_t id) {
    if (!peer->send(message("/sync", {OscArg::int32(id)})) || !peer->waitFor("/synced") || !peer->send(noteOff(0)))
      return false;
    return hearsMarks(devices, ++marks);
  }

  JackDummyServer jack{"ovpeerpause"};
  JackMidiDevices devices{"t"};
  const bool instrument = devices.ok() && devices.addSink("Synth");
  const uint16_t port = pickUdpPort();
  ServerProcess server{{"-u", std::to_string(port), "--audio-driver", "JACK", "-z", "128", "--shm-commands"},
                       {"ORVANE_MIDI_API=jack"}};
  std::unique_ptr<PeerTransportClient> peer;
  size_t marks = 0;
};

// What the peer writes while the device is held counts as sent when it was
// written, as a UDP client's does. Each row times notes from the moment O
// the JACK server is held for a second, and the peer writes while it is:
//  - notes on at O + 0.6 s and their ends at O + 1.5 s, "/sched/flush" at
//    O + 0.15 s, before any of them fell due: no note reaches the
//    instrument;
//  - the same, with 300 "/c_set"s written at O + 0.2 s and the flush at
//    O + 0.3 s behind them: the plane moves what their answers' room lets
//    it in the hold and the rest waits in the peer's ring; still no note;
//  - ends timed at O + 0.6 s, their notes on written plainly at O + 0.2 s:
//    each note ends after it began.
//  - the same notes on right behind a bundle refused in the hold (the peer
//    holds all it may behind cut bundles a minute ahead): the refusal is
//    answered within the hold, and each note ends after it began.
// (The plane's ring was read only after a block: what the peer wrote in the
// hold counted as sent when the blocks came back, after the notes due in
// it. The flush let four notes on through and cancelled their ends; the
// plain notes on came after their ends and sounded on. Behind a refusal all
// the peer wrote waited for the gateway to hand the refusal on, which it did
// only after a block: a flush written in the hold went in after what it
// should have cancelled had played. Behind the "/c_set"s that waited in
// the peer's ring, the flush counted as sent when the plane took it, after
// the blocks came back: the four notes on played and their ends were
// cancelled.)
TEST_F(PeerPlanePauseOnJack, WhatThePeerWritesDuringAHoldCountsAsSentWhenWritten) {
  ASSERT_TRUE(mark(1)) << server.stderrText();
  constexpr int32_t kFour = 4;
  constexpr int32_t kFirstPeerKey = 60;
  enum class Written { FlushBeforeNotes, FlushBehindALoad, PlainNotesOn };
  struct Row {
    const char* what;
    Written written;
    bool behindARefusal = false;
  };
  // A bundle cut for its answers (forty reads of a thousand values) and of
  // some 64 KB, so that a few dozen are past what all clients may hold.
  const auto bulkyCutBundle = [](uint64_t when, int32_t syncId) {
    std::vector<Bytes> elements(40, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1000)}));
    elements.push_back(message("/d_recv", {OscArg::blob(std::vector<uint8_t>(60'000, 0))}));
    elements.push_back(message("/sync", {OscArg::int32(syncId)}));
    return bundle(when, elements);
  };
  int32_t syncId = 10;
  size_t notesPlayed = 0;  // ons and offs the rows before let through
  for (const Row row :
       {Row{"a flush", Written::FlushBeforeNotes}, Row{"a flush behind a load", Written::FlushBehindALoad},
        Row{"plain notes on", Written::PlainNotesOn},
        Row{"plain notes on behind a refusal", Written::PlainNotesOn, true}}) {
    SCOPED_TRACE(row.what);
    const uint64_t minuteAhead = ntpIn(60'000ms);
    if (row.behindARefusal) {
      for (int32_t n = 0; n < 40; ++n) ASSERT_TRUE(peer->send(bulkyCutBundle(minuteAhead, 1000 + n)));
      const int32_t fence = ++syncId;
      ASSERT_TRUE(peer->send(message("/sync", {OscArg::int32(fence)})));
      const TransportClient::Replies replies = peer->takeThrough(
          [&](const DecodedOscMessage& m) { return m.address == "/synced" && m.args.at(0).asInt32() == fence; });
      ASSERT_TRUE(std::any_of(replies.begin(), replies.end(),
                              [](const DecodedOscMessage& m) {
                                return m.address == "/fail" && m.args.size() > 1 &&
                                       m.args[1].asText().rfind("Held", 0) == 0;
                              }))
          << "the peer holds all it may\n"
          << server.stderrText();
    }
    const Clock::time_point begins = Clock::now() + 50ms;
    const auto at = [&](std::chrono::milliseconds fromBegin) {
      return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(begins + fromBegin - Clock::now()));
    };
    const bool flushes = row.written != Written::PlainNotesOn;
    for (int32_t n = 0; n < kFour; ++n) {
      if (flushes) {
        ASSERT_TRUE(peer->send(scheduled(at(600ms), noteOn(kFirstPeerKey + n))));
      }
      ASSERT_TRUE(peer->send(scheduled(at(flushes ? 1500ms : 600ms), noteOff(kFirstPeerKey + n))));
    }
    ASSERT_TRUE(mark(++syncId)) << "they wait in the scheduler\n" << server.stderrText();

    std::this_thread::sleep_until(begins);
    const Clock::time_point held = Clock::now();
    {
      HeldJackServer hold(jack);
      ASSERT_TRUE(hold.held()) << jack.error();
      if (row.written == Written::FlushBeforeNotes) {
        std::this_thread::sleep_until(held + 150ms);
        ASSERT_TRUE(peer->send(flush(nullptr)));
      } else if (row.written == Written::FlushBehindALoad) {
        std::this_thread::sleep_until(held + 200ms);
        for (int32_t n = 0; n < 300; ++n)
          ASSERT_TRUE(peer->send(message("/c_set", {OscArg::int32(0), OscArg::float32(0.5f)})));
        std::this_thread::sleep_until(held + 300ms);
        ASSERT_TRUE(peer->send(flush(nullptr)));
      } else {
        std::this_thread::sleep_until(held + 200ms);
        if (row.behindARefusal) {
          ASSERT_TRUE(peer->send(bulkyCutBundle(minuteAhead, 2000)));
        }
        for (int32_t n = 0; n < kFour; ++n) ASSERT_TRUE(peer->send(noteOn(kFirstPeerKey + n)));
        if (row.behindARefusal) {
          // The plane answers the refusal at once, blocks or none; what the
          // peer wrote after it waited for that.
          bool answered = false;
          while (!answered && Clock::now() < held + 900ms) {
            const TransportClient::Replies all = peer->received();
            answered = std::any_of(all.begin(), all.end(), [](const DecodedOscMessage& m) {
              return m.address == "/fail" && m.args.size() > 2 && m.args[0].asText() == "/sync" &&
                     m.args[2].asInt32() == 2000;
            });
            if (!answered) std::this_thread::sleep_for(5ms);
          }
          EXPECT_TRUE(answered) << "the refusal waited for the blocks to come back\n" << server.stderrText();
        }
      }
      std::this_thread::sleep_until(held + 1000ms);
    }
    ASSERT_TRUE(jack.alive()) << jack.error();
    // Past every time of the row.
    std::this_thread::sleep_until(begins + 1600ms);
    ASSERT_TRUE(mark(++syncId)) << server.stderrText();
    const std::vector<std::vector<uint8_t>> heard = devices.received("Synth");
    if (flushes) {
      EXPECT_EQ(heard, std::vector<std::vector<uint8_t>>(marks, {0x80, 0, 0})) << "no note of those due in the hold\n"
                                                                               << heardText(heard) << "\n"
                                                                               << server.stderrText();
    } else {
      notesPlayed += 2 * kFour;
      EXPECT_TRUE(everyNoteEnded(heard)) << heardText(heard) << "\n" << server.stderrText();
      EXPECT_EQ(heard.size(), marks + notesPlayed) << heardText(heard);
    }
  }
}

// Whether a message answers the "/clock/tempo/get" of a tag: its reply, or
// a "/fail" of it.
bool answersQuery(const DecodedOscMessage& m, int32_t tag) {
  const bool reply = m.address == "/clock/tempo.reply";
  const bool fail = m.address == "/fail" && !m.args.empty() && m.args[0].asText() == "/clock/tempo/get";
  return (reply || fail) && !m.args.empty() && m.args.back().asInt32() == tag;
}

// Two "/clock/tempo/get" timed with "/schedule" at O + 0.3 H and O + 0.7 H,
// the device held from O for H and "/sched/flush" sent at O + 0.5 H: the
// first fell due before the flush was sent, so its reply comes first, then
// the second's one answer (the flush's "/fail" of it, or its reply where
// the flush reached the program only after its time). Holds of 0.14 s and
// 2.2 s over UDP, and of 0.14 s over TCP, to a second program on the same
// JACK server. (The flush wrote its "/fail" for the OUT ring at once, while
// the first query's reply left after everything the OUT ring held: the
// "/fail" of the later one came first.)
TEST_F(DevicePauseOnJack, AQueryThatFellDueInAHoldIsAnsweredBeforeTheFlushCancelsALaterOne) {
  struct Row {
    std::chrono::milliseconds hold;
    bool overTcp;
  };
  int32_t syncId = 1;
  int32_t first = 101;
  for (const Row row : {Row{140ms, false}, Row{2200ms, false}, Row{140ms, true}}) {
    SCOPED_TRACE(std::to_string(row.hold.count()) + (row.overTcp ? " ms over TCP" : " ms over UDP"));
    std::unique_ptr<ServerProcess> tcpServer;
    std::unique_ptr<TransportClient> sender;
    if (row.overTcp) {
      uint16_t tcpPort = 0;
      tcpServer = startTcpProgram(tcpPort);
      ASSERT_TRUE(tcpServer);
      sender = std::make_unique<TcpTransportClient>(tcpPort);
    } else {
      sender = std::make_unique<UdpTransportClient>(server.port());
    }
    ServerProcess& program = row.overTcp ? *tcpServer : server.process();
    const int32_t second = first + 100;
    const auto synced = [&](int32_t id) {
      EXPECT_TRUE(sender->send(message("/sync", {OscArg::int32(id)})));
      const TransportClient::Replies taken = sender->takeThrough([id](const DecodedOscMessage& m) {
        return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == id;
      });
      return taken;
    };
    const TransportClient::Replies ready = synced(++syncId);
    ASSERT_FALSE(ready.empty()) << program.stderrText();
    ASSERT_EQ(ready.back().address, "/synced") << program.stderrText();

    const Clock::time_point origin = Clock::now() + 100ms;
    const auto at = [&](std::chrono::milliseconds fromOrigin) {
      return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(origin + fromOrigin - Clock::now()));
    };
    ASSERT_TRUE(sender->send(scheduled(at(row.hold * 3 / 10), tempoGet(first))));
    ASSERT_TRUE(sender->send(scheduled(at(row.hold * 7 / 10), tempoGet(second))));
    std::this_thread::sleep_until(origin);
    {
      HeldJackServer held(jack);
      ASSERT_TRUE(held.held()) << jack.error();
      std::this_thread::sleep_until(origin + row.hold / 2);
      ASSERT_TRUE(sender->send(flush(nullptr)));
      std::this_thread::sleep_until(origin + row.hold);
    }
    ASSERT_TRUE(jack.alive()) << jack.error();

    // Everything through the second's answer, then through a "/sync" sent
    // after it: the first's reply is among the first, and no answer of
    // either comes again.
    const TransportClient::Replies heard =
        sender->takeThrough([second](const DecodedOscMessage& m) { return answersQuery(m, second); });
    ASSERT_FALSE(heard.empty()) << program.stderrText();
    ASSERT_TRUE(answersQuery(heard.back(), second)) << "no answer to the later query\n" << program.stderrText();
    const auto answered = [](const TransportClient::Replies& replies, int32_t tag) {
      return std::count_if(replies.begin(), replies.end(),
                           [tag](const DecodedOscMessage& m) { return answersQuery(m, tag); });
    };
    EXPECT_EQ(answered(heard, first), 1) << "the first query's reply did not come before the later one's "
                                         << heard.back().address << " " << argsText(heard.back().args);
    for (const DecodedOscMessage& m : heard) {
      if (answersQuery(m, first)) {
        EXPECT_EQ(m.address, "/clock/tempo.reply") << argsText(m.args);
      }
    }
    const TransportClient::Replies after = synced(++syncId);
    ASSERT_FALSE(after.empty()) << program.stderrText();
    EXPECT_EQ(after.back().address, "/synced") << program.stderrText();
    EXPECT_EQ(answered(after, first) + answered(after, second), 0) << "a query answered twice";
    first += 1000;
    if (tcpServer) {
      sender.reset();
      tcpServer->sendSignal(SIGTERM);
      EXPECT_EQ(tcpServer->waitForExit(kStartLimit), 0) << tcpServer->stderrText();
    }
  }
  stopCleanly(server);
}

// "/midi/clock/beat" of 2 s (a tick each 83 ms), the device held from its
// first tick and "/sched/flush" "clock" sent 0.95 s into the hold: the
// ticks that fell due before the flush was sent are timed packets like any
// other, and play, late; those still to come then are cancelled. The same
// whether the device wakes from a pause (a hold of 1.25 s) or the hold
// lasts until the watchdog reopens it, a cold switch that hands the flush
// on. (The ticks due in the hold waited in the clock's own list, which the
// flush emptied whatever their time: one tick of the twelve played; and
// once the pause was mended, the reopen still handed the flush on without
// its time.)
TEST_F(DevicePauseOnJack, AClockFlushSentInAHoldLeavesTheTicksThatFellDueBeforeIt) {
  static constexpr std::string_view kStalled = "[watchdog] audio device stalled";
  const std::vector<uint8_t> tick{0xF8};
  const auto ticks = [&] {
    const std::vector<std::vector<uint8_t>> heard = devices.received("Synth");
    return static_cast<int64_t>(std::count(heard.begin(), heard.end(), tick));
  };
  // What is sent before the connection reaches JACK's graph waits: one goes
  // out first, so that the ticks leave when they are due.
  client.send(noteOff(0));
  ASSERT_TRUE(devices.waitReceived("Synth", 1)) << server.process().stderrText();

  // The watchdog's verdicts that the device stalled, so far.
  const auto stalls = [&] {
    const std::string text = server.process().stderrText();
    size_t n = 0;
    for (size_t at = text.find(kStalled); at != std::string::npos; at = text.find(kStalled, at + 1)) ++n;
    return n;
  };
  struct Row {
    const char* what;
    Clock::duration hold;
    bool reopened;  // past the watchdog's verdict of a stall (2.5 s): it reopens the device
  };
  constexpr auto kBeat = 2000ms;
  constexpr int64_t kTicks = 24;
  int32_t syncId = 2;
  for (const Row row : {Row{"a pause", 1250ms, false}, Row{"the watchdog's reopen", 3500ms, true}}) {
    SCOPED_TRACE(row.what);
    const int64_t before = ticks();
    const size_t heardBefore = devices.received("Synth").size();
    const size_t stallsBefore = stalls();
    const Clock::time_point sent = Clock::now();
    client.send(message("/midi/clock/beat", {OscArg::string("*"), OscArg::float64(2000.0)}));
    ASSERT_TRUE(devices.waitReceived("Synth", heardBefore + 1)) << server.process().stderrText();
    // The first tick is timed between the beat's sending and its hearing
    // (give or take the blocks a device renders ahead).
    const Clock::time_point heard = Clock::now();
    constexpr auto kAhead = 50ms;
    Clock::time_point flushed;
    {
      HeldJackServer hold(jack);
      ASSERT_TRUE(hold.held()) << jack.error();
      std::this_thread::sleep_until(heard + 950ms);
      flushed = Clock::now();
      client.send(flush("clock"));
      std::this_thread::sleep_until(heard + row.hold);
    }
    ASSERT_TRUE(jack.alive()) << jack.error();
    // Past the last tick's time, and then a note off sent after everything
    // before it was performed: once the instrument has it, it has every
    // tick. A "/sync" a switch discards is answered "/fail": sent again.
    std::this_thread::sleep_until(heard + kAhead + kBeat + 200ms);
    const auto answered = [&](int32_t id) -> std::optional<bool> {
      const auto ofId = [id](const DecodedOscMessage& m) {
        return !m.args.empty() && m.args.back().asInt32() == id &&
               (m.address == "/synced" || (m.address == "/fail" && m.args[0].asText() == "/sync"));
      };
      client.send(message("/sync", {OscArg::int32(id)}));
      if (!client.waitUntil(
              [&](const std::vector<DecodedOscMessage>& all) { return std::any_of(all.begin(), all.end(), ofId); },
              kStartLimit))
        return std::nullopt;
      const std::vector<DecodedOscMessage> all = client.received();
      return std::find_if(all.begin(), all.end(), ofId)->address == "/synced";
    };
    std::optional<bool> synced;
    for (int attempt = 0; attempt < 8 && !(synced && *synced); ++attempt) synced = answered(++syncId);
    ASSERT_TRUE(synced && *synced) << server.process().stderrText();
    const size_t marks = marksHeard(devices) + 1;
    client.send(noteOff(0));
    ASSERT_TRUE(hearsMarks(devices, marks)) << server.process().stderrText();
    if (row.reopened) {
      for (const auto giveUp = Clock::now() + kReplyLimit; stalls() == stallsBefore && Clock::now() < giveUp;)
        std::this_thread::sleep_for(10ms);
      EXPECT_GT(stalls(), stallsBefore) << "no reopen\n" << server.process().stderrText();
    }

    // Tick i is due at t0 + i * 2 s / 24, with t0 between `sent` and `heard`.
    const auto dueBy = [&](Clock::duration sinceFirst) {
      return std::min(kTicks, static_cast<int64_t>(sinceFirst * kTicks / kBeat) + 1);
    };
    // Those surely due before the flush was sent play; those due half a
    // second after it do not (the flush came to the program by then).
    const int64_t played = ticks() - before;
    EXPECT_GE(played, dueBy(flushed - heard - kAhead)) << server.process().stderrText();
    EXPECT_LE(played, dueBy(flushed + 500ms - sent)) << server.process().stderrText();
  }
  stopCleanly(server);
}

}  // namespace
}  // namespace orvane::test
