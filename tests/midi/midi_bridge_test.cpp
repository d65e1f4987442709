// The MIDI service on a private JACK server: a test client's MIDI ports play
// the devices. Port ids and the registry's filter, bytes written to outputs
// for every command shape, input turned into OSC and clock callbacks,
// unplugging and re-plugging, and the hot-plug thread's timing.
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/jack_dummy_server.h"
#include "fixtures/jack_midi_device.h"
#include "fixtures/thread_starts_refused.h"
#include "midi/src/midi_service.h"
#include "osc/src/osc/osc_encoder.h"
#include "test_midi_capture.h"

namespace orvane::midi {
namespace {

using namespace std::chrono_literals;
using osc_codec::OscArg;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

OscArg S(const std::string& s) { return OscArg::string(s); }
OscArg I(int32_t v) { return OscArg::int32(v); }

class MidiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack.ready()) << jack.error();
    ::setenv("ORVANE_MIDI_API", "jack", 1);
    ASSERT_TRUE(devices.ok());
  }
  void TearDown() override { bridge.reset(); }

  void start() { bridge = std::make_unique<MidiService>(capture.callbacks(), "Orvane"); }
  // A port change is made on the bridge's own thread: waited for.
  void command(const std::string& address, const std::vector<OscArg>& args = {}) {
    bridge->handleOsc(osc_codec::osc_encode_message(address, args));
    ASSERT_TRUE(bridge->portChangesDone(std::chrono::seconds(10))) << address;
  }
  // The port lists as "/midi/ports/get" answers them, as words:
  // "2 t_a 1 t_pad 0 0" (inputs, then outputs, each with its open flag).
  std::string ports() {
    capture.takePackets();
    command("/midi/ports/get");
    const auto got = capture.takePackets();
    if (got.size() != 1 || got[0].kind != MidiPacketKind::Reply || got[0].message.address != "/midi/ports.reply")
      return "no reply";
    return words(got[0].message.args);
  }
  // The same with each list's rows sorted: for checks that do not depend
  // on the order in which the system lists devices.
  std::string sortedPorts() {
    std::istringstream in(ports());
    std::string out;
    for (int list = 0; list < 2; ++list) {
      size_t n = 0;
      in >> n;
      std::vector<std::string> rows(n);
      for (std::string& row : rows) {
        std::string id, open;
        in >> id >> open;
        row = id + " " + open;
      }
      std::sort(rows.begin(), rows.end());
      out += (out.empty() ? "" : " ") + std::to_string(n);
      for (const std::string& row : rows) out += " " + row;
    }
    return out;
  }
  static std::string words(const std::vector<OscArg>& args) {
    std::string text;
    for (const OscArg& a : args) {
      if (!text.empty()) text += " ";
      text += a.kind() == osc_codec::OscKind::String ? a.asText() : std::to_string(a.asInt32());
    }
    return text;
  }

  orvane::test::JackDummyServer jack{"ovmidi"};
  orvane::test::JackMidiDevices devices{"t"};
  test::MidiCapture capture;
  std::unique_ptr<MidiService> bridge;
};

// The system makes no thread for the service: its start throws the reason,
// with which the engine's boot ends, and leaves nothing running; a start
// once threads can be had serves as ever.
TEST_F(MidiBridgeTest, AStartWithoutAThreadThrowsTheReasonAndLeavesNothingRunning) {
  std::string error = "no throw";
  orvane::test::runWithThreadStartsRefused([&] {
    try {
      start();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "no thread for MIDI input: Resource temporarily unavailable");
  EXPECT_EQ(bridge, nullptr);
  start();
  EXPECT_NE(ports(), "no reply");
}

TEST_F(MidiBridgeTest, IdsAreUniqueReadableAndOurOwnPortsAreHidden) {
  start();
  EXPECT_EQ(ports(), "0 0");

  for (const char* name : {"USB MIDI", "usb midi", "USB/MIDI"}) ASSERT_TRUE(devices.addSource(name));
  ASSERT_TRUE(devices.addSink("Orvane-MIDI-In"));        // differs only in case: listed
  ASSERT_TRUE(devices.addSink("my orvane-midi-out 2"));  // holds our port's name: hidden
  command("/midi/refresh");
  EXPECT_EQ(ports(), "3 t_usb_midi 0 t_usb_midi_2 0 t_usb_midi_3 0 1 t_orvane-midi-in 0");

  // Opening ports registers ours ("Orvane:orvane-midi-in"...), which never
  // show up as devices.
  command("/midi/in/enable", {S("t_usb_midi_2"), I(1)});
  command("/midi/out/enable", {S("t_orvane-midi-in"), I(1)});
  command("/midi/refresh");
  EXPECT_EQ(ports(), "3 t_usb_midi 0 t_usb_midi_2 1 t_usb_midi_3 0 1 t_orvane-midi-in 1");
  // A port that is not there opens nothing but still broadcasts.
  capture.takePackets();
  command("/midi/in/enable", {S("nope"), I(1)});
  const auto got = capture.takePackets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, MidiPacketKind::Broadcast);
  EXPECT_EQ(got[0].message.address, "/midi/ports");
}

TEST_F(MidiBridgeTest, CommandsWriteTheirBytesToTheOpenOutput) {
  ASSERT_TRUE(devices.addSink("Synth"));
  start();
  command("/midi/out/enable", {S("t_synth"), I(1)});
  ASSERT_EQ(ports(), "0 1 t_synth 1");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto every = [](uint8_t status, Bytes rest) {
    std::vector<Bytes> all;
    for (uint8_t c = 0; c < 16; ++c) {
      Bytes b{static_cast<uint8_t>(status + c)};
      b.insert(b.end(), rest.begin(), rest.end());
      all.push_back(b);
    }
    return all;
  };
  struct Row {
    const char* what;
    std::string address;
    std::vector<OscArg> args;
    std::vector<Bytes> written;
  };
  const Bytes blob{0xF0, 0x01, 0xF7};
  const std::vector<Row> rows = {
      {"note on", "/midi/out/note_on", {S("t_synth"), I(1), I(60), I(100)}, {{0x90, 0x3C, 0x64}}},
      {"velocity 0 stays a note on", "/midi/out/note_on", {S("t_synth"), I(1), I(60), I(0)}, {{0x90, 0x3C, 0x00}}},
      {"channel 0: all 16", "/midi/out/note_off", {S("t_synth"), I(0), I(60), I(1)}, every(0x80, {60, 1})},
      {"channel -1: all 16", "/midi/out/control_change", {S("t_synth"), I(-1), I(7), I(9)}, every(0xB0, {7, 9})},
      {"channel 256: all 16", "/midi/out/program_change", {S("t_synth"), I(256), I(5)}, every(0xC0, {5})},
      {"channel NaN: all 16",
       "/midi/out/channel_pressure",
       {S("t_synth"), OscArg::float32(nan), I(3)},
       every(0xD0, {3})},
      {"channel 17", "/midi/out/poly_pressure", {S("t_synth"), I(17), I(200), I(-1)}, {{0xAF, 72, 127}}},
      {"channel 255", "/midi/out/note_on", {S("t_synth"), I(255), I(1), I(2)}, {{0x9F, 1, 2}}},
      {"channel 2.9", "/midi/out/note_on", {S("t_synth"), OscArg::float32(2.9f), I(1), I(2)}, {{0x91, 1, 2}}},
      {"bend centre", "/midi/out/pitch_bend", {S("t_synth"), I(1), I(8192)}, {{0xE0, 0x00, 0x40}}},
      {"bend below 0", "/midi/out/pitch_bend", {S("t_synth"), I(1), I(-5)}, {{0xE0, 0x00, 0x00}}},
      {"bend above 16383", "/midi/out/pitch_bend", {S("t_synth"), I(1), I(20000)}, {{0xE0, 0x7F, 0x7F}}},
      {"clock to every output", "/midi/out/clock", {S("*")}, {{0xF8}}},
      {"start", "/midi/out/start", {S("t_synth")}, {{0xFA}}},
      {"tick", "/midi/clock/tick", {S("t_synth")}, {{0xF8}}},
      {"raw numbers, a string skipped",
       "/midi/out/raw",
       {S("t_synth"), I(240), S("x"), I(126), OscArg::float32(127.5f), I(247)},
       {{0xF0, 0x7E, 0x7F, 0xF7}}},
      {"sysex blob, whatever follows", "/midi/out/sysex", {S("t_synth"), OscArg::blob(blob), I(5)}, {blob}},
      {"raw without bytes", "/midi/out/raw", {S("t_synth")}, {}},
      {"note off without velocity", "/midi/out/note_off", {S("t_synth"), I(1), I(60)}, {}},
      {"no port", "/midi/out/note_on", {I(1), I(1), I(60), I(1)}, {}},
      {"port not open", "/midi/out/note_on", {S("t_other"), I(1), I(60), I(1)}, {}},
      {"case differs", "/midi/out/Note_On", {S("t_synth"), I(1), I(60), I(1)}, {}},
  };
  for (const Row& r : rows) {
    const size_t before = devices.received("Synth").size();
    capture.takePackets();
    command(r.address, r.args);
    // A marker after the row: everything before it has arrived with it.
    command("/midi/out/raw", {S("t_synth"), I(0xFE)});
    ASSERT_TRUE(devices.waitReceived("Synth", before + r.written.size() + 1)) << r.what;
    orvane::test::JackMidiDevices::settle();
    auto got = devices.received("Synth");
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(got.empty()) << r.what;
    EXPECT_EQ(got.back(), Bytes{0xFE}) << r.what;
    got.pop_back();
    EXPECT_EQ(got, r.written) << r.what;
    EXPECT_TRUE(capture.takePackets().empty()) << r.what << ": no command here answers";
  }
}

TEST_F(MidiBridgeTest, InputBecomesOscAndClockUnlessIgnored) {
  ASSERT_TRUE(devices.addSource("Keys"));
  start();
  command("/midi/in/enable", {S("t_keys"), I(1)});
  ASSERT_EQ(ports(), "1 t_keys 1 0");
  capture.takePackets();

  devices.send("Keys", {0x90, 60, 100});
  devices.send("Keys", {0xF8});
  devices.send("Keys", {0xFA});
  ASSERT_TRUE(capture.waitFor([&] { return capture.packets().size() >= 2 && capture.transport().size() >= 1; }));
  devices.send("Keys", {0xF8});
  ASSERT_TRUE(capture.waitFor([&] { return capture.ticks().size() >= 2; }));
  auto got = capture.takePackets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, (osc_codec::DecodedOscMessage{"/midi/in/note_on", {S("t_keys"), I(1), I(60), I(100)}}));
  EXPECT_EQ(got[1].message, (osc_codec::DecodedOscMessage{"/midi/in/start", {S("t_keys")}}));
  const auto ticks = capture.ticks();
  EXPECT_EQ(ticks[0].port, "t_keys");
  EXPECT_EQ(ticks[0].name, "t:Keys");
  EXPECT_GT(ticks[1].timestampUs, ticks[0].timestampUs);

  // Not followed: no ticks and no transport, the OSC still goes out.
  command("/midi/clock/sync", {S("t_keys"), I(0)});
  devices.send("Keys", {0xF8});
  devices.send("Keys", {0xFC});
  ASSERT_TRUE(capture.waitFor([&] { return capture.packets().size() >= 1; }));
  orvane::test::JackMidiDevices::settle();
  EXPECT_EQ(capture.takePackets()[0].message.address, "/midi/in/stop");
  EXPECT_EQ(capture.ticks().size(), 2u);
  EXPECT_EQ(capture.transport().size(), 1u);
}

// JACK delivers input on its real-time process thread, where the bridge must
// neither allocate nor wait for a lock: the messages are queued there and
// every callback runs on the bridge's own thread, in order, also for a burst
// that arrives within one period and a system exclusive message of 3000 bytes.
TEST_F(MidiBridgeTest, InputIsHandledOnTheBridgeThreadInOrder) {
  ASSERT_TRUE(devices.addSource("Keys"));
  start();
  command("/midi/in/enable", {S("t_keys"), I(1)});
  ASSERT_EQ(ports(), "1 t_keys 1 0");
  capture.takePackets();
  capture.takeThreadNames();  // the replies above came on this thread

  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) devices.send("Keys", {0xB0, 7, static_cast<uint8_t>(i % 128)});
  Bytes sysex(3000, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  devices.send("Keys", sysex);
  devices.send("Keys", {0xF8});
  devices.send("Keys", {0xFA});
  ASSERT_TRUE(capture.waitFor([&] {
    return capture.packets().size() >= kBurst + 2 && capture.ticks().size() >= 1 && capture.transport().size() >= 1;
  })) << capture.packets().size()
      << " packets";
  orvane::test::JackMidiDevices::settle();
  const auto got = capture.takePackets();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst + 2));
  for (int i = 0; i < kBurst; ++i)
    ASSERT_EQ(got[i].message,
              (osc_codec::DecodedOscMessage{"/midi/in/control_change", {S("t_keys"), I(1), I(7), I(i % 128)}}))
        << "message " << i;
  EXPECT_EQ(got[kBurst].message, (osc_codec::DecodedOscMessage{"/midi/in/sysex", {S("t_keys"), OscArg::blob(sysex)}}));
  EXPECT_EQ(got[kBurst + 1].message, (osc_codec::DecodedOscMessage{"/midi/in/start", {S("t_keys")}}));
  EXPECT_EQ(capture.ticks().size(), 1u);
  EXPECT_EQ(capture.takeThreadNames(), (std::set<std::string>{"ov-midi-in"}));
}

TEST_F(MidiBridgeTest, UnpluggedPortsCloseAndAllEnabledReopensNewOnes) {
  for (const char* name : {"A", "a", "Pad"}) ASSERT_TRUE(devices.addSource(name));
  start();
  for (const char* id : {"t_a", "t_a_2", "t_pad"}) command("/midi/in/enable", {S(id), I(1)});
  ASSERT_EQ(ports(), "3 t_a 1 t_a_2 1 t_pad 1 0");

  // "A" goes: "a" takes the id t_a; the connection opened as t_a_2 closes,
  // the one opened as t_a stays.
  devices.remove("A");
  devices.remove("Pad");
  command("/midi/refresh");
  EXPECT_EQ(ports(), "1 t_a 1 0");
  ASSERT_TRUE(devices.addSource("Pad"));
  command("/midi/refresh");
  EXPECT_EQ(sortedPorts(), "2 t_a 1 t_pad 0 0");

  command("/midi/in/enable", {S("*"), I(1)});
  devices.remove("Pad");
  command("/midi/refresh");
  ASSERT_TRUE(devices.addSource("Pad"));
  command("/midi/refresh");
  EXPECT_EQ(sortedPorts(), "2 t_a 1 t_pad 1 0");
  command("/midi/in/enable", {S("*"), I(0)});
  EXPECT_EQ(sortedPorts(), "2 t_a 0 t_pad 0 0");
}

// The hot-plug thread: one "/midi/ports" per plug once events have been
// quiet for 200 ms, nothing for a port that is not MIDI. Windows are
// generous; order and counts are what is checked.
TEST_F(MidiBridgeTest, PlugsAreAnnouncedOnceAfterTheEventsSettle) {
  start();
  auto broadcasts = [&] {
    size_t n = 0;
    for (const auto& p : capture.packets()) n += p.message.address == "/midi/ports";
    return n;
  };
  const auto plugged = Clock::now();
  ASSERT_TRUE(devices.addSource("Drum"));
  ASSERT_TRUE(capture.waitFor([&] { return broadcasts() >= 1; }));
  EXPECT_GE(Clock::now() - plugged, 200ms);
  std::this_thread::sleep_for(1s);  // the second rescan finds nothing new
  ASSERT_EQ(broadcasts(), 1u);
  EXPECT_EQ(words(capture.packets().back().message.args), "1 t_drum 0 0");

  // Events 50 ms apart postpone the rescan: one broadcast for the burst. A
  // loaded machine can stretch a gap past the quiet time; each such gap may
  // end a burst early, and only those.
  capture.takePackets();
  size_t longGaps = 0;
  auto last = Clock::now();
  for (const char* name : {"B1", "B2", "B3", "B4"}) {
    ASSERT_TRUE(devices.addSource(name));
    const auto now = Clock::now();
    if (name[1] != '1' && now - last > 150ms) ++longGaps;
    last = now;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(capture.waitFor([&] { return broadcasts() >= 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_GE(broadcasts(), 1u);
  EXPECT_LE(broadcasts(), 1u + longGaps);
  EXPECT_EQ(capture.packets().back().message.args[0], I(5));

  // An audio port changes no list: nothing is sent.
  capture.takePackets();
  ASSERT_TRUE(devices.addAudioPort("out"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(broadcasts(), 0u);

  // Stopped during the pause between the two rescans: the second is skipped
  // and nothing follows.
  ASSERT_TRUE(devices.addSource("Late"));
  ASSERT_TRUE(capture.waitFor([&] { return broadcasts() >= 1; }));
  bridge.reset();
  const size_t after = capture.packets().size();
  ASSERT_TRUE(devices.addSource("Later"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(capture.packets().size(), after);
}

}  // namespace
}  // namespace orvane::midi
