// Device changes under a booted engine whose devices tick on threads of
// their own: the no-op and the hot switch, the cold rate change with its
// states and "/orvane/setup", debounced client requests (none lost), a cold
// switch refused when the gateway does not park, driver intent and ASIO,
// input enabling, hot-plug returns and the device report.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../boot_support.h"
#include "engine/host/devices/device_session.h"
#include "engine/runtime/engine_world.h"
#include "engine/services/sample_loader.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "fixtures/test_values.h"
#include "platform/jack_server_socket.h"
#include "test-tools/synthdef_writer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::FakeDeviceSpec;

using ::orvane::test::kLoud;

// A ticking device type whose devices can be unplugged and plugged again.
class PluggableType : public juce::AudioIODeviceType {
 public:
  PluggableType(const juce::String& name, std::vector<FakeDeviceSpec> devices,
                std::shared_ptr<std::set<std::string>> unplugged)
      : juce::AudioIODeviceType(name),
        mInner(name, std::move(devices), std::make_shared<test::TickingControl>()),
        mUnplugged(std::move(unplugged)) {}
  void scanForDevices() override {}
  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    juce::StringArray names;
    for (const juce::String& n : mInner.getDeviceNames(wantInputNames))
      if (mUnplugged->count(n.toStdString()) == 0) names.add(n);
    return names;
  }
  int getDefaultDeviceIndex(bool) const override { return 0; }
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    return device ? getDeviceNames(asInput).indexOf(device->getName()) : -1;
  }
  bool hasSeparateInputsAndOutputs() const override { return false; }
  juce::AudioIODevice* createDevice(const juce::String& output, const juce::String& input) override {
    const juce::String name = output.isNotEmpty() ? output : input;
    if (mUnplugged->count(name.toStdString())) return nullptr;
    return mInner.createDevice(output, input);
  }

 private:
  test::TickingDeviceType mInner;
  std::shared_ptr<std::set<std::string>> mUnplugged;
};

const std::vector<FakeDeviceSpec> kDirectSound = {{"Speakers", 2, 2}, {"Headphones", 2, 0}, {"USB", 2, 2}};

// One booted engine over a "DirectSound" type of ticking devices (USB can
// be unplugged) and an "ASIO" type, with its notices, phases and log.
struct SwitchRig {
  std::shared_ptr<std::set<std::string>> unplugged = std::make_shared<std::set<std::string>>();
  std::vector<FakeDeviceSpec> extraInputs;  // a third type of input-only devices, when given
  test::DeliveredLog out;
  test::TextLog log;
  std::mutex phasesMutex;
  std::vector<std::string> phases;
  std::vector<std::thread::id> phaseThreads;
  std::function<void(const std::string&)> onPhase;
  // While set, the gateway thread is held inside the delivery of "/status.reply".
  std::mutex holdMutex;
  std::condition_variable holdChanged;
  bool hold = false;
  bool held = false;
  OrvaneEngine engine;

  EngineConfig config() {
    EngineConfig c = test::BootConfig();
    auto unpluggedSet = unplugged;
    auto extra = extraInputs;
    c.deviceManagerFactory = [unpluggedSet, extra] {
      auto manager = std::make_unique<test::FakeDeviceManager>();
      manager->addType(std::make_unique<PluggableType>("DirectSound", kDirectSound, unpluggedSet));
      manager->addType(std::make_unique<test::TickingDeviceType>(
          "ASIO", std::vector<FakeDeviceSpec>{{"Focusrite", 2, 2}}, std::make_shared<test::TickingControl>()));
      if (!extra.empty())
        manager->addType(
            std::make_unique<test::TickingDeviceType>("Many", extra, std::make_shared<test::TickingControl>()));
      return std::unique_ptr<juce::AudioDeviceManager>(std::move(manager));
    };
    return c;
  }

  void boot(std::function<void(EngineConfig&)> adjust = {}) {
    engine.onLog = log.sink();
    engine.onPacketOut = [this](const uint8_t* p, uint32_t n) {
      test::Delivered d = test::Decode(p, n);
      if (d.address == "/status.reply") {
        std::unique_lock<std::mutex> lock(holdMutex);
        held = hold;
        holdChanged.notify_all();
        holdChanged.wait(lock, [this] { return !hold; });
        held = false;
      }
      out.add(std::move(d));
    };
    engine.onSwapProgress = [this](const char* phase, const SwapResult&) {
      {
        std::lock_guard<std::mutex> lock(phasesMutex);
        phases.emplace_back(phase);
        phaseThreads.push_back(std::this_thread::get_id());
      }
      if (onPhase) onPhase(phase);
    };
    EngineConfig c = config();
    if (adjust) adjust(c);
    engine.init(c);
    ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
    engine.egress().subscribe(Topic::Notify, 9);
  }

  std::vector<std::string> takePhases() {
    std::lock_guard<std::mutex> lock(phasesMutex);
    return std::exchange(phases, {});
  }
  std::vector<std::string> notices(const std::string& prefix) {
    std::vector<std::string> t;
    for (const test::Delivered& d : out.items())
      if (d.address.rfind(prefix, 0) == 0) t.push_back(d.text());
    return t;
  }
  bool ticks() {
    const uint32_t before = engine.processCount();
    return test::PumpUntil([&] { return engine.processCount() > before + 4; }, 3s);
  }
};

TEST(DeviceSwitch, TheOpenDeviceIsANoOpAnUnknownOneIsRefusedAnotherIsHot) {
  ASSERT_TRUE(kLoud);
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();

  SwapResult same = rig.engine.devices().switchDevice({.output = "Speakers"});
  EXPECT_TRUE(same.success);
  EXPECT_EQ(same.kind, 0);
  EXPECT_EQ(same.outputDevice, "Speakers");
  EXPECT_EQ(same.sampleRate, 48000.0);
  EXPECT_TRUE(rig.takePhases().empty()) << "no swap:start for the device already open";

  SwapResult unknown = rig.engine.devices().switchDevice({.output = "Nope"});
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.error, "unknown output device: 'Nope'");
  EXPECT_TRUE(rig.takePhases().empty());

  SwapResult hot = rig.engine.devices().switchDevice({.output = "Headphones"});
  EXPECT_TRUE(hot.success) << hot.error;
  EXPECT_EQ(hot.kind, 0);
  EXPECT_EQ(hot.outputDevice, "Headphones");
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:complete"}));
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Headphones");
  EXPECT_EQ(rig.engine.state(), EngineState::Running);
  EXPECT_TRUE(rig.ticks());
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  test::ExpectInOrder(lines, {"[switchDevice] refused: unknown output device: 'Nope'\n",
                              "[device-setup] calling setAudioDeviceSetup: out='Headphones'",
                              "[switchDevice] EXIT success=1 type=Hot sr=48000 buf=256", "[audio-devices-start]\n"});
}

// A synth keeps its place in the same World across a hot switch, and the
// blocks go on from the new device.
TEST(DeviceSwitch, ASynthKeepsPlayingAcrossAHotSwitch) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();
  auto send = [&](const std::string& packet) {
    rig.engine.deliverPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()), 2);
  };
  test::SynthDefBuilder def("through");
  const int in = def.addUnit("In", test::Rate::Audio, {def.constant(2.f)}, 1);
  def.addUnit("Out", test::Rate::Audio, {def.constant(0.f), test::SynthDefBuilder::output(in)}, 0);
  const std::vector<uint8_t> image = def.bytes(2);
  std::vector<char> buffer(image.size() + 64);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage("/d_recv")
    << osc::Blob(image.data(), static_cast<osc::osc_bundle_element_size_t>(image.size())) << osc::EndMessage;
  send(std::string(p.Data(), p.Size()));
  send(test::Osc("/s_new", {std::string("through"), int32_t{1000}, int32_t{0}, int32_t{0}}));
  send(test::Osc("/sync", {int32_t{1}}));
  ASSERT_TRUE(rig.out.waitFor([](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.text() == "/synced 1") return true;
    return false;
  }));

  const World* world = engine_world();
  const SwapResult hot = rig.engine.devices().switchDevice({.output = "USB"});
  ASSERT_TRUE(hot.success) << hot.error;
  EXPECT_EQ(hot.kind, 0);
  EXPECT_EQ(engine_world(), world) << "the same World";
  EXPECT_TRUE(rig.ticks()) << "blocks resume on the new device";
  send(test::Osc("/g_queryTree", {int32_t{0}}));
  EXPECT_TRUE(rig.out.waitFor([](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.address == "/g_queryTree.reply")
        for (const std::string& a : d.args)
          if (a == "1000") return true;
    return false;
  })) << "the synth is still there";
  rig.engine.shutdown();
  test::capturedStderr();
}

TEST(DeviceSwitch, AColdRateChangeRestartsTheWorldAndAnnouncesTheNewSetup) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();
  const World* before = engine_world();
  ASSERT_NE(before, nullptr);

  SwapResult cold = rig.engine.devices().switchDevice({.output = "Speakers", .sampleRate = 44100});
  ASSERT_TRUE(cold.success) << cold.error;
  EXPECT_EQ(cold.kind, 1);
  EXPECT_EQ(cold.sampleRate, 44100.0);
  EXPECT_EQ(rig.engine.devices().liveSettings().sampleRate, 44100);
  EXPECT_EQ(engine_timing().sampleRate, 44100.0) << "the World runs at the new rate";
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:complete"}));
  EXPECT_TRUE(rig.ticks());
  ASSERT_TRUE(rig.out.waitFor([](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.address == "/orvane/setup") return true;
    return false;
  }));
  EXPECT_EQ(rig.notices("/orvane/s"),
            (std::vector<std::string>{"/orvane/statechange restarting rate-change",
                                      "/orvane/statechange running rate-change", "/orvane/setup 44100 256 2"}));
  rig.engine.shutdown();
  test::capturedStderr();
}

// A device that cannot be opened: the cold switch rolls back to the
// previous device and rate. A rebuild that fails: the engine comes back at
// the rate it had, with a buffer of 128, and says so.
TEST(DeviceSwitch, AFailedOpenRollsBackAndAFailedRebuildRecoversAtSafeDefaults) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  std::atomic<bool> failRebuild{false};
  rig.engine.onColdSwap = [&] { return failRebuild.load() ? std::string("boom") : std::string(); };
  test::captureStderr();
  rig.boot();
  (void)rig.engine.devices().listDevices(false);  // USB is in the listing ...
  rig.unplugged->insert("USB");                   // ... and gone when it is opened

  SwapResult failed = rig.engine.devices().switchDevice({.output = "USB", .sampleRate = 44100});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "No such device: USB");
  EXPECT_EQ(failed.kind, 1);
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:failed"}));
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Speakers");
  EXPECT_EQ(rig.engine.devices().liveSettings().sampleRate, 48000);
  EXPECT_EQ(engine_timing().sampleRate, 48000.0);
  EXPECT_TRUE(rig.ticks());

  failRebuild = true;
  SwapResult recovered = rig.engine.devices().switchDevice({.output = "Speakers", .sampleRate = 44100});
  EXPECT_TRUE(recovered.success);
  EXPECT_EQ(recovered.error, "rebuild failed (boom), recovered at safe defaults");
  EXPECT_EQ(recovered.sampleRate, 48000.0);
  EXPECT_EQ(recovered.bufferSize, 128);
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:recovered"}));
  EXPECT_EQ(rig.engine.devices().liveSettings().sampleRate, 48000);
  EXPECT_EQ(engine_timing().sampleRate, 48000.0);
  EXPECT_TRUE(rig.ticks());
  ASSERT_TRUE(rig.out.waitFor([](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.text() == "/orvane/statechange running swap-recovered") return true;
    return false;
  }));
  EXPECT_EQ(rig.notices("/orvane/statechange"),
            (std::vector<std::string>{
                "/orvane/statechange restarting rate-change", "/orvane/statechange running swap-failed-rollback",
                "/orvane/statechange restarting rate-change", "/orvane/statechange running swap-recovered"}));
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  test::ExpectInOrder(lines, {"[device-setup] swap failed (No such device: USB), restoring previous setup: "
                              "out='Speakers'",
                              "[orvane] rebuild_world failed: boom \u2014 recovering with safe defaults\n"});
}

// A rebuild the World does not come up from (a driver whose device has more
// channels than the audio buses hold) is a failed rebuild like any other:
// the engine comes back with the channel counts its World had, and says so.
TEST(DeviceSwitch, ARebuildThatLeavesNoWorldRecoversAtSafeDefaults) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  rig.extraInputs = {{"Wide", 40, 0}};  // 40 outputs, 32 audio buses
  test::captureStderr();
  rig.boot();
  ASSERT_EQ(engine_num_outputs(), 2u);

  const SwapResult wide = rig.engine.devices().switchDriver("Many");
  EXPECT_TRUE(wide.success) << wide.error;
  EXPECT_EQ(wide.error.rfind("rebuild failed (the World did not come up: ", 0), 0u) << wide.error;
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:recovered"}));
  ASSERT_NE(engine_world(), nullptr);
  EXPECT_EQ(engine_num_outputs(), 2u) << "the outputs the previous World ran with";
  EXPECT_EQ(rig.engine.devices().liveSettings().numOutputs, 2);
  EXPECT_EQ(rig.engine.state(), EngineState::Running);
  EXPECT_TRUE(rig.ticks());
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  test::ExpectInOrder(lines, {"[orvane] rebuild_world failed: the World did not come up: "});
}

// A device whose ports are still connecting when it opens (as a JACK
// device's can be) reports one of its two outputs active. The switch to it,
// a cold rate change on it and a hot-plug pass all count the two outputs it
// was opened with: the World is built with both.
TEST(DeviceSwitch, OutputsStillConnectingAtOpenCountAsOpened) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  rig.extraInputs = {{.name = "Patchbay", .outputs = 2, .inputs = 0, .connectedOutputs = 1}};
  test::captureStderr();
  rig.boot();

  const SwapResult driver = rig.engine.devices().switchDriver("Many");
  ASSERT_TRUE(driver.success) << driver.error;
  ASSERT_EQ(rig.engine.devices().getDeviceInfo().name, "Patchbay");
  ASSERT_EQ(rig.engine.devices().deviceManager()->getAudioDeviceSetup().outputChannels.countNumberOfSetBits(), 1)
      << "the device manager's setup follows the connected outputs";
  EXPECT_EQ(rig.engine.devices().liveSettings().numOutputs, 2);
  EXPECT_EQ(engine_num_outputs(), 2u);

  const SwapResult cold = rig.engine.devices().switchDevice({.output = "Patchbay", .sampleRate = 44100});
  ASSERT_TRUE(cold.success) << cold.error;
  EXPECT_EQ(cold.kind, 1);
  EXPECT_EQ(rig.engine.devices().liveSettings().numOutputs, 2);
  EXPECT_EQ(engine_num_outputs(), 2u) << "the World's outputs";

  std::this_thread::sleep_for(1100ms);  // hot-plug passes within a second of a switch are dropped
  rig.engine.devices().deviceManager()->sendSynchronousChangeMessage();
  EXPECT_EQ(rig.engine.devices().liveSettings().numOutputs, 2) << "after a hot-plug pass";
  EXPECT_TRUE(rig.ticks());
  rig.engine.shutdown();
  test::capturedStderr();
}

// Requests within 500 ms make one switch with the last values (the one
// overtaken is answered "superseded"); a request made while that switch runs
// is carried out after it, not left waiting.
TEST(DeviceSwitch, DebouncedRequestsMakeOneSwitchAndNoneIsLost) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  std::atomic<bool> asked{false};
  rig.onPhase = [&](const std::string& phase) {
    if (phase == "swap:start" && !asked.exchange(true))
      rig.engine.devices().scheduleDeviceSwitch("Headphones", "", 0, 0);
  };
  test::captureStderr();
  rig.boot();
  rig.engine.devices().scheduleDeviceSwitch("USB", "", 0, 0);
  rig.engine.devices().scheduleDeviceSwitch("Speakers", "", 44100, 0);

  auto done = [&] { return rig.notices("/orvane/devices/switch.done"); };
  ASSERT_TRUE(test::PumpUntil([&] { return done().size() >= 3; }, 10s)) << test::capturedStderr();
  EXPECT_EQ(done(), (std::vector<std::string>{
                        "/orvane/devices/switch.done 0 USB    superseded by a later request 0  0.000000 0",
                        "/orvane/devices/switch.done 1 Speakers  Speakers Speakers  0  44100.000000 256",
                        "/orvane/devices/switch.done 1 Headphones  Headphones Speakers  0  44100.000000 256",
                    }));
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:complete", "swap:start", "swap:complete"}));
  EXPECT_EQ(rig.engine.devices().liveSettings().sampleRate, 44100) << "the second request's rate";
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Headphones");
  EXPECT_EQ(rig.engine.devices().pinnedDevice(), "Headphones");
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(lines.find("debounced switch: out='USB'"), std::string::npos) << "the first request was replaced";
}

// A client sends "/orvane/devices/mode" without a pause (each as soon as the
// last is answered) while another asks for switches: every switch answered 1
// gets exactly one "switch.done", in the order asked; one overtaken by a
// later request before it was carried out gets 0 "superseded by a later
// request" (it once got none, and was never carried out).
TEST(DeviceSwitch, EverySwitchAnsweredGetsOneSwitchDoneWhileModeRequestsKeepComing) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();
  const auto send = [&](const std::string& packet, uint32_t client) {
    rig.engine.deliverPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()),
                             client);
  };
  const auto countOf = [](const std::vector<test::Delivered>& v, const std::string& address) {
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [&](const test::Delivered& d) { return d.address == address; }));
  };
  std::atomic<bool> stop{false};
  std::atomic<bool> modesEnded{false};
  std::atomic<int> modesAnswered{0};
  std::thread modes([&] {
    for (int i = 0; i < 5000 && !stop.load(); ++i) {
      const size_t before = countOf(rig.out.items(), "/orvane/devices/mode.reply");
      send(test::Osc("/orvane/devices/mode", {std::string(i % 2 ? "system" : "Headphones")}), 5);
      if (rig.out.waitFor([&](const std::vector<test::Delivered>& v) {
            return stop.load() || countOf(v, "/orvane/devices/mode.reply") > before;
          }))
        ++modesAnswered;
    }
    modesEnded.store(true);
  });
  const auto switchTo = [&](const char* output) {
    send(test::Osc("/orvane/devices/switch", {std::string(output)}), 3);
  };
  const auto done = [&] { return rig.notices("/orvane/devices/switch.done"); };
  // Two back to back, one alone, three back to back.
  const std::vector<std::vector<const char*>> bursts = {
      {"USB", "Speakers"}, {"Headphones"}, {"USB", "Speakers", "Headphones"}};
  size_t asked = 0;
  for (const auto& burst : bursts) {
    for (const char* output : burst) switchTo(output);
    asked += burst.size();
    EXPECT_TRUE(test::PumpUntil([&] { return done().size() >= asked; }, 30s))
        << asked << " asked, " << done().size() << " done\n"
        << test::capturedStderr();
  }
  EXPECT_TRUE(test::PumpUntil([&] { return modesAnswered.load() >= 4; }, 10s)) << "the mode requests kept coming";
  stop.store(true);
  // The last mode request may still wait for the device thread, this one.
  EXPECT_TRUE(test::PumpUntil([&] { return modesEnded.load(); }, 10s));
  modes.join();

  const std::vector<test::Delivered> all = rig.out.items();
  size_t acknowledged = 0;
  for (const test::Delivered& d : all)
    if (d.address == "/orvane/devices/switch.reply") {
      ASSERT_EQ(d.args, std::vector<std::string>{"1"});
      ++acknowledged;
    }
  EXPECT_EQ(acknowledged, 6u);
  struct Answer {
    std::string output;
    bool superseded;
  };
  const std::vector<Answer> want = {{"USB", true}, {"Speakers", false}, {"Headphones", false},
                                    {"USB", true}, {"Speakers", true},  {"Headphones", false}};
  std::vector<Answer> got;
  for (const test::Delivered& d : all) {
    if (d.address != "/orvane/devices/switch.done" || d.args.size() < 6) continue;
    const bool superseded = d.args[5] == "superseded by a later request";
    if (superseded) {
      EXPECT_EQ(d.args[0], "0") << d.text();
    }
    got.push_back({d.args[1], superseded});
  }
  ASSERT_EQ(got.size(), want.size()) << test::capturedStderr();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].output, want[i].output) << i;
    EXPECT_EQ(got[i].superseded, want[i].superseded) << i;
  }
  rig.engine.shutdown();
  test::capturedStderr();
}

// The gateway reader stays inside a delivery: the cold switch must not tear
// the World down under it. It gives up, and the engine runs on as it was.
TEST(DeviceSwitch, AColdSwitchWhoseGatewayDoesNotParkFailsAndLeavesTheEngineRunning) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();
  const World* world = engine_world();
  {
    std::lock_guard<std::mutex> lock(rig.holdMutex);
    rig.hold = true;
  }
  const std::string status = test::Osc("/status");
  rig.engine.deliverPacket(reinterpret_cast<const uint8_t*>(status.data()), static_cast<uint32_t>(status.size()), 3);
  {
    std::unique_lock<std::mutex> lock(rig.holdMutex);
    ASSERT_TRUE(rig.holdChanged.wait_for(lock, 5s, [&] { return rig.held; })) << "the gateway is held";
  }

  SwapResult r = rig.engine.devices().switchDevice({.output = "Speakers", .sampleRate = 44100});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "gateway reader did not park \u2014 swap abandoned");
  EXPECT_EQ(engine_world(), world) << "the World was not torn down";
  EXPECT_EQ(rig.engine.devices().liveSettings().sampleRate, 48000);
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().sampleRate, 48000.0);
  EXPECT_EQ(rig.engine.state(), EngineState::Running);
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:failed"}));
  EXPECT_TRUE(rig.ticks()) << "audio flows";
  {
    std::lock_guard<std::mutex> lock(rig.holdMutex);
    rig.hold = false;
  }
  rig.holdChanged.notify_all();
  // Once free, the gateway drains again and the next switch goes through.
  SwapResult again = rig.engine.devices().switchDevice({.output = "Speakers", .sampleRate = 44100});
  EXPECT_TRUE(again.success) << again.error;
  EXPECT_EQ(rig.engine.devices().liveSettings().sampleRate, 44100);
  rig.engine.shutdown();
  test::capturedStderr();
}

// A cold switch that gives up because the gateway does not park keeps the
// World, so a sound file the loader finished reading for it just before the
// switch paused the loader is still installed and its client answered,
// instead of being thrown away as stale. Blocks are rendered by hand here:
// none runs between the load and the switch to install it early.
class AbandonedSwitch : public test::EngineTest {
 protected:
  // A block as the device callback renders it: finished loads first.
  void renderDeviceBlock() {
    if (SampleLoader* loader = SampleLoader::instance()) loader->pollCompleted();
    renderBlock();
  }
};

TEST_F(AbandonedSwitch, ReleasesTheLoadsThatFinishedBeforeThePauseAndAnswersThem) {
  test::TempFolder folder("abandoned");
  const std::string path = folder.file("tone.wav");
  test::WriteTestSoundFile(path, 1000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The gateway is held inside the delivery of the loader's line.
  std::mutex holdMutex;
  std::condition_variable holdChanged;
  bool hold = true;
  bool held = false;
  engine.onLog = [&](const std::string& line) {
    if (line.find("[SampleLoader] loaded") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(holdMutex);
    held = hold;
    holdChanged.notify_all();
    holdChanged.wait(lock, [&] { return !hold; });
  };
  boot();
  engine.egress().subscribe(Topic::Notify, 7);
  send(7, test::Osc("/b_allocRead", {0, path}));
  renderDeviceBlock();  // the request reaches the loader
  {
    std::unique_lock<std::mutex> lock(holdMutex);
    // Woken without a block, so nothing installs the finished load.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!held && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      engine.wakeGateway();
      std::this_thread::sleep_for(2ms);
      lock.lock();
    }
    ASSERT_TRUE(held) << "the loader finished and the gateway is held";
  }

  test::captureStderr();
  const SwapResult r = engine.devices().switchDevice({.sampleRate = 44100});
  {
    std::lock_guard<std::mutex> lock(holdMutex);
    hold = false;
  }
  holdChanged.notify_all();
  const std::string lines = test::capturedStderr();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "gateway reader did not park \u2014 swap abandoned") << lines;
  EXPECT_EQ(engine.devices().liveSettings().sampleRate, 48000);

  auto answered = [](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.address == "/done" || d.address == "/fail") return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!answered(out.items()) && std::chrono::steady_clock::now() < until) {
    renderDeviceBlock();
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> answers;
  for (const test::Delivered& d : out.items())
    if (d.address == "/done" || d.address == "/fail") answers.push_back(d.text());
  // The client's own answer, and the notify broadcast to the same callback.
  ASSERT_FALSE(answers.empty()) << lines;
  for (const std::string& answer : answers) EXPECT_EQ(answer, "/done /b_allocRead 0") << lines;
  send(7, test::Osc("/b_query", {0}));
  renderDeviceBlock();
  EXPECT_TRUE(out.waitFor([](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.text().rfind("/b_info 0 1000 2 ", 0) == 0) return true;
    return false;
  })) << "the file is in the buffer";
  engine.shutdown();
}

// The configured input count is the device's: a thread that holds the
// device mutex sees it stay put while inputs are enabled and disabled
// (the sanitizer build also reports any write made without the mutex).
TEST(DeviceSwitch, InputCountsChangeOnlyUnderTheDeviceMutex) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();
  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  std::thread watcher([&] {
    while (!done) {
      {
        std::lock_guard<std::recursive_mutex> lock(rig.engine.devices().deviceMutex());
        const int32_t before = rig.engine.devices().liveSettings().numInputs;
        std::this_thread::sleep_for(200us);
        if (rig.engine.devices().liveSettings().numInputs != before) ++moved;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  for (const int32_t count : {0, 1, 2, 0, 2}) {
    std::string error = "swap already in progress";
    // The watcher holds the mutex now and then: a busy answer is retried.
    for (int attempt = 0; attempt < 1000 && error == "swap already in progress"; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(300us);
      error = rig.engine.devices().enableInputs(count);
    }
    EXPECT_EQ(error, "") << count;
    EXPECT_EQ(rig.engine.devices().liveSettings().numInputs, count);
  }
  done = true;
  watcher.join();
  EXPECT_EQ(moved, 0) << "a count changed while another thread held the device mutex";
  rig.engine.shutdown();
  test::capturedStderr();
}

// A driver switch to ASIO only records the intent; the next client switch
// resolves its name there (a cold cross-driver switch, the device its own
// input), and input cannot be disabled on it.
TEST(DeviceSwitch, DriverIntentAsioAndInputEnabling) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();
  ASSERT_EQ(rig.engine.devices().liveSettings().numInputs, 2);

  EXPECT_EQ(rig.engine.devices().enableInputs(2), "") << "the count in force";
  EXPECT_TRUE(rig.takePhases().empty());

  EXPECT_EQ(rig.engine.devices().enableInputs(0), "");
  EXPECT_EQ(rig.engine.devices().liveSettings().numInputs, 0);
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().activeInputs, 0);
  EXPECT_EQ(rig.takePhases(), (std::vector<std::string>{"swap:start", "swap:complete"}));
  EXPECT_EQ(rig.engine.devices().pairedInputDevice(), "Speakers") << "kept for enabling again";
  EXPECT_EQ(rig.engine.devices().enableInputs(-1), "");
  EXPECT_EQ(rig.engine.devices().liveSettings().numInputs, 2) << "64 capped by the device's 2";
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().activeInputs, 2);
  EXPECT_EQ(engine_num_inputs(), 2u) << "the World's input buses";

  SwapResult intent = rig.engine.devices().switchDriver("ASIO");
  EXPECT_TRUE(intent.success);
  EXPECT_TRUE(intent.intentOnly);
  EXPECT_EQ(intent.outputDevice, "ASIO");
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().typeName, "DirectSound") << "no device opened";

  SwapResult asio = rig.engine.devices().switchDevice({.output = "Focusrite"});
  ASSERT_TRUE(asio.success) << asio.error;
  EXPECT_EQ(asio.kind, 1);
  const DeviceInfo info = rig.engine.devices().getDeviceInfo();
  EXPECT_EQ(info.typeName, "ASIO");
  EXPECT_EQ(info.name, "Focusrite");
  EXPECT_EQ(info.inputDeviceName, "Focusrite");
  EXPECT_EQ(
      rig.engine.devices().enableInputs(0),
      "Cannot disable input on ASIO \u2014 ASIO drivers are full-duplex by spec. Switch driver to Windows Audio / "
      "DirectSound to run output-only.");
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().activeInputs, 2);

  // Back on DirectSound: its default device.
  SwapResult back = rig.engine.devices().switchDriver("DirectSound");
  ASSERT_TRUE(back.success) << back.error;
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().typeName, "DirectSound");
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  test::ExpectInOrder(lines, {"[enable-inputs] resolved input='' (source=disable) channels=0\n",
                              "[enable-inputs] resolved input='Speakers' (source=mLastInputDeviceName) channels=2\n",
                              "switchDriver('ASIO'): intent recorded, no device opened",
                              "[device-setup] cross-driver: 'DirectSound' -> 'ASIO' (device 'Focusrite')\n",
                              "[device-setup] ASIO full-duplex: mirroring 'Focusrite' to input\n",
                              "[enable-inputs] refusing disable on ASIO (would crash the driver)\n"});
}

// The output mode: a named device is pinned and opened; a device the
// current driver does not list is refused and the earlier mode stays;
// "system" follows the default device again.
TEST(DeviceSwitch, ModeNamesADeviceOrFollowsTheSystemDefault) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot();
  EXPECT_EQ(rig.engine.devices().switchToSystemMode("Headphones"), "");
  EXPECT_EQ(rig.engine.devices().pinnedDevice(), "Headphones");
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Headphones");
  EXPECT_EQ(rig.engine.devices().switchToSystemMode("Focusrite"),
            "device 'Focusrite' not available on driver 'DirectSound'");
  EXPECT_EQ(rig.engine.devices().pinnedDevice(), "Headphones");
  EXPECT_EQ(rig.engine.devices().switchToSystemMode("system"), "");
  EXPECT_EQ(rig.engine.devices().pinnedDevice(), "");
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Speakers");
  EXPECT_TRUE(rig.ticks());
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  test::ExpectInOrder(lines, {"[device-setup] switching to system default\n", "[audio-device-mode] system\n"});
}

// The output named at boot was missing; when it comes back, one hot-plug
// pass schedules the switch to it on the worker, which hands it to the
// device thread. An event within a second
// of the last pass does nothing.
TEST(DeviceSwitch, HotPlugBringsThePreferredOutputBackOnTheWorker) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  rig.unplugged->insert("USB");
  test::captureStderr();
  rig.boot([](EngineConfig& c) { c.outputDevice = "USB"; });
  ASSERT_EQ(rig.engine.devices().getDeviceInfo().name, "Speakers");
  // Events within a second of boot's device change are dropped.
  std::this_thread::sleep_for(1100ms);
  rig.engine.devices().deviceManager()->sendSynchronousChangeMessage();  // nothing changed: the signature is new only
  rig.unplugged->erase("USB");
  rig.engine.devices().deviceManager()->sendSynchronousChangeMessage();  // within a second of that pass: dropped
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Speakers");
  rig.engine.devices().deviceManager()->sendSynchronousChangeMessage();
  EXPECT_TRUE(rig.takePhases().empty()) << "the pass only schedules the switch";
  ASSERT_TRUE(test::PumpUntil([&] { return rig.engine.devices().getDeviceInfo().name == "USB"; }, 5s));
  {
    std::lock_guard<std::mutex> lock(rig.phasesMutex);
    ASSERT_FALSE(rig.phaseThreads.empty());
    EXPECT_EQ(rig.phaseThreads.front(), std::this_thread::get_id())
        << "the worker handed the switch to the device thread, this one";
  }
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  size_t returns = 0;
  for (size_t at = lines.find("[hotplug] preferred output 'USB' returned"); at != std::string::npos;
       at = lines.find("[hotplug] preferred output 'USB' returned", at + 1))
    ++returns;
  EXPECT_EQ(returns, 1u) << lines;
}

// What the user asked for is the user's: a switch the watchdog's recovery
// or the hot plug makes (to whatever device is there meanwhile) leaves the
// requested output as it was, so that a later reopen goes back to it.
TEST(DeviceSwitch, AnAutomaticSwitchLeavesTheRequestedOutputAsItWas) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot([](EngineConfig& c) { c.outputDevice = "USB"; });
  ASSERT_EQ(rig.engine.devices().getDeviceInfo().name, "USB");

  const SwapResult automatic =
      rig.engine.devices().switchDevice({.output = "Speakers", .input = "Speakers", .origin = SwapOrigin::Automatic});
  ASSERT_TRUE(automatic.success) << automatic.error;
  ASSERT_EQ(rig.engine.devices().getDeviceInfo().name, "Speakers");
  const SwapResult reopened = rig.engine.devices().reopenDevice();
  EXPECT_TRUE(reopened.success) << reopened.error;
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "USB") << "back on the output the user asked for";

  // A user's switch is a new request: the reopen keeps to it.
  const SwapResult user = rig.engine.devices().switchDevice({.output = "Speakers"});
  ASSERT_TRUE(user.success) << user.error;
  EXPECT_TRUE(rig.engine.devices().reopenDevice().success);
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Speakers");
  rig.engine.shutdown();
  test::capturedStderr();
}

// A switch whose plan enabled inputs (to a device with inputs, from one
// without) and whose open then failed rolls back to the device it left and
// to the input count it had: none.
TEST(DeviceSwitch, AFailedOpenThatWouldHaveEnabledInputsLeavesTheInputCount) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  test::captureStderr();
  rig.boot([](EngineConfig& c) {
    c.outputDevice = "Headphones";  // no inputs
    c.numInputs = 2;
  });
  ASSERT_EQ(rig.engine.devices().getDeviceInfo().name, "Headphones");
  ASSERT_EQ(rig.engine.devices().liveSettings().numInputs, 0);
  (void)rig.engine.devices().listDevices(false);  // USB is in the listing ...
  rig.unplugged->insert("USB");                   // ... and gone when it is opened

  const SwapResult failed = rig.engine.devices().switchDevice({.output = "USB", .input = "USB"});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(rig.engine.devices().getDeviceInfo().name, "Headphones");
  EXPECT_EQ(rig.engine.devices().liveSettings().numInputs, 0) << "the inputs the plan enabled are not kept";
  EXPECT_TRUE(rig.ticks());
  rig.engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_NE(lines.find("[device-setup] auto-enabling 2 input channels for 'USB'"), std::string::npos) << lines;
}

// JUCE's JACK device, told that its server went away, stops first (on
// libjack's thread) and posts a change message; a pass that then opened a
// JACK client would have libjack cancel that thread in the middle of the
// notice, which ended the program ("terminate called without an active
// exception"). A JACK device that is open but stopped counts as gone, also
// while the server's socket stays behind, as a killed server's does.
class CountingJackType : public test::TickingDeviceType {
 public:
  explicit CountingJackType(std::shared_ptr<std::atomic<int>> scans)
      : test::TickingDeviceType("JACK", {{"system", 2, 2}}, std::make_shared<test::TickingControl>()),
        mScans(std::move(scans)) {}
  void scanForDevices() override { mScans->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<int>> mScans;
};

TEST(DeviceSwitch, APassOpensNoJackClientWhileTheDeviceStopsForItsServer) {
  juce::ScopedJuceInitialiser_GUI juce;
  // The server's socket, in this test program's own /dev/shm.
  const std::string socketPath = std::string(platform::kJackServerFolder) + "/jack_" + platform::jackServerName() +
                                 "_" + std::to_string(::getuid()) + "_0";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << socketPath;
  ::close(fd);
  ASSERT_EQ(platform::findJackServerSocket(platform::kJackServerFolder, platform::jackServerName()),
            platform::JackServerSocket::kPresent);

  auto scans = std::make_shared<std::atomic<int>>(0);
  EngineConfig config = test::BootConfig();
  config.audioDriver = "JACK";
  config.deviceManagerFactory = [scans] {
    auto manager = std::make_unique<test::FakeDeviceManager>();
    manager->addType(std::make_unique<CountingJackType>(scans));
    return std::unique_ptr<juce::AudioDeviceManager>(std::move(manager));
  };
  OrvaneEngine engine;
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  juce::AudioDeviceManager* manager = engine.devices().deviceManager();
  juce::AudioIODevice* device = manager->getCurrentAudioDevice();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->getTypeName(), "JACK");
  std::this_thread::sleep_for(1100ms);  // passes within a second of a device change are dropped

  device->stop();  // the notice's first step
  const int before = scans->load();
  manager->sendSynchronousChangeMessage();
  EXPECT_EQ(scans->load(), before) << "the pass rescanned, which opens a JACK client";
  engine.shutdown();
  ::unlink(socketPath.c_str());
  EXPECT_NE(test::capturedStderr().find("[hotplug] the JACK server went away"), std::string::npos);
}

// Four notices to a subscriber, none without one; a notice too large for
// its buffer is dropped with a line and the others still go.
TEST(DeviceReport, FourNoticesToASubscriberAndNoneWithout) {
  juce::ScopedJuceInitialiser_GUI juce;
  SwitchRig rig;
  for (int i = 0; i < 40; ++i)
    rig.extraInputs.push_back(
        {"Line input with a rather long descriptive name, number " + std::to_string(100 + i), 0, 1});
  test::captureStderr();
  rig.boot();
  rig.out.take();
  rig.engine.devices().reportDevices();
  ASSERT_TRUE(rig.out.waitForCount(3));
  std::vector<std::string> addresses;
  const std::vector<test::Delivered> items = rig.out.items();
  for (const test::Delivered& d : items) addresses.push_back(d.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"/orvane/device-table", "/orvane/devices", "/orvane/info"}));
  EXPECT_NE(rig.log.waitFor("input-devices dropped: exceeds 2048 bytes"), "") << rig.log.all();
  for (const test::Delivered& d : items) {
    if (d.address == "/orvane/devices") {
      ASSERT_GE(d.args.size(), 4u);
      EXPECT_EQ(d.args[0], "system");
      EXPECT_EQ(d.args[1], "Speakers");
      // The open device is listed unprobed, so without rates.
      EXPECT_EQ(d.text(),
                "/orvane/devices system Speakers Speakers Headphones USB Focusrite 48000 0 1 1 1 "
                "DirectSound DirectSound DirectSound ASIO");
    }
    if (d.address == "/orvane/device-table") {
      ASSERT_GE(d.args.size(), 4u);
      EXPECT_EQ(d.args[0], "DirectSound");
      EXPECT_EQ(d.args[2], "3") << "DirectSound, ASIO, Many";
      EXPECT_EQ(d.args[3], "DirectSound");
    }
    if (d.address == "/orvane/info") {
      ASSERT_GE(d.args.size(), 3u);
      EXPECT_EQ(d.args[0],
                "Output:      Speakers (2 ch)\nInput:       Speakers (2 ch)\nDriver:      DirectSound\nSample Rate: "
                "48000 Hz\nBuffer Size: 256 samples\nLatency:     0.0 / 0.0 ms (out/in)");
      EXPECT_EQ(d.args[1], "48000");
      EXPECT_EQ(d.args[2], "256");
    }
  }

  rig.engine.egress().unsubscribe(Topic::Notify, 9);
  const std::string before = test::capturedStderr();
  EXPECT_NE(before.find("[device-list] outputs=4 inputs=43 currentIn='Speakers' currentOut='Speakers'"),
            std::string::npos)
      << before;
  rig.out.take();
  test::captureStderr();
  rig.engine.devices().reportDevices();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.out.take().empty());
  rig.engine.shutdown();
  EXPECT_EQ(test::capturedStderr().find("[device-list]"), std::string::npos);
}

}  // namespace
}  // namespace orvane
