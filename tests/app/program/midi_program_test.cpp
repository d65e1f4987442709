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
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/scheduler.h"
#include "fixtures/client_answers.h"
#include "fixtures/frame_client.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/jack_midi_device.h"
#include "fixtures/running_server_test.h"
#include "fixtures/transport_client.h"
#include "platform/midi_ports.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using platform::MidiDirection;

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

  // Each refresh adds its port line and nothing else: a JACK server that is
  // still missing is looked for by its socket alone, never through libjack.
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

  // A note message on channel 1 of the synth's port.
  static Bytes synthNote(const char* address, int32_t key, int32_t velocity) {
    return message(address, {OscArg::string("t_synth"), OscArg::int32(1), OscArg::int32(key), OscArg::int32(velocity)});
  }
  // The packet "/schedule"d for NTP time when.
  static Bytes scheduledAt(uint64_t when, const Bytes& packet) {
    return message("/schedule", {OscArg::int64(static_cast<int64_t>(when)), OscArg::blob(packet)});
  }
  // Opens the synth's port and sends one note off through it: a message sent
  // before the connection reaches JACK's graph waits in the queue, so timed
  // ones leave when they are due only once one has gone out.
  void openSynthOutput() {
    client->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
    ASSERT_TRUE(server->process().waitForStderr("out=[t_synth]", kReplyLimit)) << server->process().stderrText();
    client->send(synthNote("/midi/out/note_off", 0, 0));
    ASSERT_TRUE(devices.waitReceived("Synth", 1)) << server->process().stderrText();
  }

  // The status bytes of each key, in the order they came, of the notes the
  // synth's port received after the note off that opened it.
  static std::map<int32_t, std::vector<uint8_t>> statusesByKey(const std::vector<std::vector<uint8_t>>& got) {
    std::map<int32_t, std::vector<uint8_t>> byKey;
    for (size_t i = 1; i < got.size(); ++i)
      if (got[i].size() == 3) byKey[got[i][1]].push_back(got[i][0]);
    return byKey;
  }

  JackDummyServer jack{"ovmidiprog"};
  JackMidiDevices devices{"t"};
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<OscClient> client;
};

// An enable of an id that names no port (JACK's "client:port" form as
// jack_lsp prints it, a typo) opens nothing and is answered "/fail" with
// the address and why, to the client that sent it; "*" and a real id still
// open.
TEST_F(MidiJackProgram, AnEnableOfAnIdThatNamesNoPortIsAnsweredFail) {
  struct Row {
    const char* address;
    const char* id;
  };
  const Row rows[] = {
      {"/midi/out/enable", "t:Synth"},
      {"/midi/out/enable", "t_synht"},
      {"/midi/in/enable", "t:Beat"},
      {"/midi/in/enable", "t_beta"},
  };
  OscClient other(server->port());
  other.send(message("/midi/notify/subscribe", {OscArg::int32(1)}));
  ASSERT_TRUE(other.waitFor("/midi/notify/subscribe.reply")) << server->process().stderrText();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.address) + " " + row.id);
    const size_t from = client->received().size();
    client->send(message(row.address, {OscArg::string(row.id), OscArg::int32(1)}));
    std::optional<DecodedOscMessage> fail;
    ASSERT_TRUE(client->waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      for (size_t i = from; i < all.size(); ++i)
        if (all[i].address == "/fail") fail = all[i];
      return fail.has_value();
    })) << server->process().stderrText();
    ASSERT_EQ(fail->args.size(), 2u);
    EXPECT_EQ(fail->args[0], OscArg::string(row.address));
    EXPECT_NE(fail->args[1].asText().find(std::string("'") + row.id + "'"), std::string::npos)
        << fail->args[1].asText();
  }
  for (const auto& m : other.received()) EXPECT_NE(m.address, "/fail") << "another client's answer";
  client->send(message("/midi/ports/list"));
  const auto list = client->waitFor("/midi/ports.reply");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->args, (std::vector<OscArg>{OscArg::int32(1), OscArg::string("t_beat"), OscArg::int32(0),
                                             OscArg::int32(1), OscArg::string("t_synth"), OscArg::int32(0)}));

  const size_t from = client->received().size();
  client->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
  client->send(message("/midi/in/enable", {OscArg::string("*"), OscArg::int32(1)}));
  ASSERT_TRUE(server->process().waitForStderr("[midi] ports: in=[t_beat] out=[t_synth]", kReplyLimit))
      << server->process().stderrText();
  ASSERT_TRUE(client->sync(1));
  const auto all = client->received();
  for (size_t i = from; i < all.size(); ++i) EXPECT_NE(all[i].address, "/fail");
}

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

// A hundred notes timed to start together, a cold switch, and their note
// offs, each timed with "/schedule" for one time after them, sent one by one
// every 5 ms from the moment the switch begins, so that some reach the
// engine while the World is rebuilt: every note that sounds is ended, once, after it began.
// (A note off that came while no World was there was once lost, and its
// note sounded on.)
TEST_F(MidiJackProgram, EveryNoteOffScheduledWhileAColdSwitchRunsGoesOut) {
  client->send(message("/orvane/notify"));
  ASSERT_TRUE(client->waitFor("/orvane/notify.reply")) << server->process().stderrText();
  ASSERT_NO_FATAL_FAILURE(openSynthOutput());

  constexpr int32_t kNotes = 100;
  constexpr int32_t kFirstKey = 20;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const uint64_t onAt = ntpIn(2s);
  const uint64_t offAt = ntpIn(3s);
  for (int32_t n = 0; n < kNotes; ++n)
    client->send(scheduledAt(onAt, synthNote("/midi/out/note_on", kFirstKey + n, 100)));
  std::this_thread::sleep_until(start + 300ms);
  client->send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)}));
  // From the moment the switch begins the offs cover it whole.
  ASSERT_TRUE(awaitStateChange(*client, "restarting", 0, kReplyLimit)) << server->process().stderrText();
  const Clock::time_point restarting = Clock::now();
  for (int32_t n = 0; n < kNotes; ++n) {
    std::this_thread::sleep_until(restarting + n * 5ms);
    client->send(scheduledAt(offAt, synthNote("/midi/out/note_off", kFirstKey + n, 64)));
  }
  const auto done = client->waitFor("/orvane/devices/switch.done", kReplyLimit);
  ASSERT_TRUE(done) << server->process().stderrText();
  EXPECT_EQ(done->args.at(0).asInt32(), 1) << argsText(done->args);

  // Bounded: the offs are due within 3 s of the start, long before.
  (void)devices.waitReceived("Synth", 1 + 2 * kNotes);
  JackMidiDevices::settle();
  const std::vector<std::vector<uint8_t>> got = devices.received("Synth");
  std::map<int32_t, std::vector<uint8_t>> byKey = statusesByKey(got);
  int sounding = 0;
  for (int32_t n = 0; n < kNotes; ++n) {
    const std::vector<uint8_t>& events = byKey[kFirstKey + n];
    EXPECT_EQ(events, (std::vector<uint8_t>{0x90, 0x80})) << "key " << kFirstKey + n;
    if (events.size() == 1 && events[0] == 0x90) ++sounding;
  }
  EXPECT_EQ(sounding, 0) << "notes left sounding\n" << server->process().stderrText();
  EXPECT_EQ(got.size(), size_t{1 + 2 * kNotes});
}

// A sequencer with a look-ahead of 1.5 s plays a note every 5 ms for 5 s,
// each note on "/schedule"d at +1.5 s and its note off at +1.7 s: about 640
// events wait at once. Every note that starts at the instrument ends there.
// (Past 512 waiting events the scheduler once dropped note offs with only a
// log line, and about 170 notes sounded on.)
TEST_F(MidiJackProgram, EveryNoteOfALookAheadSequencerEnds) {
  ASSERT_NO_FATAL_FAILURE(openSynthOutput());

  // Each note's times follow from its place in the run, not from when it is
  // sent: a sender the machine holds up sends late, but what waits is the
  // same. A key comes again only 640 ms later, long after its note ended.
  constexpr int32_t kNotes = 1000;
  constexpr auto kPace = 5ms;
  constexpr uint64_t kNtpPerMs = (uint64_t{1} << 32) / 1000;
  const uint64_t first = ntpIn(1500ms);
  const auto start = std::chrono::steady_clock::now();
  for (int32_t n = 0; n < kNotes; ++n) {
    std::this_thread::sleep_until(start + n * kPace);
    const uint64_t on = first + static_cast<uint64_t>(n * kPace.count()) * kNtpPerMs;
    ASSERT_TRUE(client->send(scheduledAt(on, synthNote("/midi/out/note_on", n % 128, 100))));
    ASSERT_TRUE(client->send(scheduledAt(on + 200 * kNtpPerMs, synthNote("/midi/out/note_off", n % 128, 64))));
  }

  // Bounded: the last off is due 1.7 s after the last note was sent.
  (void)devices.waitReceived("Synth", 1 + 2 * kNotes);
  JackMidiDevices::settle();
  const std::vector<std::vector<uint8_t>> got = devices.received("Synth");
  std::map<int32_t, std::vector<uint8_t>> byKey = statusesByKey(got);
  int sounding = 0;
  for (const auto& [key, events] : byKey) {
    std::vector<uint8_t> expected;
    for (int32_t n = key; n < kNotes; n += 128) expected.insert(expected.end(), {0x90, 0x80});
    EXPECT_EQ(events, expected) << "key " << key;
    if (!events.empty() && events.back() == 0x90) ++sounding;
  }
  EXPECT_EQ(sounding, 0) << "notes left sounding";
  EXPECT_EQ(got.size(), size_t{1 + 2 * kNotes});
  for (const DecodedOscMessage& m : client->received()) EXPECT_NE(m.address, "/fail") << argsText(m.args);
}

// Over TCP, a note on "/schedule"d, a cut bundle timed after it, and its
// note off "/schedule"d after that, so held behind the bundle in the
// program's hand; then "/sched/flush" "synth", the bundles' tag: it
// cancels the bundle, not the note off, which goes out at its time as it
// would from the scheduler. (The flush once dropped the held note off with
// the bundle, and the note sounded on.)
TEST_F(MidiJackProgram, ABundlesFlushLeavesANoteOffHeldBehindACutBundle) {
  client.reset();
  server.reset();
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess tcpServer(
      {"-u", std::to_string(pickUdpPort()), "--headless", "-z", "64", "--tcp", std::to_string(tcpPort)},
      {"ORVANE_MIDI_API=jack"});
  ASSERT_TRUE(tcpServer.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << tcpServer.stderrText();
  TcpTransportClient stream(tcpPort);
  ASSERT_TRUE(stream.send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)})));
  ASSERT_TRUE(tcpServer.waitForStderr("out=[t_synth]", kReplyLimit)) << tcpServer.stderrText();
  // One goes out first: timed ones then leave when they are due.
  ASSERT_TRUE(stream.send(synthNote("/midi/out/note_off", 0, 0)));
  ASSERT_TRUE(devices.waitReceived("Synth", 1)) << tcpServer.stderrText();
  ASSERT_TRUE(stream.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1000), OscArg::int32(1)})));
  ASSERT_TRUE(stream.send(message("/sync", {OscArg::int32(1)})));
  ASSERT_TRUE(stream.waitFor("/synced")) << tcpServer.stderrText();

  const auto start = std::chrono::steady_clock::now();
  const uint64_t on = ntpIn(1000ms);
  constexpr uint64_t kNtpPerMs = (uint64_t{1} << 32) / 1000;
  std::vector<Bytes> reads(40, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1000)}));
  reads.push_back(message("/sync", {OscArg::int32(2)}));
  ASSERT_TRUE(stream.send(scheduledAt(on, synthNote("/midi/out/note_on", 60, 100))));
  ASSERT_TRUE(stream.send(bundle(on + 1500 * kNtpPerMs, reads)));
  ASSERT_TRUE(stream.send(scheduledAt(on + 2000 * kNtpPerMs, synthNote("/midi/out/note_off", 60, 64))));
  std::this_thread::sleep_until(start + 1200ms);
  ASSERT_TRUE(stream.send(message("/sched/flush", {OscArg::string("synth")})));

  // Bounded: the note off is due 3 s after the start.
  (void)devices.waitReceived("Synth", 3);
  JackMidiDevices::settle();
  const std::vector<std::vector<uint8_t>> got = devices.received("Synth");
  EXPECT_EQ(statusesByKey(got)[60], (std::vector<uint8_t>{0x90, 0x80})) << tcpServer.stderrText();
  tcpServer.sendSignal(SIGTERM);
  EXPECT_EQ(tcpServer.waitForExit(kStartLimit), 0) << tcpServer.stderrText();
}

// With the scheduler full, four note offs "/schedule"d for other notes are
// refused, and each "/fail" names its own note and time: the client can
// tell which to send again, and sent again at once all four reach the
// instrument. (The four answers were once the same "/fail"
// "/midi/out/note_off" "scheduler full", and the notes sounded on.)
TEST_F(MidiJackProgram, EachRefusedScheduledNoteOffIsNamedSoItsClientCanSendItAgain) {
  ASSERT_NO_FATAL_FAILURE(openSynthOutput());
  // An hour ahead, none falls due within the test: the store holds the
  // first 8,192 events and refuses what comes after, however fast the
  // machine. A "/sync" after each run keeps the datagrams within what the
  // server's socket holds.
  const uint64_t inAnHour = ntpIn(1h);
  constexpr auto kBound = static_cast<int32_t>(kSchedulerCapacity);
  for (int32_t id = 0; id < kBound; ++id) {
    ASSERT_TRUE(client->send(bundle(inAnHour, {message("/n_free", {OscArg::int32(id)})})));
    if (id % 32 == 31) {
      ASSERT_TRUE(client->sync(id)) << id << "\n" << server->process().stderrText();
    }
  }
  constexpr int32_t kFirstKey = 60;
  constexpr int32_t kNotes = 4;
  const uint64_t offAt = ntpIn(300ms);
  for (int32_t n = 0; n < kNotes; ++n)
    ASSERT_TRUE(client->send(scheduledAt(offAt, synthNote("/midi/out/note_off", kFirstKey + n, 0))));
  ASSERT_TRUE(client->sync(-1)) << server->process().stderrText();

  std::vector<std::string> texts;
  for (const DecodedOscMessage& m : client->received()) {
    if (m.address != "/fail") continue;
    ASSERT_EQ(m.args.size(), 2u) << argsText(m.args);
    EXPECT_EQ(m.args[0].asText(), "/midi/out/note_off");
    texts.push_back(m.args[1].asText());
  }
  ASSERT_EQ(texts.size(), static_cast<size_t>(kNotes)) << server->process().stderrText();
  // What a client reads from each answer: the note, which it sends again
  // at once, since its time will pass before the scheduler has room.
  static const std::regex refused(
      R"re(^scheduler full: \[ "/midi/out/note_off", "t_synth", 1, (\d+), 0 \] at NTP time (\d+)\.(\d{6})$)re");
  std::vector<int32_t> keys;
  for (const std::string& text : texts) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, refused)) << text;
    keys.push_back(std::stoi(match[1].str()));
    EXPECT_EQ(std::stoull(match[2].str()), offAt >> 32) << text;
  }
  EXPECT_EQ(keys, (std::vector<int32_t>{kFirstKey, kFirstKey + 1, kFirstKey + 2, kFirstKey + 3}));
  for (const int32_t key : keys) ASSERT_TRUE(client->send(synthNote("/midi/out/note_off", key, 0)));

  ASSERT_TRUE(devices.waitReceived("Synth", 1 + kNotes)) << server->process().stderrText();
  std::map<int32_t, std::vector<uint8_t>> byKey = statusesByKey(devices.received("Synth"));
  for (int32_t n = 0; n < kNotes; ++n)
    EXPECT_EQ(byKey[kFirstKey + n], std::vector<uint8_t>{0x80}) << "key " << kFirstKey + n;
}

// A sysex message of that many bytes, its body numbered by seed.
Bytes sysexOf(size_t bytes, int seed) {
  Bytes sysex(bytes, 0);
  sysex.front() = 0xF0;
  for (size_t b = 1; b + 1 < sysex.size(); ++b) sysex[b] = static_cast<uint8_t>((b + static_cast<size_t>(seed)) % 128);
  sysex.back() = 0xF7;
  return sysex;
}

bool isSyncedOf(const DecodedOscMessage& m, int32_t syncId) {
  return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == syncId;
}

// Whether a "/midi/ports" message shows the port of that id open.
std::optional<bool> portOpenIn(const DecodedOscMessage& m, MidiDirection direction, const std::string& id) {
  if (m.address != "/midi/ports" || m.args.empty()) return std::nullopt;
  size_t at = 0;
  if (direction == MidiDirection::Output) at = 1 + 2 * static_cast<size_t>(m.args[0].asInt32());
  if (at >= m.args.size()) return std::nullopt;
  const auto ports = static_cast<size_t>(m.args[at++].asInt32());
  for (size_t i = 0; i < ports && at + 1 < m.args.size(); ++i, at += 2)
    if (m.args[at].asText() == id) return m.args[at + 1].asInt32() != 0;
  return std::nullopt;
}

std::optional<bool> outputOpenIn(const DecodedOscMessage& m, const std::string& id) {
  return portOpenIn(m, MidiDirection::Output, id);
}

// Whether a "/midi/ports" message shows every output of the table open.
bool allOpenIn(const DecodedOscMessage& m, const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return outputOpenIn(m, id) == true; });
}

// Waits for a "/midi/ports" that arrived after the first `from` messages
// and shows each output of the table open or closed as it says.
bool portsBroadcastAfter(OscClient& client, size_t from, const std::vector<std::pair<std::string, bool>>& open) {
  return client.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
    for (size_t i = from; i < all.size(); ++i) {
      if (std::all_of(open.begin(), open.end(),
                      [&](const auto& o) { return outputOpenIn(all[i], o.first) == std::optional<bool>(o.second); }))
        return true;
    }
    return false;
  });
}

// A client of the program, whatever carries it: packets sent as a burst,
// and the addresses of the answers until a "/synced" and so many others have
// come (the port broadcasts that follow other changes left out). The
// "/synced" may come before the answers of the engine's own commands sent
// before it: those are answered on the control side, after the World's.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const std::vector<Bytes>& packets) = 0;
  virtual std::vector<std::string> answersUntilSynced(int32_t syncId, size_t others) = 0;
  // Subscribes, enables every output and waits for the "/midi/ports" that
  // shows those open: the outputs open on the program's MIDI thread, and
  // what is sent to one before goes nowhere.
  virtual bool enableOutputs(const std::vector<std::string>& ids) = 0;

 protected:
  static bool complete(const std::vector<std::string>& answers, bool synced, size_t others) {
    return synced && answers.size() >= others + 1;
  }
};

// One write of every packet.
class TcpChannel final : public Channel {
 public:
  explicit TcpChannel(uint16_t port) : mClient(osc_net::test::FrameClient::tcp(port)) {}
  bool send(const std::vector<Bytes>& packets) override { return mClient.sendFrames(packets); }
  std::vector<std::string> answersUntilSynced(int32_t syncId, size_t others) override {
    std::vector<std::string> answers;
    bool synced = false;
    while (!complete(answers, synced, others)) {
      const std::optional<Bytes> frame = mClient.readFrame(kReplyLimit);
      if (!frame) break;
      const auto m = osc_codec::osc_decode_message(*frame);
      if (!m || m->address == "/midi/ports") continue;
      answers.push_back(m->address);
      synced = synced || isSyncedOf(*m, syncId);
    }
    return answers;
  }
  bool enableOutputs(const std::vector<std::string>& ids) override {
    if (!send({message("/midi/notify/subscribe", {OscArg::int32(7)}),
               message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(1)})}))
      return false;
    while (const std::optional<Bytes> frame = mClient.readFrame(kReplyLimit)) {
      const auto m = osc_codec::osc_decode_message(*frame);
      if (m && allOpenIn(*m, ids)) return true;
    }
    return false;
  }

 private:
  osc_net::test::FrameClient mClient;
};

// A datagram each, back to back.
class UdpChannel final : public Channel {
 public:
  explicit UdpChannel(OscClient& client) : mClient(client) {}
  bool send(const std::vector<Bytes>& packets) override {
    mFrom = mClient.received().size();
    for (const Bytes& packet : packets)
      if (!mClient.send(packet)) return false;
    return true;
  }
  std::vector<std::string> answersUntilSynced(int32_t syncId, size_t others) override {
    std::vector<std::string> answers;
    (void)mClient.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      answers.clear();
      bool synced = false;
      for (size_t i = mFrom; i < all.size(); ++i) {
        if (all[i].address == "/midi/ports") continue;
        answers.push_back(all[i].address);
        synced = synced || isSyncedOf(all[i], syncId);
      }
      return complete(answers, synced, others);
    });
    return answers;
  }
  bool enableOutputs(const std::vector<std::string>& ids) override {
    if (!send({message("/midi/notify/subscribe", {OscArg::int32(7)}),
               message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(1)})}))
      return false;
    return mClient.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      for (size_t i = mFrom; i < all.size(); ++i)
        if (allOpenIn(all[i], ids)) return true;
      return false;
    });
  }

 private:
  OscClient& mClient;
  size_t mFrom = 0;
};

// Runs of sysex sent back to back, as a patch or sample dump goes out: over
// TCP in one write (a program of its own, as each serves one command
// transport), and over UDP. Each message is more than a cycle's share of the
// queue to JACK, and a run is many times that queue and more than the whole
// queue from the audio thread to the MIDI side (64 KiB). Every message
// reaches both outputs whole and in order, a "/orvane/devices/current" after
// every tenth is answered, "/synced" comes after the run, and nothing is
// dropped.
TEST_F(MidiJackProgram, SysexRunsReachEveryOutputWhole) {
  ASSERT_TRUE(devices.addSink("Dump"));
  const std::vector<std::string> sinks{"Synth", "Dump"};
  size_t expected = 0;  // on each sink
  int32_t syncId = 0;
  const auto play = [&](Channel& channel, ServerProcess& program, const std::vector<std::pair<int, size_t>>& runs) {
    ASSERT_TRUE(channel.enableOutputs({"t_synth", "t_dump"})) << program.stderrText();
    // A message sent before the new connections reach JACK's graph waits in
    // the queue: one note goes out first, so the runs start on patched ports.
    ASSERT_TRUE(channel.send(
        {message("/midi/out/note_on", {OscArg::string("*"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(1)})}));
    ++expected;
    for (const std::string& sink : sinks) ASSERT_TRUE(devices.waitReceived(sink, expected)) << program.stderrText();
    for (const auto& [count, bytes] : runs) {
      SCOPED_TRACE(std::to_string(count) + " of " + std::to_string(bytes) + " bytes");
      std::vector<Bytes> sent;
      std::vector<Bytes> packets;
      for (int i = 0; i < count; ++i) {
        sent.push_back(sysexOf(bytes, i));
        packets.push_back(message("/midi/out/sysex", {OscArg::string("*"), OscArg::blob(sent.back())}));
        if (i % 10 == 9) packets.push_back(message("/orvane/devices/current"));
      }
      packets.push_back(message("/sync", {OscArg::int32(++syncId)}));
      ASSERT_TRUE(channel.send(packets));
      std::vector<std::string> answers = channel.answersUntilSynced(syncId, static_cast<size_t>(count / 10));
      std::sort(answers.begin(), answers.end());
      std::vector<std::string> due(static_cast<size_t>(count / 10), "/orvane/devices/current.reply");
      due.push_back("/synced");
      EXPECT_EQ(answers, due) << program.stderrText();
      expected += sent.size();
      for (const std::string& sink : sinks) {
        EXPECT_TRUE(devices.waitReceived(sink, expected)) << sink << ": " << devices.received(sink).size() << "\n"
                                                          << program.stderrText();
        const auto got = devices.received(sink);
        ASSERT_EQ(got.size(), expected) << sink;
        for (size_t i = 0; i < sent.size(); ++i)
          EXPECT_EQ(got[expected - sent.size() + i], sent[i]) << sink << " message " << i;
      }
    }
    const std::string log = program.stderrText();
    EXPECT_EQ(log.find("MIDI output:"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
    // A cycle never asks libjack for room its buffer does not have.
    EXPECT_EQ(log.find("ReserveEvent"), std::string::npos) << log;
  };

  {
    SCOPED_TRACE("TCP");
    const uint16_t tcpPort = pickLoopbackPort();
    ServerProcess program(
        {"-u", std::to_string(pickUdpPort()), "--headless", "-z", "64", "--tcp", std::to_string(tcpPort)},
        {"ORVANE_MIDI_API=jack"});
    ASSERT_TRUE(program.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << program.stderrText();
    TcpChannel tcp(tcpPort);
    play(tcp, program, {{60, 3000}, {200, 1000}});
    program.sendSignal(SIGTERM);
    EXPECT_EQ(program.waitForExit(kStartLimit), 0) << program.stderrText();
  }
  {
    SCOPED_TRACE("UDP");
    UdpChannel udp(*client);
    play(udp, server->process(), {{30, 3000}});
    EXPECT_EQ(udpSocketDrops(server->port()), 0u) << "datagrams the server's socket dropped";
  }
}

// The same run while the JACK server is held (a debugger, a hung server):
// nothing drains the queues to JACK. Another client's control commands are
// answered meanwhile without waiting for them; what the queues took arrives
// once the server runs again, every refusal is counted in the log, and the
// two add up to the run on every output.
TEST_F(MidiJackProgram, SysexRefusedByAHeldServerIsCountedAndHoldsNoOtherClient) {
  ASSERT_TRUE(devices.addSink("Dump"));
  ASSERT_TRUE(devices.addSink("Third"));
  client->send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client->waitFor("/midi/notify/subscribe.reply")) << server->process().stderrText();
  const size_t from = client->received().size();
  client->send(message("/midi/refresh"));
  client->send(message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(1)}));
  ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", true}, {"t_dump", true}, {"t_third", true}}))
      << server->process().stderrText();
  const std::vector<std::string> sinks{"Synth", "Dump", "Third"};
  client->send(
      message("/midi/out/note_on", {OscArg::string("*"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(1)}));
  for (const std::string& sink : sinks) ASSERT_TRUE(devices.waitReceived(sink, 1)) << server->process().stderrText();
  OscClient other(server->port());
  ASSERT_TRUE(other.sync(1));

  constexpr int kRun = 20;
  std::optional<HeldJackServer> held(std::in_place, jack);
  for (int i = 0; i < kRun; ++i)
    client->send(message("/midi/out/sysex", {OscArg::string("*"), OscArg::blob(sysexOf(3000, i))}));
  // Held, the outputs' queues to JACK wait a second before they refuse: the
  // other client's answer does not wait for that.
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  other.send(message("/clock/tempo/get"));
  const bool answered = other.waitFor("/clock/tempo.reply", kReplyLimit).has_value();
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The sender's own port list, after the run.
  client->send(message("/midi/ports/list"));
  const bool listed = client->waitFor("/midi/ports.reply", kReplyLimit).has_value();
  // Held long enough, what waits is refused, in a line (a bound against
  // hanging: the queues give up after a second).
  const bool refusedWhileHeld = server->process().waitForStderr("[orvane] MIDI output: ", kReplyLimit);
  held.reset();
  ASSERT_TRUE(answered && listed) << server->process().stderrText();
  // A server that waited on the held queues answered only after a second
  // for each of the three outputs: the bound leaves a loaded machine room.
  EXPECT_LT(waited, 2s) << "a control command of another client waited for the held server";
  EXPECT_TRUE(refusedWhileHeld) << server->process().stderrText();

  // "[orvane] MIDI output: N message(s) dropped: ..." lines, added up.
  const auto refused = [&] {
    const std::string text = server->process().stderrText();
    const std::string head = "[orvane] MIDI output: ";
    int total = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
      total += std::atoi(text.c_str() + at + head.size());
    return total;
  };
  const auto delivered = [&] {
    int total = 0;
    for (const std::string& sink : sinks) total += static_cast<int>(devices.received(sink).size()) - 1;
    return total;
  };
  JackMidiDevices::settle();
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (refused() + delivered() < kRun * 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(refused(), 0) << server->process().stderrText();
  EXPECT_EQ(refused() + delivered(), kRun * 3) << server->process().stderrText();
  for (const std::string& sink : sinks) {
    const auto got = devices.received(sink);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].size(), 3000u) << sink << " message " << i << " whole";
  }
}

// The lines of a log that start with the head ("[orvane] MIDI output: N
// message(s) dropped: ..."): how many, and their counts added up.
struct DropLines {
  int lines = 0;
  int total = 0;
};

DropLines dropLinesIn(const std::string& log, const std::string& head) {
  DropLines found;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    ++found.lines;
    found.total += std::atoi(log.c_str() + at + head.size());
  }
  return found;
}

int outputDropsIn(const std::string& log) { return dropLinesIn(log, "[orvane] MIDI output: ").total; }

// An output disabled right after a run of sysex to it: the run goes out
// first (the close waits for its queue within the sends' bound), and what
// it still refuses is counted in the drop line; nothing of it is let go
// silently. Once alone, then with a disable and enable after every second
// batch of a long run (each enable waited for: "/midi/ports" tells it is
// done, and what is sent to an output not yet open goes nowhere). The runs
// are longer than one period's port buffer holds: libjack is never asked
// for room it does not have (it prints "ReserveEvent" then).
TEST_F(MidiJackProgram, ADisabledOutputSendsItsRunFirstAndCountsWhatItRefuses) {
  ASSERT_TRUE(devices.addSink("Dump"));
  client->send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client->waitFor("/midi/notify/subscribe.reply")) << server->process().stderrText();
  size_t from = client->received().size();
  client->send(message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(1)}));
  ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", true}, {"t_dump", true}}))
      << server->process().stderrText();
  const std::vector<std::string> sinks{"Synth", "Dump"};
  client->send(
      message("/midi/out/note_on", {OscArg::string("*"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(1)}));
  for (const std::string& sink : sinks) ASSERT_TRUE(devices.waitReceived(sink, 1)) << server->process().stderrText();

  int sent = 0;  // to each output
  const auto batch = [&](int count, size_t bytes) {
    for (int i = 0; i < count; ++i, ++sent)
      client->send(message("/midi/out/sysex", {OscArg::string("*"), OscArg::blob(sysexOf(bytes, sent))}));
  };
  const auto synthOnly = [](int on) {
    return message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(on)});
  };
  const auto delivered = [&] {
    int total = 0;
    for (const std::string& sink : sinks) total += static_cast<int>(devices.received(sink).size()) - 1;
    return total;
  };
  const auto allAccountedFor = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (outputDropsIn(server->process().stderrText()) + delivered() < 2 * sent &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    JackMidiDevices::settle();
    return outputDropsIn(server->process().stderrText()) + delivered();
  };

  {
    SCOPED_TRACE("20 of 3,000 bytes, then a disable");
    batch(20, 3000);
    from = client->received().size();
    client->send(synthOnly(0));
    ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", false}})) << server->process().stderrText();
    EXPECT_EQ(allAccountedFor(), 2 * sent) << server->process().stderrText();
  }
  {
    SCOPED_TRACE("400 of 1,000 bytes, a disable and an enable after every second batch of 20");
    from = client->received().size();
    client->send(synthOnly(1));
    ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", true}})) << server->process().stderrText();
    // What went to the dump while the synth was closed.
    const int before = sent;
    for (int round = 0; round < 10; ++round) {
      batch(20, 1000);
      batch(20, 1000);
      // Each change waited for on its own: a "/midi/ports" tells the ports
      // as they are when it is sent, so a close followed at once by an open
      // may show only the open.
      from = client->received().size();
      client->send(synthOnly(0));
      ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", false}})) << server->process().stderrText();
      from = client->received().size();
      client->send(synthOnly(1));
      ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", true}})) << server->process().stderrText();
    }
    EXPECT_EQ(sent - before, 400);
    EXPECT_EQ(allAccountedFor(), 2 * sent) << server->process().stderrText();
  }
  for (const std::string& sink : sinks) {
    const auto got = devices.received(sink);
    for (size_t i = 1; i < got.size(); ++i)
      EXPECT_TRUE(got[i].size() == 3000u || got[i].size() == 1000u) << sink << " message " << i << " whole";
  }
  EXPECT_EQ(udpSocketDrops(server->port()), 0u) << "datagrams the server's socket dropped";
  const std::string log = server->process().stderrText();
  EXPECT_EQ(log.find("ReserveEvent"), std::string::npos) << log;
}

// A client turns an open output off and on 3,000 times (the last on) while
// the JACK server is held, then asks for 1,100 ports nobody has: the port
// change thread waits on the server in the first change that reaches it,
// and more changes wait behind it than the 1,024 that may. Only a port's
// last request counts, so the output ends open however many waited; the
// requests that found no room are counted in a line at most once a second,
// not a line each.
TEST_F(MidiJackProgram, HeldPortChangesKeepEachPortsLastRequestAndCountWhatFindsNoRoom) {
  constexpr int kToggles = 3000;
  constexpr int kUnknown = 1100;
  constexpr int kMaxWaiting = 1024;
  const std::string dropHead = "[orvane] MIDI: ";
  client->send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client->waitFor("/midi/notify/subscribe.reply")) << server->process().stderrText();
  size_t from = client->received().size();
  client->send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
  ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", true}})) << server->process().stderrText();
  const auto note = [](int32_t key) {
    return message("/midi/out/note_on",
                   {OscArg::string("t_synth"), OscArg::int32(1), OscArg::int32(key), OscArg::int32(1)});
  };
  client->send(note(60));
  ASSERT_TRUE(devices.waitReceived("Synth", 1)) << server->process().stderrText();

  const auto started = std::chrono::steady_clock::now();
  {
    HeldJackServer held(jack);
    std::vector<Bytes> packets;
    for (int i = 0; i < kToggles; ++i)
      packets.push_back(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(i % 2)}));
    for (int i = 0; i < kUnknown; ++i)
      packets.push_back(message("/midi/out/enable", {OscArg::string("nobody_" + std::to_string(i)), OscArg::int32(1)}));
    // In bursts the server's socket takes whole.
    for (size_t i = 0; i < packets.size(); ++i) {
      ASSERT_TRUE(client->send(packets[i]));
      if (i % 200 == 199) {
        ASSERT_TRUE(waitUntilUdpPortDrained(server->port()));
      }
    }
    // Control messages are performed in order: every change has been asked
    // for once this is answered.
    client->send(message("/clock/tempo/get"));
    ASSERT_TRUE(client->waitFor("/clock/tempo.reply", kReplyLimit)) << server->process().stderrText();
    EXPECT_TRUE(server->process().waitForStderr(dropHead, kReplyLimit)) << server->process().stderrText();
    from = client->received().size();
  }
  // Two changes made after the hold: one has left the waiting ones, so a
  // change asked for now finds room.
  ASSERT_TRUE(client->waitUntil([&](const std::vector<DecodedOscMessage>& all) {
    return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
                         [](const DecodedOscMessage& m) { return m.address == "/midi/ports"; }) >= 2;
  })) << server->process().stderrText();
  // Made after all of them: the first "/midi/ports" that shows the input
  // open shows the output as they left it.
  std::optional<bool> synthOpen;
  from = client->received().size();
  client->send(message("/midi/in/enable", {OscArg::string("t_beat"), OscArg::int32(1)}));
  EXPECT_TRUE(client->waitUntil(
      [&](const std::vector<DecodedOscMessage>& all) {
        for (size_t i = from; i < all.size(); ++i) {
          if (portOpenIn(all[i], MidiDirection::Input, "t_beat") == true) {
            synthOpen = outputOpenIn(all[i], "t_synth");
            return true;
          }
        }
        return false;
      },
      kStartLimit))
      << server->process().stderrText();
  EXPECT_EQ(synthOpen, std::optional<bool>(true)) << "the last request opened the output";
  client->send(note(61));
  EXPECT_TRUE(devices.waitReceived("Synth", 2)) << server->process().stderrText();

  // One change under way, and 1,024 waiting: the output's last request and
  // the first 1,023 unknown ports', or (had the thread come late to the
  // toggles, finding each an open for the open output) the first 1,024
  // unknown ports' behind the first one's.
  // The end of the run is told within a second of the thread's running
  // again.
  DropLines drops;
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  do {
    std::this_thread::sleep_for(50ms);
    drops = dropLinesIn(server->process().stderrText(), dropHead);
  } while (drops.total < kUnknown - kMaxWaiting - 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(drops.total, kUnknown - kMaxWaiting - 1) << server->process().stderrText();
  EXPECT_LE(drops.total, kUnknown - kMaxWaiting + 1) << server->process().stderrText();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(drops.lines, seconds + 1) << "more than a line a second";
}

// Notes sent right after "/midi/out/enable t_synth 1", before the output has
// opened: each waits behind the enable (within the sends' bound) and goes
// out in order; what is still refused is counted in the drop line, never
// lost unsaid. At once, and with the JACK server held a moment so that
// every note certainly comes before the open.
TEST_F(MidiJackProgram, NotesSentRightAfterAnEnableWaitForTheOutputToOpen) {
  constexpr int kNotes = 400;
  client->send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client->waitFor("/midi/notify/subscribe.reply")) << server->process().stderrText();
  const auto enable = [](int on) {
    return message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(on)});
  };
  struct Case {
    const char* what;
    std::chrono::milliseconds hold;
  };
  const Case cases[] = {{"at once", 0ms}, {"the server held 300 ms", 300ms}};
  uint8_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    size_t from = client->received().size();
    client->send(enable(0));
    ASSERT_TRUE(portsBroadcastAfter(*client, from, {{"t_synth", false}})) << server->process().stderrText();
    const size_t before = devices.received("Synth").size();
    const int dropsBefore = outputDropsIn(server->process().stderrText());
    std::vector<Bytes> sent;
    {
      std::optional<HeldJackServer> held;
      if (c.hold > 0ms) held.emplace(jack);
      const auto heldSince = std::chrono::steady_clock::now();
      client->send(enable(1));
      for (int i = 0; i < kNotes; ++i) {
        const auto key = static_cast<uint8_t>(20 + i % 100);
        const auto velocity = static_cast<uint8_t>(round * 10 + i / 100);
        sent.push_back({0x90, key, velocity});
        ASSERT_TRUE(client->send(message("/midi/out/note_on", {OscArg::string("t_synth"), OscArg::int32(1),
                                                               OscArg::int32(key), OscArg::int32(velocity)})));
        if (i % 100 == 99) {
          ASSERT_TRUE(waitUntilUdpPortDrained(server->port()));
        }
      }
      std::this_thread::sleep_until(heldSince + c.hold);
    }
    const auto delivered = [&] {
      const auto got = devices.received("Synth");
      return std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
    };
    const auto refused = [&] { return outputDropsIn(server->process().stderrText()) - dropsBefore; };
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (static_cast<int>(delivered().size()) + refused() < kNotes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    JackMidiDevices::settle();
    const std::vector<Bytes> got = delivered();
    EXPECT_EQ(static_cast<int>(got.size()) + refused(), kNotes) << got.size() << " delivered\n"
                                                                << server->process().stderrText();
    // In the order sent, each once.
    bool inOrder = true;
    auto next = sent.begin();
    for (const Bytes& event : got) {
      next = std::find(next, sent.end(), event);
      inOrder = inOrder && next != sent.end();
      if (next != sent.end()) ++next;
    }
    EXPECT_TRUE(inOrder);
  }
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
  // one "/clock/timelines" message (2,048 bytes), which is then not sent.
  // Each timeline carries its name twice (id and name): at 250 bytes a name
  // four take over 2,100 bytes, while three still fit.
  client->send(message("/clock/notify/subscribe"));
  std::vector<std::string> longNames;
  for (char c : {'a', 'b', 'c', 'd'}) {
    longNames.push_back(std::string(250, c));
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
      EXPECT_LT(m.args.size(), 5u * 6u) << "all four never fit:" << argsText(m.args);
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

  // A rescan, waited for: its "/midi/ports" comes once it is done (the
  // hot-plug watcher's may come before, with the same lists).
  const auto refreshed = [&](int32_t inputs) {
    const size_t from = client.received().size();
    client.send(message("/midi/refresh"));
    EXPECT_TRUE(client.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      for (size_t m = from; m < all.size(); ++m)
        if (all[m].address == "/midi/ports" && !all[m].args.empty() && all[m].args[0] == OscArg::int32(inputs))
          return true;
      return false;
    })) << server.process().stderrText();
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
  // The test's own clients of ended servers: libjack crashes on such a
  // client when it is closed, so they are kept.
  static auto* const deadClients = new std::vector<std::unique_ptr<JackMidiDevices>>;
  for (const Round& round : {Round{"a rescan asked while gone and when back", true, true},
                             Round{"a rescan asked when back", false, true}, Round{"no rescan asked", false, false}}) {
    SCOPED_TRACE(round.name);
    jack->stop(SIGTERM);
    deadClients->push_back(std::move(devices));
    if (round.refreshWhileGone) {
      refreshed(0);
      EXPECT_EQ(inputsListed(), std::optional<int32_t>(0)) << server.process().stderrText();
    }

    jack = std::make_unique<JackDummyServer>("ovmidirestart");
    ASSERT_TRUE(jack->ready()) << jack->error();
    devices = std::make_unique<JackMidiDevices>("t");
    ASSERT_TRUE(devices->ok());
    ASSERT_TRUE(devices->addSource("Beat"));
    if (round.refreshWhenBack) {
      refreshed(1);
      EXPECT_EQ(inputsListed(), std::optional<int32_t>(1)) << server.process().stderrText();
    }
    // Within ten seconds: the watcher looks once a second.
    ASSERT_TRUE(noteComesIn()) << server.process().stderrText();
  }

  const auto start = std::chrono::steady_clock::now();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(5s), 0) << server.process().stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A client of the program that it keeps rather than closes (one libjack
  // may have freed) is left to the server at its exit, which in this
  // fixture's synchronous mode waits out its ten-second client time-out on
  // cycle after cycle before it lets it go; a close of the test's own client
  // would wait behind that for minutes. The server ends first instead.
  jack->stop(SIGKILL);
  deadClients->push_back(std::move(devices));
}

// A port change while the JACK server is held (a debugger, a hung server),
// for far longer than any bound of the program: the server is never let go
// during the test, and killed at its end. The change waits on the server on
// the MIDI side's own thread: the client that asked and another are both
// answered while the server is still held, a send to an output of the held
// server is refused and counted once the change has waited the sends'
// bound, and SIGTERM ends the program while the server is still held.

struct HeldPortChange {
  const char* name;
  bool synthOpenBefore;
  Bytes change;
  // Whether an output stays open through the change: a note to every open
  // output then reaches the held server. When every output closes, whether a
  // note still finds one depends on how far the close has come.
  bool outputStaysOpen;
};

void PrintTo(const HeldPortChange& c, std::ostream* out) { *out << c.name; }

class MidiJackHeldServer : public ::testing::TestWithParam<HeldPortChange> {};

TEST_P(MidiJackHeldServer, APortChangeHoldsNoClientAndSigtermEndsTheProgram) {
  const HeldPortChange& c = GetParam();
  auto jack = std::make_unique<JackDummyServer>("ovmidiheld");
  ASSERT_TRUE(jack->ready()) << jack->error();
  // Killed with its server at the end: libjack crashes on such a client
  // when it is closed, so it is kept.
  static auto* const keptClients = new std::vector<std::unique_ptr<JackMidiDevices>>;
  JackMidiDevices* devices = keptClients->emplace_back(std::make_unique<JackMidiDevices>("t")).get();
  ASSERT_TRUE(devices->ok());
  ASSERT_TRUE(devices->addSink("Synth") && devices->addSink("Dump"));
  auto server = std::make_unique<RunningServer>(std::vector<std::string>{"-z", "64"},
                                                std::vector<std::string>{"ORVANE_MIDI_API=jack"});
  ASSERT_TRUE(server->up()) << server->process().stderrText();
  OscClient client(server->port());
  OscClient other(server->port());
  client.send(message("/midi/notify/subscribe", {OscArg::int32(7)}));
  ASSERT_TRUE(client.waitFor("/midi/notify/subscribe.reply")) << server->process().stderrText();
  const size_t from = client.received().size();
  client.send(message("/midi/out/enable", {OscArg::string("t_dump"), OscArg::int32(1)}));
  if (c.synthOpenBefore) client.send(message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}));
  ASSERT_TRUE(portsBroadcastAfter(client, from, {{"t_synth", c.synthOpenBefore}, {"t_dump", true}}))
      << server->process().stderrText();
  client.send(
      message("/midi/out/note_on", {OscArg::string("*"), OscArg::int32(1), OscArg::int32(60), OscArg::int32(1)}));
  ASSERT_TRUE(devices->waitReceived("Dump", 1)) << server->process().stderrText();
  if (c.synthOpenBefore) {
    ASSERT_TRUE(devices->waitReceived("Synth", 1)) << server->process().stderrText();
  }
  ASSERT_TRUE(other.sync(1));

  // Killed on every way out, after the program.
  struct Held {
    JackDummyServer& jack;
    std::unique_ptr<RunningServer>& program;
    HeldJackServer hold{jack};
    explicit Held(JackDummyServer& j, std::unique_ptr<RunningServer>& p) : jack(j), program(p) {}
    ~Held() {
      program.reset();
      jack.stop(SIGKILL);
    }
  } held(*jack, server);
  ASSERT_TRUE(held.hold.held()) << "jackd did not stop";

  client.send(c.change);
  // Control messages are performed in order: this one after the change.
  client.send(message("/clock/tempo/get"));
  EXPECT_TRUE(client.waitFor("/clock/tempo.reply", kReplyLimit)) << server->process().stderrText();
  other.send(message("/status"));
  EXPECT_TRUE(other.waitFor("/status.reply", kReplyLimit)) << server->process().stderrText();
  // A note a tenth of a second to every open output: once the change has
  // waited the sends' bound, each is refused at once and counted.
  if (c.outputStaysOpen) {
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
      client.send(
          message("/midi/out/note_on", {OscArg::string("*"), OscArg::int32(1), OscArg::int32(61), OscArg::int32(1)}));
      refused = server->process().waitForStderr("[orvane] MIDI output: ", 100ms);
    }
    EXPECT_TRUE(refused) << server->process().stderrText();
  }
  EXPECT_TRUE(other.sync(2)) << server->process().stderrText();

  server->process().sendSignal(SIGTERM);
  const std::optional<int> code = server->process().waitForExit(kStartLimit);
  // Still held: the program ended without it.
  EXPECT_TRUE(everyThreadStopped(jack->pid()));
  ASSERT_TRUE(code.has_value()) << "still running with the JACK server held\n" << server->process().stderrText();
  EXPECT_EQ(*code, 0) << server->process().stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    MidiJackProgram, MidiJackHeldServer,
    ::testing::Values(HeldPortChange{"DisableAnOpenOutput", true,
                                     message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(0)}), true},
                      HeldPortChange{"EnableAClosedOutput", false,
                                     message("/midi/out/enable", {OscArg::string("t_synth"), OscArg::int32(1)}), true},
                      HeldPortChange{"DisableEveryOutput", true,
                                     message("/midi/out/enable", {OscArg::string("*"), OscArg::int32(0)}), false}),
    [](const ::testing::TestParamInfo<HeldPortChange>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::test
