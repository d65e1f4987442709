// The MIDI bridge in the real program: on a machine without any MIDI back
// end, and on a private JACK server whose MIDI ports a test client plays.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/jack_dummy_server.h"
#include "fixtures/jack_midi_device.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

void stopCleanly(RunningServer& server) {
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

// Two ways to have no back end whatever the machine has: JACK alone asked
// for with no JACK server by that name (ALSA is never tried then, so a
// machine with a sequencer changes nothing), and MIDI turned off.
class MidiProgramWithoutBackEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(MidiProgramWithoutBackEnd, ItListsNoPortsAndStaysQuiet) {
  const std::string none = "ov_nomidi_" + std::to_string(::getpid());
  RunningServer server({"-z", "128"}, {std::string("ORVANE_MIDI_API=") + GetParam(), "JACK_DEFAULT_SERVER=" + none,
                                       "JACK_NO_START_SERVER=1"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());

  client.send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  auto reply = client.waitFor("/midi/ports.reply");
  ASSERT_TRUE(reply) << server.process().stderrText();
  EXPECT_EQ(reply->args, (std::vector<OscArg>{OscArg::int32(0), OscArg::int32(0)}));
  auto ack = client.waitFor("/midi/notify/subscribe.reply");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->args, (std::vector<OscArg>{OscArg::int32(7)}));
  // Again: the acknowledgement only.
  client.send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client.waitFor("/midi/notify/subscribe.reply"));
  ASSERT_TRUE(client.sync(1));
  size_t lists = 0;
  for (const auto& m : client.received()) lists += m.address == "/midi/ports.reply";
  EXPECT_EQ(lists, 1u);

  // Each refresh adds its port line and nothing else: the missing back end
  // is not probed again.
  const size_t before = server.process().stderrText().size();
  for (int i = 0; i < 3; ++i) client.send(message("/midi/refresh"));
  // The broadcasts leave by another path than the answers to commands, so
  // they are counted over everything received, wherever they fell.
  ASSERT_TRUE(client.waitUntil([](const std::vector<DecodedOscMessage>& all) {
    return std::count_if(all.begin(), all.end(), [](const auto& m) { return m.address == "/midi/ports"; }) == 3;
  })) << server.process().stderrText();
  // The lines are printed on the server's own time: wait for the third. A
  // loaded machine may add the clock's own lines; only back-end words fail.
  const std::string line = "[midi] ports: in=[] out=[]";
  std::vector<std::string> midiLines;
  std::string added;
  for (int i = 0; i < 200 && midiLines.size() < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    added = server.process().stderrText().substr(before);
    midiLines.clear();
    std::istringstream lines(added);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("[midi]", 0) == 0) midiLines.push_back(l);
  }
  EXPECT_EQ(midiLines, (std::vector<std::string>{line, line, line})) << added;
  for (const char* word : {"JACK", "jack", "ALSA", "alsa", "RtMidi"})
    EXPECT_EQ(added.find(word), std::string::npos) << word << " in: " << added;
  stopCleanly(server);
}

INSTANTIATE_TEST_SUITE_P(MidiProgram, MidiProgramWithoutBackEnd, ::testing::Values("jack", "none"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "jack" ? "JackWithoutAServer" : "MidiTurnedOff";
                         });

class MidiJackProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack.ready()) << jack.error();
    ASSERT_TRUE(devices.ok());
    ASSERT_TRUE(devices.addSource("Beat"));
    ASSERT_TRUE(devices.addSink("Synth"));
    server = std::make_unique<RunningServer>(std::vector<std::string>{"-z", "64"},
                                             std::vector<std::string>{"ORVANE_MIDI_API=jack"});
    ASSERT_TRUE(server->up()) << server->process().stderrText();
    client = std::make_unique<OscClient>(server->port());
  }
  void TearDown() override {
    client.reset();
    if (server && server->up() && server->process().running()) stopCleanly(*server);
  }

  // Plays MIDI clock on a source at a tempo, by the wall clock.
  void playClock(const std::string& source, double bpm, int ticks) {
    const auto period = std::chrono::duration<double>(60.0 / bpm / 24.0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * i));
      devices.send(source, {0xF8});
    }
  }

  JackDummyServer jack{"ovmidiprog"};
  JackMidiDevices devices{"t"};
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<OscClient> client;
};

TEST_F(MidiJackProgram, PortsClockFollowingAndClockOutput) {
  client->send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  auto reply = client->waitFor("/midi/ports.reply");
  ASSERT_TRUE(reply) << server->process().stderrText();
  EXPECT_EQ(reply->args, (std::vector<OscArg>{OscArg::int32(1), OscArg::string("t_beat"), OscArg::int32(0),
                                              OscArg::int32(1), OscArg::string("t_synth"), OscArg::int32(0)}));
  ASSERT_TRUE(client->waitFor("/midi/notify/subscribe.reply"));

  client->send(message("/midi/in/enable", {OscArg::string("t_beat"), OscArg::int32(1)}));
  client->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
  ASSERT_TRUE(client->waitFor("/midi/ports"));
  ASSERT_TRUE(client->waitFor("/midi/ports"));
  ASSERT_TRUE(server->process().waitForStderr("[midi] ports: in=[t_beat] out=[t_synth]", kReplyLimit));

  // Clock in at 120 BPM: a MIDI timeline appears for the port (announced to
  // clock subscribers) and follows the tempo.
  client->send(message("/clock/notify/subscribe"));
  ASSERT_TRUE(client->sync(1));
  playClock("Beat", 120.0, 96);
  auto timelineOf = [](const osc_codec::DecodedOscMessage& m) -> std::optional<float> {
    for (size_t i = 0; i + 2 < m.args.size(); i += 6)
      if (m.args[i].asText() == "midi:t_beat") return m.args[i + 2].asFloat32();
    return std::nullopt;
  };
  ASSERT_TRUE(client->waitUntil([&](const auto& got) {
    for (const auto& m : got)
      if (m.address == "/clock/timelines" && timelineOf(m)) return true;
    return false;
  })) << server->process().stderrText();
  client->send(message("/clock/timelines/get"));
  const auto list = client->waitFor("/clock/timelines.reply");
  ASSERT_TRUE(list);
  const std::optional<float> tempo = timelineOf(*list);
  ASSERT_TRUE(tempo);
  // Ticks are timed where they arrive: a loaded machine bunches a few.
  EXPECT_NEAR(*tempo, 120.0f, 12.0f);

  // Clock out: one beat of 500 ms is 24 clock bytes on the output.
  const size_t before = devices.received("Synth").size();
  client->send(message("/midi/clock/beat", {OscArg::string("*"), OscArg::float32(500.0f)}));
  ASSERT_TRUE(devices.waitReceived("Synth", before + 24));
  std::this_thread::sleep_for(700ms);
  const auto got = devices.received("Synth");
  ASSERT_EQ(got.size(), before + 24);
  for (size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i], std::vector<uint8_t>{0xF8});
}

// Beats no scheduler can hold, a list filled with far beats, and a flush:
// none of them silences the clock output for what comes after.
TEST_F(MidiJackProgram, ClockOutputOutlivesFarBeatsAFullListAndAFlush) {
  client->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
  ASSERT_TRUE(server->process().waitForStderr("[midi] ports: in=[t_beat] out=[t_synth]", kReplyLimit))
      << server->process().stderrText();
  const auto beat = [&](double ms) {
    client->send(message("/midi/clock/beat", {OscArg::string("*"), OscArg::float64(ms)}));
  };
  const auto flushClock = [&] { client->send(message("/sched/flush", {OscArg::string("clock")})); };
  // A normal beat after each case sends its 24 clock bytes, and no more.
  const auto oneBeatArrives = [&](const char* after) {
    const size_t before = devices.received("Synth").size();
    beat(300.0);
    EXPECT_TRUE(devices.waitReceived("Synth", before + 24)) << after << "\n" << server->process().stderrText();
    std::this_thread::sleep_for(500ms);
    const auto got = devices.received("Synth");
    EXPECT_EQ(got.size(), before + 24) << after;
    for (size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i], std::vector<uint8_t>{0xF8}) << after;
  };

  // Past the end of the NTP era: refused, with one line for all 70.
  for (int i = 0; i < 70; ++i) beat(1e300);
  flushClock();
  oneBeatArrives("70 beats of 1e300 ms and a flush");
  ASSERT_TRUE(server->process().waitForStderr("refused", kReplyLimit)) << server->process().stderrText();
  const std::string err = server->process().stderrText();
  size_t lines = 0;
  for (size_t at = err.find("MIDI clock: a beat of"); at != std::string::npos;
       at = err.find("MIDI clock: a beat of", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;

  // Days ahead, which the scheduler holds: 70 fill the list, the newest
  // beat still goes out. The first tick of each is due at once: those are
  // let out before.
  for (int i = 0; i < 70; ++i) beat(1e9);
  ASSERT_TRUE(client->sync(2));
  std::this_thread::sleep_for(500ms);
  oneBeatArrives("70 beats of 1e9 ms");

  // A flush drops the rest of a beat under way: once its first tick is
  // out, at most a few of its 24 follow.
  flushClock();
  ASSERT_TRUE(client->sync(3));
  const size_t before = devices.received("Synth").size();
  beat(3000.0);
  ASSERT_TRUE(devices.waitReceived("Synth", before + 1)) << server->process().stderrText();
  flushClock();
  std::this_thread::sleep_for(3500ms);
  EXPECT_LE(devices.received("Synth").size(), before + 12);
  oneBeatArrives("a flush in the middle of a beat");
}

// A controller plays clock while its input is opened and closed over and
// over: the program died of it now and then on a loaded machine, when each
// input was a JACK client of its own and libjack let a late notice of one
// client's close unmap what the next client's thread waited on. The program
// answers throughout, and the input opened last still brings the
// controller's notes.
TEST_F(MidiJackProgram, AnInputClosedWhileClockFlowsNeverStopsIt) {
  client->send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client->waitFor("/midi/notify/subscribe.reply")) << server->process().stderrText();
  std::atomic<bool> stop{false};
  std::thread player([&] {
    while (!stop.load()) {
      for (int i = 0; i < 8; ++i) devices.send("Beat", {0xF8});
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto enableBeat = [&](int on, int32_t syncId) {
    client->send(message("/midi/in/enable", {OscArg::string("t_beat"), OscArg::int32(on)}));
    return client->sync(syncId);
  };
  int32_t syncId = 0;
  bool answered = true;
  for (int round = 0; round < 40 && answered; ++round) {
    answered = enableBeat(1, ++syncId);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
    answered = answered && enableBeat(0, ++syncId);
  }
  stop.store(true);
  player.join();
  ASSERT_TRUE(answered) << server->process().stderrText();
  ASSERT_TRUE(server->process().running()) << server->process().stderrText();

  ASSERT_TRUE(enableBeat(1, ++syncId)) << server->process().stderrText();
  // The connection made at open reaches JACK's graph a cycle or more later:
  // a note played before then goes nowhere, so it is played again.
  std::optional<osc_codec::DecodedOscMessage> note;
  for (int i = 0; i < 50 && !note; ++i) {
    devices.send("Beat", {0x90, 60, 100});
    note = client->waitFor("/midi/in/note_on", 200ms);
  }
  ASSERT_TRUE(note) << server->process().stderrText();
  EXPECT_EQ(note->args,
            (std::vector<OscArg>{OscArg::string("t_beat"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(100)}));
}

// A note on and its note off timed with "/schedule", and a cold switch to
// another rate between them: the note off still goes out, at its time. (It
// was once thrown away with the old World, and the note sounded on.)
TEST_F(MidiJackProgram, AScheduledNoteOffGoesOutAtItsTimeAcrossAColdSwitch) {
  client->send(message("/orvane/notify"));
  ASSERT_TRUE(client->waitFor("/orvane/notify.reply")) << server->process().stderrText();
  client->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
  ASSERT_TRUE(server->process().waitForStderr("out=[t_synth]", kReplyLimit)) << server->process().stderrText();
  // A message sent before the connection reaches JACK's graph waits in the
  // queue: one goes out first, so the timed ones leave when they are due.
  const auto note = [](const char* address, int32_t velocity) {
    return message(address, {OscArg::string("t_synth"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(velocity)});
  };
  client->send(note("/midi/out/note_off", 0));
  ASSERT_TRUE(devices.waitReceived("Synth", 1)) << server->process().stderrText();
  const auto scheduled = [](std::chrono::milliseconds ahead, const Bytes& packet) {
    return message("/schedule", {OscArg::int64(static_cast<int64_t>(ntpIn(ahead))), OscArg::blob(packet)});
  };

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  client->send(scheduled(300ms, note("/midi/out/note_on", 100)));
  client->send(scheduled(3000ms, note("/midi/out/note_off", 64)));
  std::this_thread::sleep_until(start + 1s);
  client->send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)}));

  // When each event was first seen at the sink (never before it came).
  std::vector<Clock::time_point> arrived;
  const Clock::time_point giveUp = start + 3s + kReplyLimit;
  while (arrived.size() < 2 && Clock::now() < giveUp) {
    const size_t n = devices.received("Synth").size() - 1;
    while (arrived.size() < n) arrived.push_back(Clock::now());
    std::this_thread::sleep_for(2ms);
  }
  const auto done = client->waitFor("/orvane/devices/switch.done", kReplyLimit);
  ASSERT_TRUE(done) << server->process().stderrText();
  EXPECT_EQ(done->args.at(0).asInt32(), 1) << argsText(done->args);
  ASSERT_EQ(arrived.size(), 2u) << "no note off\n" << server->process().stderrText();
  const std::vector<std::vector<uint8_t>> got = devices.received("Synth");
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x80, 60, 0}, {0x90, 60, 100}, {0x80, 60, 64}}));
  const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(start + 3s - arrived[1]);
  EXPECT_LT(early.count(), 100) << "ms before its time";
  // The World was rebuilt meanwhile.
  const auto statechanges = client->received();
  EXPECT_TRUE(std::any_of(statechanges.begin(), statechanges.end(), [](const DecodedOscMessage& m) {
    return m.address == "/orvane/statechange" && !m.args.empty() && m.args[0].asText() == "restarting";
  }));
}

// Runs of sysex sent back to back, as a patch or sample dump goes out: each
// message is more than a cycle's share of the queue to JACK, and the run is
// many times the queue. Every message reaches both outputs whole and in
// order; the sender waits for the queue to drain rather than drop.
TEST_F(MidiJackProgram, SysexRunsReachEveryOutputWhole) {
  ASSERT_TRUE(devices.addSink("Dump"));
  client->send(message("/midi/refresh"));
  client->send(message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(1)}));
  ASSERT_TRUE(server->process().waitForStderr("out=[t_synth, t_dump]", kReplyLimit)) << server->process().stderrText();
  // A message sent before the new connections reach JACK's graph waits in
  // the queue: one note goes out first, so the runs start on patched ports.
  client->send(
      message("/midi/out/note_on", {OscArg::string("*"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(1)}));
  ASSERT_TRUE(devices.waitReceived("Synth", 1) && devices.waitReceived("Dump", 1)) << server->process().stderrText();

  struct Run {
    int count;
    size_t bytes;
  };
  int32_t syncId = 0;
  size_t expected = 1;
  for (const Run run : {Run{20, 3000}, Run{40, 1000}, Run{20, 3000}}) {
    SCOPED_TRACE(std::to_string(run.count) + " of " + std::to_string(run.bytes) + " bytes");
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < run.count; ++i) {
      std::vector<uint8_t> sysex(run.bytes, 0);
      sysex.front() = 0xF0;
      for (size_t b = 1; b + 1 < sysex.size(); ++b) sysex[b] = static_cast<uint8_t>((b + i) % 128);
      sysex.back() = 0xF7;
      client->send(message("/midi/out/sysex", {OscArg::string("*"), OscArg::blob(sysex)}));
      sent.push_back(std::move(sysex));
    }
    ASSERT_TRUE(client->sync(++syncId)) << server->process().stderrText();
    expected += sent.size();
    for (const char* sink : {"Synth", "Dump"}) {
      EXPECT_TRUE(devices.waitReceived(sink, expected)) << sink << ": " << devices.received(sink).size() << "\n"
                                                        << server->process().stderrText();
      const auto got = devices.received(sink);
      ASSERT_EQ(got.size(), expected) << sink;
      for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[expected - sent.size() + i], sent[i]) << sink << " message " << i;
    }
  }
  EXPECT_EQ(server->process().stderrText().find("MIDI output:"), std::string::npos) << server->process().stderrText();
}

// The same run while the JACK server is held (a debugger, a hung server):
// nothing drains the queue, so what does not fit is refused after one
// bounded wait, and every refusal is counted in the log. What the queue took
// arrives once the server runs again: the two add up to the run.
TEST_F(MidiJackProgram, SysexRefusedByAHeldServerIsCounted) {
  client->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
  ASSERT_TRUE(server->process().waitForStderr("out=[t_synth]", kReplyLimit)) << server->process().stderrText();
  client->send(
      message("/midi/out/note_on", {OscArg::string("t_synth"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(1)}));
  ASSERT_TRUE(devices.waitReceived("Synth", 1)) << server->process().stderrText();

  constexpr int kRun = 20;
  ::kill(jack.pid(), SIGSTOP);
  std::vector<uint8_t> sysex(3000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  for (int i = 0; i < kRun; ++i)
    client->send(message("/midi/out/sysex", {OscArg::string("t_synth"), OscArg::blob(sysex)}));
  // The port list is answered by the thread that sends MIDI, after the run.
  client->send(message("/midi/ports/list"));
  const bool answered = client->waitFor("/midi/ports.reply").has_value();
  ::kill(jack.pid(), SIGCONT);
  ASSERT_TRUE(answered) << server->process().stderrText();

  // "[orvane] MIDI output: N message(s) dropped: ..." lines, added up.
  const auto refused = [&] {
    const std::string text = server->process().stderrText();
    const std::string head = "[orvane] MIDI output: ";
    int total = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
      total += std::atoi(text.c_str() + at + head.size());
    return total;
  };
  JackMidiDevices::settle();
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (refused() + static_cast<int>(devices.received("Synth").size()) - 1 < kRun &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(refused(), 0) << server->process().stderrText();
  EXPECT_EQ(refused() + static_cast<int>(devices.received("Synth").size()) - 1, kRun) << server->process().stderrText();
}

TEST_F(MidiJackProgram, HostilePacketsAndLongNamesNeverStopIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<uint8_t> blob(32, 0xAB);
  client->send(message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(1)}));
  const std::vector<Bytes> hostile = {
      message("/midi/clock/beat", {OscArg::float32(nan)}),
      message("/midi/clock/beat", {OscArg::string("*"), OscArg::float32(inf)}),
      message("/midi/clock/beat", {OscArg::string("*"), OscArg::float64(-1e300)}),
      message("/midi/clock/beat", {OscArg::string(std::string(500, 'p')), OscArg::int32(500)}),
      message("/midi/out/note_on", {OscArg::blob(blob), OscArg::blob(blob), OscArg::blob(blob), OscArg::blob(blob)}),
      message("/midi/in/enable", {OscArg::blob(blob), OscArg::float32(nan)}),
      message("/midi/out/raw", {OscArg::string("*"), OscArg::float64(1e300), OscArg::int64(-1)}),
      message("/midi/clock/sync", {OscArg::string(std::string(3000, 'x')), OscArg::int32(0)}),
      message("/midi/out/pitch_bend", {OscArg::string("*"), OscArg::float32(-inf), OscArg::float32(nan)}),
      message("/midi/no/such", {OscArg::int32(1)}),
      message("/midi"),
  };
  for (int round = 0; round < 3; ++round)
    for (const Bytes& packet : hostile) client->send(packet);
  ASSERT_TRUE(client->sync(1)) << server->process().stderrText();

  // Four inputs with long names playing clock: their timelines no longer fit
  // one "/clock/timelines" message, which is then not sent.
  client->send(message("/clock/notify/subscribe"));
  std::vector<std::string> longNames;
  for (char c : {'a', 'b', 'c', 'd'}) {
    longNames.push_back(std::string(200, c));
    ASSERT_TRUE(devices.addSource(longNames.back()));
  }
  client->send(message("/midi/in/enable", {OscArg::string("*"), OscArg::int32(1)}));
  ASSERT_TRUE(client->sync(2));
  for (int round = 0; round < 3; ++round) {
    for (const std::string& name : longNames) devices.send(name, {0xF8});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(client->sync(3)) << server->process().stderrText();
  for (const auto& m : client->received()) {
    if (m.address == "/clock/timelines") {
      EXPECT_LT(m.args.size(), 5u * 6u) << "all four never fit";
    }
  }
  EXPECT_TRUE(server->process().running());
}

// The JACK server goes away under the program and comes back under the same
// name with the same controller: the MIDI layer's client died with the old
// server, and a rescan that finds the server again opens a new one, lists
// its ports and opens every input again, as "*" asked. The ports lists are
// empty while the server is gone. The hot-plug watcher's client died too:
// it notices the server back by itself, so the inputs come back with no
// rescan asked at all.
TEST(MidiJackServerRestart, InputsComeBackAfterARescanFindsTheServerAgain) {
  auto jack = std::make_unique<JackDummyServer>("ovmidirestart");
  ASSERT_TRUE(jack->ready()) << jack->error();
  auto devices = std::make_unique<JackMidiDevices>("t");
  ASSERT_TRUE(devices->ok());
  ASSERT_TRUE(devices->addSource("Beat"));
  RunningServer server({"-z", "64"}, {"ORVANE_MIDI_API=jack"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  client.send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client.waitFor("/midi/notify/subscribe.reply")) << server.process().stderrText();
  client.send(message("/midi/in/enable", {OscArg::string("*"), OscArg::int32(1)}));
  ASSERT_TRUE(server.process().waitForStderr("[midi] ports: in=[t_beat]", kReplyLimit))
      << server.process().stderrText();

  // A note every 0.25 s until one comes in: the connection made at open
  // reaches JACK's graph a cycle or more later.
  const auto noteComesIn = [&] {
    const size_t from = client.received().size();
    for (int i = 0; i < 40; ++i) {
      devices->send("Beat", {0x90, 60, 100});
      if (client.waitUntil(
              [&](const std::vector<DecodedOscMessage>& all) {
                for (size_t m = from; m < all.size(); ++m)
                  if (all[m].address == "/midi/in/note_on" && all[m].args.size() == 4 &&
                      all[m].args[0] == OscArg::string("t_beat"))
                    return true;
                return false;
              },
              250ms))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(noteComesIn()) << server.process().stderrText();

  // The number of inputs "/midi/ports/list" answers.
  const auto inputsListed = [&]() -> std::optional<int32_t> {
    client.send(message("/midi/ports/list"));
    const auto reply = client.waitFor("/midi/ports.reply");
    if (!reply || reply->args.empty()) return std::nullopt;
    return reply->args[0].asInt32();
  };

  // The server stops, and comes back; three times: with a rescan asked
  // while it is gone and one when it is back; with one only when it is back
  // (the inputs of the old server may then still be open when the same names
  // come back); with none asked, the hot-plug watcher's alone.
  struct Round {
    const char* name;
    bool refreshWhileGone;
    bool refreshWhenBack;
  };
  int32_t syncId = 0;
  for (const Round& round : {Round{"a rescan asked while gone and when back", true, true},
                             Round{"a rescan asked when back", false, true}, Round{"no rescan asked", false, false}}) {
    SCOPED_TRACE(round.name);
    jack->stop(SIGTERM);
    // The test's own client died with the server: libjack crashes on such
    // a client when it is closed, so it is kept.
    static auto* const deadClients = new std::vector<std::unique_ptr<JackMidiDevices>>;
    deadClients->push_back(std::move(devices));
    if (round.refreshWhileGone) {
      client.send(message("/midi/refresh"));
      ASSERT_TRUE(client.sync(++syncId)) << server.process().stderrText();
      EXPECT_EQ(inputsListed(), std::optional<int32_t>(0)) << server.process().stderrText();
    }

    jack = std::make_unique<JackDummyServer>("ovmidirestart");
    ASSERT_TRUE(jack->ready()) << jack->error();
    devices = std::make_unique<JackMidiDevices>("t");
    ASSERT_TRUE(devices->ok());
    ASSERT_TRUE(devices->addSource("Beat"));
    if (round.refreshWhenBack) {
      client.send(message("/midi/refresh"));
      ASSERT_TRUE(client.sync(++syncId)) << server.process().stderrText();
      EXPECT_EQ(inputsListed(), std::optional<int32_t>(1)) << server.process().stderrText();
    }
    // Within ten seconds: the watcher looks once a second.
    ASSERT_TRUE(noteComesIn()) << server.process().stderrText();
  }

  const auto start = std::chrono::steady_clock::now();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(5s), 0) << server.process().stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace orvane::test
