// How ports are found and let go of: two identical devices (one display
// name) each open by their own identity, through a fake port table, as the
// ALSA sequencer lists them; and a JACK input and a JACK output opened and
// closed over and over while events flow through them, on a JACK server the
// test starts.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/captured_stderr.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/jack_midi_device.h"
#include "midi/src/hotplug_watcher.h"
#include "midi/src/midi_commands.h"
#include "midi/src/midi_devices.h"
#include "midi/src/midi_input_pump.h"
#include "midi/src/port_changes.h"
#include "osc/src/osc/osc_decoder.h"
#include "platform/midi_port_choice.h"
#include "platform/midi_ports.h"
#include "test_midi_capture.h"

namespace orvane::midi {
namespace {

using namespace std::chrono_literals;
using platform::MidiBackend;
using platform::MidiPortInfo;

// Two identical controllers on ALSA, as the sequencer names them: one
// display name, told apart only by their client numbers.
const std::vector<std::string> kTwins = {"Through:Midi Through Port-0 14:0", "Pad:Pad MIDI 1 20:0",
                                         "Pad:Pad MIDI 1 24:0"};

TEST(MidiPortTable, EqualDisplayNamesKeepTheirOwnIdentities) {
  const std::vector<MidiPortInfo> ports = platform::midiPortInfos(MidiBackend::Alsa, kTwins);
  EXPECT_EQ(ports, (std::vector<MidiPortInfo>{{"Through:Midi Through Port-0", kTwins[0]},
                                              {"Pad:Pad MIDI 1", kTwins[1]},
                                              {"Pad:Pad MIDI 1", kTwins[2]}}));
  // JACK's names are whole already.
  EXPECT_EQ(platform::midiPortInfos(MidiBackend::Jack, {"t:Pad 1:0"}),
            (std::vector<MidiPortInfo>{{"t:Pad 1:0", "t:Pad 1:0"}}));
  for (unsigned i = 0; i < kTwins.size(); ++i) EXPECT_EQ(platform::midiPortIndex(kTwins, kTwins[i]), i);
  // The shared display name opens nothing; a device plugged in again under
  // another client number is a port that is gone.
  EXPECT_EQ(platform::midiPortIndex(kTwins, "Pad:Pad MIDI 1"), std::nullopt);
  EXPECT_EQ(platform::midiPortIndex(kTwins, "Pad:Pad MIDI 1 28:0"), std::nullopt);
}

// A port layer over a fixed table: what was opened, by which identity, what
// each output was sent, and a way to play into an open input.
class FakePorts final : public platform::MidiPorts {
 public:
  struct Log {
    std::vector<std::string> opened;
    std::map<std::string, std::vector<std::vector<uint8_t>>> sent;
    std::map<std::string, platform::MidiInputCallback> inputs;
  };

  explicit FakePorts(std::shared_ptr<Log> log) : mLog(std::move(log)) {}
  MidiBackend backend() const override { return MidiBackend::Alsa; }
  std::optional<std::vector<MidiPortInfo>> list(platform::MidiDirection) override {
    return platform::midiPortInfos(MidiBackend::Alsa, kTwins);
  }
  std::unique_ptr<platform::MidiInputConnection> openInput(const std::string& identity, const std::string&,
                                                           platform::MidiInputCallback callback) override {
    if (!platform::midiPortIndex(kTwins, identity)) return nullptr;
    mLog->opened.push_back("in " + identity);
    mLog->inputs[identity] = std::move(callback);
    return std::make_unique<platform::MidiInputConnection>();
  }
  std::unique_ptr<platform::MidiOutputConnection> openOutput(const std::string& identity, const std::string&,
                                                             platform::MidiOutputRefusals) override {
    if (!platform::midiPortIndex(kTwins, identity)) return nullptr;
    mLog->opened.push_back("out " + identity);
    return std::make_unique<Output>(mLog, identity);
  }

 private:
  struct Output final : platform::MidiOutputConnection {
    Output(std::shared_ptr<Log> log, std::string identity) : log(std::move(log)), identity(std::move(identity)) {}
    bool send(const uint8_t* bytes, size_t size) override {
      log->sent[identity].emplace_back(bytes, bytes + size);
      return true;
    }
    std::shared_ptr<Log> log;
    std::string identity;
  };
  std::shared_ptr<Log> mLog;
};

TEST(MidiDevicesTwins, EachOfTwoEqualNamesOpensAndPlaysItsOwnPort) {
  auto log = std::make_shared<FakePorts::Log>();
  test::MidiCapture capture;
  auto handler = std::make_shared<MidiInputHandler>();
  handler->outlet = capture.outlet();
  handler->ignored = std::make_shared<ClockIgnoreSet>();
  MidiDevices devices("Orvane", std::make_unique<FakePorts>(log), std::make_shared<MidiInputPump>(handler));
  devices.rescan_ports();
  const PortSnapshot listed = devices.list_ports();
  ASSERT_EQ(listed.outputs.size(), 3u);
  EXPECT_EQ(listed.outputs[1].id, "pad_pad_midi_1");
  EXPECT_EQ(listed.outputs[2].id, "pad_pad_midi_1_2");

  // The second of the twins, then the first: each its own port.
  EXPECT_EQ(devices.open_output_port("pad_pad_midi_1_2"), "");
  EXPECT_EQ(devices.open_input_port("pad_pad_midi_1_2"), "");
  EXPECT_EQ(devices.open_output_port("pad_pad_midi_1"), "");
  EXPECT_EQ(log->opened, (std::vector<std::string>{"out " + kTwins[2], "in " + kTwins[2], "out " + kTwins[1]}));
  {
    std::lock_guard<std::mutex> lock(devices.mutex());
    devices.send_to_outputs("pad_pad_midi_1_2", {0x90, 60, 100});
    devices.send_to_outputs("pad_pad_midi_1", {0x80, 60, 0});
  }
  EXPECT_EQ(log->sent[kTwins[2]], (std::vector<std::vector<uint8_t>>{{0x90, 60, 100}}));
  EXPECT_EQ(log->sent[kTwins[1]], (std::vector<std::vector<uint8_t>>{{0x80, 60, 0}}));

  // What the second twin plays arrives under its own id.
  ASSERT_EQ(log->inputs.count(kTwins[2]), 1u);
  const uint8_t note[] = {0x90, 64, 90};
  log->inputs[kTwins[2]](1, note, sizeof note);
  ASSERT_TRUE(test::MidiCapture::waitFor([&] { return !capture.packets().empty(); }));
  const auto packets = capture.packets();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_FALSE(packets[0].message.args.empty());
  EXPECT_EQ(packets[0].message.address, "/midi/in/note_on");
  EXPECT_EQ(packets[0].message.args[0].asText(), "pad_pad_midi_1_2");
}

// Whether a "/midi/ports" shows that output open; none when it is not one or
// does not list it.
std::optional<bool> outputOpenIn(std::span<const uint8_t> packet, const std::string& id) {
  const auto m = osc_codec::osc_decode_message(packet);
  if (!m || m->address != "/midi/ports" || m->args.empty()) return std::nullopt;
  const auto& a = m->args;
  const size_t outputsAt = 1 + 2 * static_cast<size_t>(a[0].asInt32());
  for (size_t i = outputsAt + 1; i + 1 < a.size(); i += 2)
    if (a[i].asText() == id) return a[i + 1].asInt32() != 0;
  return std::nullopt;
}

// A hotplug rescan that reopens an output (every output was enabled) and a
// client's disable of it made while the rescan tells of it: the tellings go
// out in the order of the changes, so the last one shows the output closed.
// The rescan's telling is held until the disable's has come or half a second
// has passed: a disable that could pass it would be told first, and the
// rescan's older telling would show it open after a client waiting for the
// disable's had taken that as done.
TEST(MidiDevicesTellings, ARescanToldWhileAClientClosesAPortGoesOutBeforeTheClose) {
  auto log = std::make_shared<FakePorts::Log>();
  auto handler = std::make_shared<MidiInputHandler>();
  handler->ignored = std::make_shared<ClockIgnoreSet>();
  auto devices = std::make_shared<MidiDevices>("Orvane", std::make_unique<FakePorts>(log),
                                               std::make_shared<MidiInputPump>(handler));
  devices->rescan_ports();
  const std::string id = "pad_pad_midi_1";
  devices->set_all_ports_enabled(MidiDirection::Output, true);
  devices->close_output_port(id);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> told;  // in the order they went out
  bool rescanTelling = false;
  std::thread::id rescanThread;
  MidiOutlet outlet{[&](MidiPacketKind, std::span<const uint8_t> bytes) {
                      std::unique_lock<std::mutex> lock(mutex);
                      if (std::this_thread::get_id() == rescanThread) {
                        rescanTelling = true;
                        changed.notify_all();
                        const size_t before = told.size();
                        changed.wait_for(lock, 500ms, [&] { return told.size() > before; });
                      }
                      told.emplace_back(bytes.begin(), bytes.end());
                      changed.notify_all();
                    },
                    {}};

  std::thread rescan;
  {
    std::lock_guard<std::mutex> lock(mutex);
    rescan = std::thread([&] { on_hotplug_rescan(RescanAction{outlet, devices}); });
    rescanThread = rescan.get_id();
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return rescanTelling; })) << "the rescan reopens the output";
  }
  PortChanges changes;
  ASSERT_TRUE(changes.start());
  ClockIgnoreSet ignored;
  run_midi_command(outlet, devices, changes, ignored,
                   {"/midi/out/enable", {osc_codec::OscArg::string(id), osc_codec::OscArg::int32(0)}});
  EXPECT_TRUE(changes.waitDone(10s));
  rescan.join();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(outputOpenIn(told[0], id), std::optional<bool>(true));
  EXPECT_EQ(outputOpenIn(told[1], id), std::optional<bool>(false)) << "the disable is told last";
  EXPECT_EQ(devices->list_ports().outputs[1].open, false);
}

// ALSA names end in the client and port numbers, which change from boot to
// boot; the display name drops them and nothing else.
TEST(MidiPortNames, AlsaNamesDropOnlyATrailingClientAndPortNumber) {
  const std::pair<const char*, const char*> rows[] = {
      {"USB MIDI:USB MIDI MIDI 1 20:0", "USB MIDI:USB MIDI MIDI 1"},
      {"Synth 128:12", "Synth"},
      {"Synth", "Synth"},
      {"A 1:2 3:4", "A 1:2"},
      {" 1:2", ""},
      {"Synth 20:", "Synth 20:"},
      {"Synth :0", "Synth :0"},
      {"Synth 2a:0", "Synth 2a:0"},
      {"Synth20:0", "Synth20:0"},
      {"20:0", "20:0"},
      {"", ""},
  };
  for (const auto& [name, shown] : rows) EXPECT_EQ(platform::alsaPortName(name), shown) << name;
}

// A JACK server of the test's own, a client "t" whose ports "Beat" (a
// source) and "Synth" (a sink) stand for devices, and the port layer on
// that server.
class MidiPortsJack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack.ready()) << jack.error();
    ::setenv("ORVANE_MIDI_API", "jack", 1);
    ASSERT_TRUE(devices.ok());
    ASSERT_TRUE(devices.addSource("Beat"));
    ASSERT_TRUE(devices.addSink("Synth"));
    ports = platform::openMidiPorts("Orvane");
    ASSERT_EQ(ports->backend(), MidiBackend::Jack);
  }

  orvane::test::JackDummyServer jack{"ovmidiports"};
  orvane::test::JackMidiDevices devices{"t"};
  std::unique_ptr<platform::MidiPorts> ports;
};

// A client of the test's own beside the layer's, closed on every way out of
// the test (its callbacks reach the test's locals).
using JackClientHandle = std::unique_ptr<jack_client_t, int (*)(jack_client_t*)>;
JackClientHandle openJackClient(const char* name) {
  jack_status_t status{};
  return JackClientHandle(jack_client_open(name, JackNoStartServer, &status), &jack_client_close);
}

// The full names of the ports that match the pattern, sorted.
std::vector<std::string> portsOf(jack_client_t* client, const char* pattern) {
  std::vector<std::string> names;
  if (const char** found = jack_get_ports(client, pattern, nullptr, 0)) {
    for (const char** p = found; *p; ++p) names.emplace_back(*p);
    jack_free(static_cast<void*>(found));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Closing an input while our client's cycles deliver its events: the input
// leaves the cycles, and the cycle under way ends, before its port is
// unregistered and before the callback and what it holds are destroyed. The
// sanitizer build sees any call into a destroyed callback. The program died
// of this now and then on a loaded machine while each input was a client of
// its own (see EveryPortOfOursLivesOnOneClient).
TEST_F(MidiPortsJack, AnInputOpenedAndClosedWhileEventsFlow) {
  std::atomic<bool> stop{false};
  std::thread player([&] {
    while (!stop.load()) {
      for (int i = 0; i < 8; ++i) devices.send("Beat", {0xF8});
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<uint64_t> heard{0};
  int opened = 0;
  for (int round = 0; round < 40; ++round) {
    // State on the heap that the callback reaches on JACK's thread.
    auto tally = std::make_shared<std::vector<uint64_t>>(64, 0);
    auto input = ports->openInput(devices.fullName("Beat"), "orvane-midi-in",
                                  [tally, &heard, label = std::string(100, 'x')](uint64_t, const uint8_t* b, size_t n) {
                                    if (n == 1 && b[0] == 0xF8) ++(*tally)[label.size() % 64];
                                    heard.fetch_add(1);
                                  });
    if (!input) continue;
    ++opened;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
    input.reset();
  }
  stop.store(true);
  player.join();
  EXPECT_EQ(opened, 40) << "inputs opened and closed while events flowed";
  EXPECT_GT(heard.load(), 0u) << "events flowed into the inputs";
}

// libjack walks its list of our client's ports on a thread of its own
// whenever latencies are recomputed (after changes of the graph, anyone's),
// and an unregister takes the port out of that list with no lock: a port
// unregistered during a walk made that thread follow a freed node, which
// crashed the program now and then on a loaded machine. The window is a
// few instructions wide, so this seldom hits it even with the walks run
// back to back (another client has the latencies recomputed all the time,
// as any client may) while inputs close and open in a tight loop; what it
// holds is the rule that keeps the walk safe: no port of ours is
// unregistered while the client lives. A closed port stays registered and
// the next open of its direction takes it again, so the ports of ours stay
// as many as were ever open at once, and every input still hears its source.
TEST_F(MidiPortsJack, InputsClosedAndOpenedWhileTheGraphChanges) {
  const JackClientHandle other = openJackClient("other");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(jack_activate(other.get()), 0);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop.load()) jack_recompute_total_latencies(other.get());
  });

  constexpr size_t kOpen = 8;
  constexpr size_t kRounds = 300;
  std::array<std::atomic<int>, kOpen> heard{};
  std::vector<std::unique_ptr<platform::MidiInputConnection>> inputs(kOpen);
  const auto open = [&](size_t i) {
    inputs[i] = ports->openInput(devices.fullName("Beat"), "orvane-midi-in",
                                 [&count = heard[i]](uint64_t, const uint8_t*, size_t) { count.fetch_add(1); });
    return inputs[i] != nullptr;
  };
  int opened = 0;
  for (size_t i = 0; i < kOpen; ++i) opened += open(i) ? 1 : 0;
  for (size_t round = 0; round < kRounds; ++round) {
    const size_t i = (round * 7) % kOpen;
    inputs[i].reset();
    opened += open(i) ? 1 : 0;
  }
  stop.store(true);
  changer.join();
  EXPECT_EQ(opened, static_cast<int>(kOpen + kRounds)) << "every open succeeded";
  EXPECT_EQ(portsOf(other.get(), "^Orvane:").size(), kOpen) << "closed ports taken again, not added to";
  for (auto& input : inputs) input.reset();
  EXPECT_EQ(portsOf(other.get(), "^Orvane:").size(), kOpen) << "closed ports stay registered";
  for (size_t i = 0; i < kOpen; ++i) ASSERT_TRUE(open(i)) << "input " << i;
  EXPECT_EQ(portsOf(other.get(), "^Orvane:").size(), kOpen) << "and taken again";

  for (auto& count : heard) count.store(0);
  for (int i = 0; i < 200 && !std::all_of(heard.begin(), heard.end(), [](auto& n) { return n.load() > 0; }); ++i) {
    devices.send("Beat", {0xF8});
    std::this_thread::sleep_for(10ms);
  }
  for (size_t i = 0; i < kOpen; ++i) EXPECT_GT(heard[i].load(), 0) << "input " << i;
}

// Another client of this process that hears of changes late, as any does
// on a loaded machine: its callback for a port that goes takes 300 ms, and
// the notices queued behind it wait. With a client of our own per input,
// the notice that an input's client left reached it after the next input's
// client had opened in the same server slot, and libjack, whose table of
// wait objects is one per process and indexed by that slot, unmapped the new
// client's under its process thread: the graph stalled or the program
// crashed within a few closes. Every input here is opened at once after the
// last closed.
TEST_F(MidiPortsJack, InputsClosedAndOpenedBesideAClientThatHearsOfItLate) {
  const JackClientHandle late = openJackClient("late");
  ASSERT_NE(late, nullptr);
  jack_set_port_registration_callback(
      late.get(),
      [](jack_port_id_t, int registered, void*) {
        if (!registered) std::this_thread::sleep_for(300ms);
      },
      nullptr);
  ASSERT_EQ(jack_activate(late.get()), 0);

  std::atomic<bool> stop{false};
  std::thread player([&] {
    while (!stop.load()) {
      devices.send("Beat", {0xF8});
      std::this_thread::sleep_for(1ms);
    }
  });
  // Each input hears the clock within two seconds of its open (a graph
  // stalled on a client that lost its wait object hears nothing).
  std::atomic<uint64_t> heard{0};
  int heardAtOnce = 0;
  for (int round = 0; round < 20; ++round) {
    auto input = ports->openInput(devices.fullName("Beat"), "orvane-midi-in",
                                  [&heard](uint64_t, const uint8_t*, size_t) { heard.fetch_add(1); });
    EXPECT_NE(input, nullptr) << "round " << round;
    const uint64_t before = heard.load();
    const auto limit = std::chrono::steady_clock::now() + 2s;
    while (heard.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    if (heard.load() != before) ++heardAtOnce;
  }
  stop.store(true);
  player.join();
  EXPECT_EQ(heardAtOnce, 20) << "inputs that heard the clock within two seconds of their open";
}

// Every port we open lives on the layer's one client: opening and closing
// inputs and outputs registers and unregisters no JACK client (a client
// closed and another opened at once let libjack unmap the new one's wait
// object under its thread). Three inputs from one source and three outputs
// to one sink are open at once, each under a name of its own, and each
// carries its events.
TEST_F(MidiPortsJack, EveryPortOfOursLivesOnOneClient) {
  std::atomic<int> clientsCameOrWent{0};
  const JackClientHandle watcher = openJackClient("w");
  ASSERT_NE(watcher, nullptr);
  jack_set_client_registration_callback(
      watcher.get(), [](const char*, int, void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); },
      &clientsCameOrWent);
  ASSERT_EQ(jack_activate(watcher.get()), 0);
  const auto portsOfOurs = [&] { return portsOf(watcher.get(), "^Orvane:"); };
  const std::vector<std::string> sixPorts{"Orvane:orvane-midi-in",    "Orvane:orvane-midi-in-2",
                                          "Orvane:orvane-midi-in-3",  "Orvane:orvane-midi-out",
                                          "Orvane:orvane-midi-out-2", "Orvane:orvane-midi-out-3"};

  orvane::test::JackMidiDevices::settle();
  const int clientsBefore = clientsCameOrWent.load();

  std::array<std::atomic<int>, 3> heard{};
  std::vector<std::unique_ptr<platform::MidiInputConnection>> inputs;
  std::vector<std::unique_ptr<platform::MidiOutputConnection>> outputs;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < heard.size(); ++i) {
      inputs.push_back(ports->openInput(devices.fullName("Beat"), "orvane-midi-in",
                                        [&count = heard[i]](uint64_t, const uint8_t*, size_t) { count.fetch_add(1); }));
      outputs.push_back(ports->openOutput(devices.fullName("Synth"), "orvane-midi-out", {}));
      ASSERT_NE(inputs.back(), nullptr) << "input " << i << " of round " << round;
      ASSERT_NE(outputs.back(), nullptr) << "output " << i << " of round " << round;
    }
    EXPECT_EQ(portsOfOurs(), sixPorts);
    // Each input hears the source (its connection reaches the graph a cycle
    // or more after the open, so the source plays until all have heard).
    for (int i = 0; i < 200 && !std::all_of(heard.begin(), heard.end(), [](auto& n) { return n.load() > 0; }); ++i) {
      devices.send("Beat", {0x90, 60, 100});
      std::this_thread::sleep_for(10ms);
    }
    for (size_t i = 0; i < heard.size(); ++i) EXPECT_GT(heard[i].exchange(0), 0) << "input " << i;
    // Each output delivers its own note.
    const size_t before = devices.received("Synth").size();
    for (size_t i = 0; i < outputs.size(); ++i) {
      const uint8_t note[] = {0x90, static_cast<uint8_t>(60 + i), 100};
      ASSERT_TRUE(outputs[i]->send(note, sizeof note));
    }
    ASSERT_TRUE(devices.waitReceived("Synth", before + outputs.size()));
    const std::vector<std::vector<uint8_t>> all = devices.received("Synth");
    std::vector<std::vector<uint8_t>> got(all.begin() + static_cast<long>(before), all.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x90, 60, 100}, {0x90, 61, 100}, {0x90, 62, 100}}));
    inputs.clear();
    outputs.clear();
    EXPECT_EQ(portsOfOurs(), sixPorts) << "closed ports stay registered, and the next round takes them again";
  }
  orvane::test::JackMidiDevices::settle();
  EXPECT_EQ(clientsCameOrWent.load(), clientsBefore) << "no JACK client came or went with the ports";
}

// Closing an output while our client's cycles read what was sent to it: the
// output leaves the cycles, and the cycle under way ends, before its queue
// goes, so a cycle under way when the output closes (the server's shutdown
// on a loaded machine) never reads freed memory; the sanitizer build sees
// any such read. Every output still delivers what was sent to it, and a
// flood many times its queue goes out whole: what the queue cannot take yet
// waits for the cycles to drain it. Every open succeeds at once, as for the
// inputs.
TEST_F(MidiPortsJack, AnOutputOpenedAndClosedWhileItsCyclesRun) {
  const std::vector<uint8_t> noteOn{0x90, 60, 100};
  int opened = 0;
  size_t delivered = 0;
  for (int round = 0; round < 40; ++round) {
    auto output = ports->openOutput(devices.fullName("Synth"), "orvane-midi-out", {});
    if (!output) continue;
    ++opened;
    const size_t before = devices.received("Synth").size();
    ASSERT_TRUE(output->send(noteOn.data(), noteOn.size()));
    if (devices.waitReceived("Synth", before + 1)) ++delivered;
    if (round == 0) {
      // Nothing drains the queue faster than a cycle: a flood fills it many
      // times over, and every message of it is taken and arrives in order.
      constexpr int kFlood = 20000;
      for (int i = 0; i < kFlood; ++i) {
        const std::vector<uint8_t> note{0x90, static_cast<uint8_t>(i % 128), 100};
        ASSERT_TRUE(output->send(note.data(), note.size())) << "message " << i;
      }
      ASSERT_TRUE(devices.waitReceived("Synth", before + 1 + kFlood)) << devices.received("Synth").size();
      const auto got = devices.received("Synth");
      for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(got[before + 1 + i], (std::vector<uint8_t>{0x90, static_cast<uint8_t>(i % 128), 100})) << i;
    }
    // Close while more is queued, so that cycles are reading it.
    for (int i = 0; i < 200; ++i) (void)output->send(noteOn.data(), noteOn.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    output.reset();
  }
  EXPECT_EQ(opened, 40) << "outputs opened and closed while their cycles ran";
  EXPECT_EQ(delivered, static_cast<size_t>(opened)) << "every open output delivered";
}

// Runs of sysex more than one period's port buffer holds, sent at once: a
// cycle takes what fits and leaves the rest to the next, without asking
// libjack for room it does not have (which has it print a complaint from
// JACK's process thread). Then a run closed right after it is sent: what it
// was sent goes out first, and whatever it still refuses is told; none of
// it is let go silently.
TEST_F(MidiPortsJack, RunsLongerThanAPeriodGoOutWholeOrAreToldAtTheClose) {
  const auto sysexOf = [](size_t bytes, int seed) {
    std::vector<uint8_t> sysex(bytes, 0);
    sysex.front() = 0xF0;
    for (size_t b = 1; b + 1 < sysex.size(); ++b)
      sysex[b] = static_cast<uint8_t>((b + static_cast<size_t>(seed)) % 128);
    sysex.back() = 0xF7;
    return sysex;
  };
  constexpr int kRun = 20;
  constexpr size_t kBytes = 3000;
  std::atomic<uint64_t> refusedLater{0};
  const auto tell = [&refusedLater](uint64_t count) { refusedLater.fetch_add(count); };
  orvane::test::captureStderr();
  size_t expected = 0;
  for (const bool closeAtOnce : {false, true}) {
    SCOPED_TRACE(closeAtOnce ? "closed right after the run" : "left open");
    auto output = ports->openOutput(devices.fullName("Synth"), "orvane-midi-out", tell);
    ASSERT_TRUE(output);
    // The connection reaches the graph a cycle or more later: a first note
    // tells when it has.
    const std::vector<uint8_t> noteOn{0x90, 60, 100};
    ASSERT_TRUE(output->send(noteOn.data(), noteOn.size()));
    ASSERT_TRUE(devices.waitReceived("Synth", ++expected));
    int refusedAtOnce = 0;
    for (int i = 0; i < kRun; ++i) {
      const std::vector<uint8_t> sysex = sysexOf(kBytes, i);
      refusedAtOnce += output->send(sysex.data(), sysex.size()) ? 0 : 1;
    }
    if (closeAtOnce) output.reset();
    const size_t due = kRun - static_cast<size_t>(refusedAtOnce) - refusedLater.load();
    EXPECT_TRUE(devices.waitReceived("Synth", expected + due)) << devices.received("Synth").size();
    orvane::test::JackMidiDevices::settle();
    const auto got = devices.received("Synth");
    ASSERT_EQ(got.size(), expected + due) << refusedAtOnce << " refused at once, " << refusedLater.load() << " later";
    for (size_t i = expected; i < got.size(); ++i) EXPECT_EQ(got[i].size(), kBytes) << "message " << i << " whole";
    if (!closeAtOnce) {
      EXPECT_EQ(due, static_cast<size_t>(kRun)) << "a healthy server takes the whole run";
      for (size_t i = 0; i < due; ++i) EXPECT_EQ(got[expected + i], sysexOf(kBytes, static_cast<int>(i)));
    }
    expected = got.size();
    refusedLater.store(0);
  }
  const std::string log = orvane::test::capturedStderr();
  EXPECT_EQ(log.find("ReserveEvent"), std::string::npos) << log;
}

// A server that stops running cycles (held in a debugger, or hung) under an
// output whose queue fills: the sender never waits, what the queue cannot
// take waits in turn, and once the output has moved nothing for a bounded
// time what waits is refused and told. Every output of that server then
// refuses at once, until a cycle runs. Once the server runs again what the
// queue took arrives whole, and the outputs take messages again.
TEST_F(MidiPortsJack, OutputsOfAHeldServerRefuseAfterOneBoundedWait) {
  ASSERT_TRUE(devices.addSink("Other"));
  std::atomic<uint64_t> refusedLater{0};
  const auto tell = [&refusedLater](uint64_t count) { refusedLater.fetch_add(count); };
  auto output = ports->openOutput(devices.fullName("Synth"), "orvane-midi-out", tell);
  auto other = ports->openOutput(devices.fullName("Other"), "orvane-midi-out", tell);
  ASSERT_TRUE(output && other);
  const std::vector<uint8_t> noteOn{0x90, 60, 100};
  ASSERT_TRUE(output->send(noteOn.data(), noteOn.size()));
  ASSERT_TRUE(other->send(noteOn.data(), noteOn.size()));
  ASSERT_TRUE(devices.waitReceived("Synth", 1) && devices.waitReceived("Other", 1));

  constexpr int kFlood = 20000;
  int refusedAtOnce = 0;
  bool otherRefused = false;
  {
    // Let go on every way out, so that the fixture can stop the server.
    const orvane::test::HeldJackServer held(jack);
    for (int i = 0; i < kFlood; ++i) refusedAtOnce += output->send(noteOn.data(), noteOn.size()) ? 0 : 1;
    // A bound against hanging: the output gives up after about a second.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (refusedLater.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GT(refusedLater.load(), 0u) << "what waits is refused while the server is held";
    otherRefused = !other->send(noteOn.data(), noteOn.size());
  }
  EXPECT_TRUE(otherRefused) << "another output of the stalled server refuses at once";
  const size_t taken = 1 + static_cast<size_t>(kFlood - refusedAtOnce) - static_cast<size_t>(refusedLater.load());
  ASSERT_TRUE(devices.waitReceived("Synth", taken)) << devices.received("Synth").size() << " of " << taken;
  orvane::test::JackMidiDevices::settle();
  EXPECT_EQ(devices.received("Synth").size(), taken);
  EXPECT_EQ(devices.received("Other").size(), 1u);
  // A cycle has run: both outputs take messages again, and they arrive.
  ASSERT_TRUE(output->send(noteOn.data(), noteOn.size()));
  ASSERT_TRUE(other->send(noteOn.data(), noteOn.size()));
  EXPECT_TRUE(devices.waitReceived("Synth", taken + 1));
  EXPECT_TRUE(devices.waitReceived("Other", 2));
}

}  // namespace
}  // namespace orvane::midi
