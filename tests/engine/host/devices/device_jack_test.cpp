// A JACK dummy server killed under the engine: the watchdog's recovery
// answers "already in progress" while it runs, reports the device down when
// no server is left, and "cooldown" answers follow. Cold switches on JACK,
// and the snapshot of the device they publish. The tests' JACK server
// harness itself: where its server is scheduled, and when it will not stop.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../boot_support.h"
#include "engine/host/devices/device_session.h"
#include "engine/runtime/engine_world.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/test_values.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::orvane::test::kLoud;

bool Has(const std::vector<test::Delivered>& v, const std::string& text) {
  for (const test::Delivered& d : v)
    if (d.text().rfind(text, 0) == 0) return true;
  return false;
}

bool Advances(OrvaneEngine& engine) {
  const uint32_t before = engine.processCount();
  return test::PumpUntil([&] { return engine.processCount() > before + 8; }, 5s);
}

// A cold switch from the worker, as a client's switch comes: the device work
// itself runs on this (the message) thread while it is pumped. Nothing when
// it did not end within 30 s.
std::optional<SwapResult> ColdSwitchFromWorker(OrvaneEngine& engine, const std::string& name, double rate) {
  std::atomic<bool> done{false};
  SwapResult result;
  (void)engine.postToWorker([&] {
    result = engine.devices().switchDevice({.output = name, .sampleRate = rate, .forceCold = true});
    done = true;
  });
  if (!test::PumpUntil([&] { return done.load(); }, 30s)) return std::nullopt;
  return result;
}

TEST(JackRecovery, AKilledServerIsRecoveredOnceWithAlreadyInProgressAndCooldownAnswers) {
  ASSERT_TRUE(kLoud);
  auto jack = std::make_unique<test::JackDummyServer>("orvane_s14_kill");
  ASSERT_TRUE(jack->ready()) << jack->error();
  juce::ScopedJuceInitialiser_GUI juce;
  test::TextLog log;
  test::DeliveredLog out;
  OrvaneEngine engine;
  engine.onLog = log.sink();
  engine.onPacketOut = [&out](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
  EngineConfig config = test::BootConfig();
  config.audioDriver = "JACK";
  config.watchdogEnabled = true;
  config.watchdogTickMs = 10;
  config.watchdogStallMs = 200;
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  engine.egress().subscribe(Topic::Notify, 3);
  EXPECT_TRUE(Advances(engine));

  jack.reset();  // the server goes away under the engine
  // The watchdog asks for a recovery, which then waits for this (the
  // message) thread to rebuild the device manager.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (engine.devices().watchdogRecoveryCount() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(engine.devices().watchdogRecoveryCount(), 1u);
  std::string reason;
  EXPECT_FALSE(engine.devices().requestAudioRecovery(&reason));
  EXPECT_EQ(reason, "already in progress");

  ASSERT_TRUE(test::PumpUntil([&] { return !log.waitFor("[recover] ", 0ms).empty(); }, 15s))
      << log.all() << test::capturedStderr();
  EXPECT_EQ(log.waitFor("[recover] ").rfind("[recover] device down \u2014 watchdog will retry (err='", 0), 0u)
      << log.all();
  EXPECT_TRUE(out.waitFor([](const auto& v) { return Has(v, "/orvane/devices/reopen.done 0  0.000000 0 "); }));
  EXPECT_FALSE(engine.devices().requestAudioRecovery(&reason));
  EXPECT_EQ(reason.rfind("cooldown (", 0), 0u) << reason;
  EXPECT_NE(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  engine.shutdown();
  test::capturedStderr();
}

// Cold switches handed from the worker to the device thread, alternating
// between two rates on a JACK dummy server: each ends with the World built
// with as many outputs as the device has, never with the count read while
// JACK was still connecting its ports.
TEST(JackSwitch, TwentyColdSwitchesEachRebuildTheWorldWithEveryOutput) {
  ASSERT_TRUE(kLoud);
  test::JackDummyServer jack("orvane_cold_switch");
  ASSERT_TRUE(jack.ready()) << jack.error();
  juce::ScopedJuceInitialiser_GUI juce;
  test::DeliveredLog out;
  OrvaneEngine engine;
  engine.onPacketOut = [&out](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
  EngineConfig config = test::BootConfig();
  config.audioDriver = "JACK";
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  juce::AudioIODevice* device = engine.devices().deviceManager()->getCurrentAudioDevice();
  ASSERT_NE(device, nullptr);
  const std::string name = device->getName().toStdString();
  const uint32_t channels = static_cast<uint32_t>(device->getOutputChannelNames().size());
  ASSERT_GE(channels, 2u);

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("switch " + std::to_string(i));
    const std::optional<SwapResult> result = ColdSwitchFromWorker(engine, name, i % 2 == 0 ? 44100.0 : 48000.0);
    ASSERT_TRUE(result) << test::capturedStderr();
    ASSERT_TRUE(result->success) << result->error;
    EXPECT_EQ(result->kind, 1) << "cold";
    EXPECT_EQ(engine_num_outputs(), channels) << "the World's outputs";
    EXPECT_EQ(engine.devices().liveSettings().numOutputs, static_cast<int32_t>(channels));
    EXPECT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  }
  EXPECT_TRUE(Advances(engine));
  engine.shutdown();
  test::capturedStderr();
}

// A port disconnected from outside (a patchbay) is no device change: the
// device recounts its active outputs, but the engine keeps the outputs it
// opened the device with, and the World a switch then builds has them all.
TEST(JackSwitch, AnOutputDisconnectedFromOutsideKeepsTheOutputCount) {
  ASSERT_TRUE(kLoud);
  test::JackDummyServer jack("orvane_unpatched");
  ASSERT_TRUE(jack.ready()) << jack.error();
  juce::ScopedJuceInitialiser_GUI juce;
  OrvaneEngine engine;
  EngineConfig config = test::BootConfig();
  config.audioDriver = "JACK";
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  juce::AudioDeviceManager& manager = *engine.devices().deviceManager();
  juce::AudioIODevice* device = manager.getCurrentAudioDevice();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->getOutputChannelNames().size(), 2);
  ASSERT_EQ(engine.devices().liveSettings().numOutputs, 2);
  ASSERT_TRUE(test::PumpUntil([&] { return device->getActiveOutputChannels().countNumberOfSetBits() == 2; }, 5s));

  std::string second;
  for (const std::string& port : jack.ports())
    if (port.rfind("system:", 0) != 0 && port.size() > 6 && port.compare(port.size() - 6, 6, ":out_2") == 0)
      second = port;
  ASSERT_FALSE(second.empty()) << "the device's second output port";
  std::this_thread::sleep_for(1100ms);  // hot-plug passes within a second of boot's device change are dropped
  ASSERT_TRUE(jack.disconnect(second, "system:playback_2"));
  ASSERT_TRUE(
      test::PumpUntil([&] { return manager.getAudioDeviceSetup().outputChannels.countNumberOfSetBits() == 1; }, 5s))
      << "the device manager's setup follows the connected outputs";
  manager.sendSynchronousChangeMessage();  // a hot-plug pass, if the change's own has not run yet
  EXPECT_EQ(engine.devices().liveSettings().numOutputs, 2);
  EXPECT_EQ(engine.devices().snapshot()->open.activeOutputs, 1) << "what clients read follows the device";

  const std::optional<SwapResult> result = ColdSwitchFromWorker(engine, device->getName().toStdString(), 44100.0);
  ASSERT_TRUE(result) << test::capturedStderr();
  ASSERT_TRUE(result->success) << result->error;
  EXPECT_EQ(engine_num_outputs(), 2u) << "the World's outputs";
  // JACK keeps its server's rate: what clients read is what the device runs.
  const std::shared_ptr<const DeviceSnapshot> published = engine.devices().snapshot();
  juce::AudioIODevice* reopened = manager.getCurrentAudioDevice();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(published->open.name, reopened->getName().toStdString());
  EXPECT_EQ(published->open.sampleRate, reopened->getCurrentSampleRate());
  EXPECT_EQ(published->open.activeOutputs, reopened->getActiveOutputChannels().countNumberOfSetBits());
  EXPECT_EQ(published->driver, "JACK");
  EXPECT_TRUE(Advances(engine));
  engine.shutdown();
  test::capturedStderr();
}

// The tests' own JACK server, stopped when it will not stop: a stopped
// process does not act on SIGTERM, as a jackd hung throwing out a client
// does not. It is killed, and neither it, nor its place in JACK's registry
// of servers, nor a file of its name in /dev/shm is left.
TEST(JackDummyServerHarness, AServerThatWillNotStopIsKilledAndLeavesNothingBehind) {
  std::string name;
  pid_t pid = -1;
  {
    test::JackDummyServer jack("orvane_hung");
    ASSERT_TRUE(jack.ready()) << jack.error();
    name = jack.name();
    pid = jack.pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "jackd " << pid << " still runs";
  std::ifstream registry("/dev/shm/jack-shm-registry", std::ios::binary);
  const std::string entries((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
  EXPECT_EQ(entries.find(":" + name + ":"), std::string::npos) << "its place in the registry";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_EQ(entry.path().filename().string().find("_" + name + "_"), std::string::npos) << entry.path();
}

// The server is scheduled with the test that started it: in a session of
// its own, jackd (whose server thread answers every client's open and close)
// was left waiting for seconds beside another session's busy loops.
TEST(JackDummyServerHarness, TheServerStaysInTheTestsSession) {
  test::JackDummyServer jack("orvane_session");
  ASSERT_TRUE(jack.ready()) << jack.error();
  EXPECT_EQ(::getsid(jack.pid()), ::getsid(0));
}

}  // namespace
}  // namespace orvane
