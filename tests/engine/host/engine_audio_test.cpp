// The engine with audio flowing: booted on a real JACK dummy server through
// JUCE, watched by the watchdog while its device stalls or runs off its rate
// and while a headless driver stalls, and recording what the device plays
// into a file that is read back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_support.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/watchdog_detectors.h"
#include "engine/runtime/command_intake.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/headless_driver.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/real_time_pacer.h"
#include "engine/services/engine_runtime_state.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/test_values.h"
#include "fixtures/thread_starts_refused.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::FakeDeviceSpec;
using test::Osc;

using ::orvane::test::kLoud;

void Send(OrvaneEngine& engine, uint32_t client, const std::string& packet) {
  engine.deliverPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()), client);
}

bool HasAddress(const std::vector<test::Delivered>& v, const std::string& address) {
  for (const test::Delivered& d : v)
    if (d.address == address) return true;
  return false;
}

// ---------------------------------------------------------------------------
// A real device

TEST(JackBoot, RendersTwoBlocksPerPeriodAtTheDevicesRate) {
  test::JackDummyServer jack("orvane_s11_boot");
  ASSERT_TRUE(jack.ready()) << jack.error();
  juce::ScopedJuceInitialiser_GUI juce;

  OrvaneEngine engine;
  EngineConfig config = test::BootConfig();
  config.audioDriver = "JACK";  // on JUCE's own device manager, ALSA and JACK
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  // What the device reported became the engine's: the server's rate and
  // period, its two playback and two capture ports; the block derives from
  // the period (256 is not in 32..128, so 128).
  EXPECT_EQ(engine.devices().liveSettings().sampleRate, 48000);
  EXPECT_EQ(engine.devices().liveSettings().bufferSize, 256);
  EXPECT_EQ(engine.devices().liveSettings().numOutputs, 2);
  EXPECT_EQ(engine.devices().liveSettings().numInputs, 2);
  EXPECT_EQ(engine.audioCallback().blockSize(), 128);

  // Enough periods to count, however slowly a loaded machine lets the
  // server's clock run: what is asserted is the blocks of each period and
  // the rate they are rendered at, never how many periods a second brought.
  constexpr uint32_t kPeriods = EngineAudioCallback::kWarmUpCallbacks + 40;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (engine.audioCallback().callbackCount() < kPeriods && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  engine.stopAudioSource();  // the callback is out and called no more
  const std::string lines = test::capturedStderr();

  const uint32_t callbacks = engine.audioCallback().callbackCount();
  ASSERT_GE(callbacks, kPeriods) << "the device stopped calling back";
  EXPECT_EQ(engine.processCount(), callbacks) << "one increment per device callback";
  const uint64_t blocks = engine_metrics()->blocksProcessed.load();
  EXPECT_EQ(blocks, 2 * (callbacks - EngineAudioCallback::kWarmUpCallbacks))
      << "two blocks of 128 per period of 256, after the four silent callbacks";
  // The World renders at the device's rate, every block it began one of
  // those counted.
  const World* world = engine_world();
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->mSampleRate, 48000.0);
  EXPECT_EQ(world->mBlockSize, 128);
  EXPECT_EQ(static_cast<uint64_t>(world->mBlockCount), blocks);
  test::ExpectInOrder(lines,
                      {"  Available drivers: [ALSA] [JACK]\n", "[orvane] brellan block size = 128 samples\n",
                       "[orvane] attaching audio callback to device 'system'\n", "[orvane] audio callbacks started ("});
  engine.shutdown();
}

// ---------------------------------------------------------------------------
// The watchdog

// NTP seconds as a 32.32 time.
uint64_t NtpTimeOf(double ntpSeconds) {
  const double whole = std::floor(ntpSeconds);
  return (static_cast<uint64_t>(whole) << 32) | static_cast<uint64_t>(std::ldexp(ntpSeconds - whole, 32));
}

// A bundle holding "/sync id", timed in NTP seconds.
std::string TimedSync(double ntpSeconds, int32_t id) {
  char buffer[256];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginBundle(static_cast<osc::uint64>(NtpTimeOf(ntpSeconds))) << osc::BeginMessage("/sync")
    << static_cast<osc::int32>(id) << osc::EndMessage << osc::EndBundle;
  return std::string(p.Data(), p.Size());
}

// The ratio a rate-skew line reports after `lead` ("... delivering
// 1.98x real-time ..."), or 0.
double ReportedRatio(const std::string& line, const std::string& lead) {
  const size_t at = line.find(lead);
  return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + lead.size());
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct WatchdogRig {
  std::mutex controlsMutex;
  std::vector<std::shared_ptr<test::TickingControl>> controls;
  test::TextLog log;
  test::DeliveredLog out;

  std::shared_ptr<test::TickingControl> control(size_t i) {
    std::lock_guard<std::mutex> lock(controlsMutex);
    return i < controls.size() ? controls[i] : nullptr;
  }
  size_t managers() {
    std::lock_guard<std::mutex> lock(controlsMutex);
    return controls.size();
  }
  EngineConfig config(std::vector<FakeDeviceSpec> devices) {
    EngineConfig c = test::BootConfig();
    c.watchdogEnabled = true;
    c.watchdogTickMs = 10;
    c.watchdogStallMs = 150;
    c.deviceManagerFactory = test::TickingFactory("Ticking", std::move(devices), &controls, &controlsMutex);
    return c;
  }
  void wire(OrvaneEngine& engine) {
    engine.onLog = log.sink();
    engine.onPacketOut = [this](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
  }
};

// A device that stops calling back: the watchdog sees the process counter
// stand still for the stall time, asks for recovery once, and the recovery
// rebuilds the device manager, opens the default device and attaches the
// callback again; audio flows and the subscribers hear of it.
TEST(Watchdog, AStalledDeviceIsRecoveredOnANewManager) {
  ASSERT_TRUE(kLoud);
  juce::ScopedJuceInitialiser_GUI juce;
  WatchdogRig rig;
  OrvaneEngine engine;
  rig.wire(engine);
  test::captureStderr();
  engine.init(rig.config({{"Speakers", 2, 0}}));
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  engine.egress().subscribe(Topic::Notify, 4);
  // Healthy: a few ticks without a request.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 0u);

  rig.control(0)->stalled = true;
  // Well within the stall time: the counter stands still from here on.
  std::this_thread::sleep_for(30ms);
  const uint32_t stalledAt = engine.processCount();
  // The recovery rebuilds the manager on this (the message) thread.
  ASSERT_TRUE(test::PumpUntil([&] { return !rig.log.waitFor("[recover] ", 0ms).empty(); }, 10s)) << rig.log.all();

  const std::string stallLine = rig.log.waitFor("[watchdog] audio device stalled");
  EXPECT_EQ(stallLine,
            "[watchdog] audio device stalled (processCount=" + std::to_string(stalledAt) + ") \u2014 recovering");
  EXPECT_EQ(rig.log.waitFor("[recover] "), "[recover] restored real audio (err='')");
  ASSERT_EQ(rig.managers(), 2u) << "one manager at boot, one rebuilt by the recovery";
  EXPECT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  const auto fresh = rig.control(1);
  EXPECT_TRUE(test::PumpUntil([&] { return fresh->callbacks.load() > 10; })) << "the new device calls back";
  EXPECT_TRUE(rig.out.waitFor([](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.address == "/orvane/devices/reopen.done") return d.args.size() == 5 && d.args[0] == "1";
    return false;
  })) << "reopen.done 1 to the subscriber";
  for (const test::Delivered& d : rig.out.items()) {
    if (d.address == "/orvane/devices/reopen.done") {
      EXPECT_EQ(d.text(), "/orvane/devices/reopen.done 1 Speakers 48000.000000 256 ");
    }
  }
  // Once only: the device ticks again and the warm-up follows.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 1u);
  std::string reason;
  EXPECT_FALSE(engine.devices().requestAudioRecovery(&reason));
  EXPECT_EQ(reason.rfind("cooldown (", 0), 0u) << reason;
  engine.shutdown();
  test::capturedStderr();
}

// No device at boot: the engine idles; the watchdog asks for recovery on
// its next tick and opens the device once there is one.
// Without a device the watchdog tries to open one every few seconds: the
// first try is said in full, the next ones are not said again before a
// minute has passed (each once wrote its three lines, some 700 bytes a
// second of log for as long as no device came). A device that appears then
// is still opened, and said.
TEST(Watchdog, WithoutADeviceTheRetriesAreNotSaidEachTime) {
  juce::ScopedJuceInitialiser_GUI juce;
  WatchdogRig rig;
  std::atomic<int> built{0};
  OrvaneEngine engine;
  rig.wire(engine);
  EngineConfig config = rig.config({});
  // Three managers find nothing; the fourth finds a device.
  auto empty = config.deviceManagerFactory;
  auto one = test::TickingFactory("Ticking", {{"Headphones", 2, 0}}, &rig.controls, &rig.controlsMutex);
  config.deviceManagerFactory = [&, empty, one] { return built++ < 3 ? empty() : one(); };
  test::captureStderr();
  engine.init(config);
  EXPECT_EQ(engine.audioSourceKind(), AudioSourceKind::None);
  ASSERT_TRUE(test::PumpUntil([&] { return engine.audioSourceKind() == AudioSourceKind::RealCallback; }, 30s))
      << rig.log.all();
  EXPECT_EQ(rig.log.waitFor("[recover] restored"), "[recover] restored real audio (err='')");
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 3u) << "two tries found nothing, the third a device";
  const std::string lines = rig.log.all();
  EXPECT_EQ(Occurrences(lines, "[watchdog] no audio device \u2014 attempting to open one"), 1u) << lines;
  EXPECT_EQ(Occurrences(lines, "[orvane] no audio device available"), 1u) << lines;
  EXPECT_EQ(Occurrences(lines, "[recover] device down"), 1u) << lines;
  EXPECT_EQ(Occurrences(lines, "[watchdog] still no audio device"), 0u) << "within the first minute\n" << lines;
  engine.shutdown();
  test::capturedStderr();
}

TEST(Watchdog, WithoutADeviceOpensOneWhenItAppears) {
  juce::ScopedJuceInitialiser_GUI juce;
  WatchdogRig rig;
  std::atomic<int> built{0};
  OrvaneEngine engine;
  rig.wire(engine);
  EngineConfig config = rig.config({});
  // The first manager finds nothing; the rebuilt one finds a device.
  auto empty = config.deviceManagerFactory;
  auto one = test::TickingFactory("Ticking", {{"Headphones", 2, 0}}, &rig.controls, &rig.controlsMutex);
  config.deviceManagerFactory = [&, empty, one] { return built++ == 0 ? empty() : one(); };
  test::captureStderr();
  engine.init(config);
  EXPECT_EQ(engine.audioSourceKind(), AudioSourceKind::None);
  ASSERT_TRUE(test::PumpUntil([&] { return engine.audioSourceKind() == AudioSourceKind::RealCallback; }, 10s));
  EXPECT_NE(rig.log.waitFor("[watchdog] no audio device \u2014 attempting to open one"), "") << rig.log.all();
  EXPECT_EQ(rig.log.waitFor("[recover] "), "[recover] restored real audio (err='')");
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 1u);
  engine.shutdown();
  test::capturedStderr();
}

// The system id of this process's thread named `name` (0: none).
pid_t ThreadNamed(const std::string& name) {
  pid_t found = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      if (line == name) found = static_cast<pid_t>(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return found;
}

// "/cmd holdAudioThread" keeps the audio thread inside its block while this
// is set, as a driver held up by the system would be (20 s at most, so that
// a failing test still ends).
std::atomic<bool> gHoldAudioThread{false};
void HoldAudioThread(World*, void*, OscArgReader*, const ReplyRoute*) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (gHoldAudioThread.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

// A headless driver held up inside a block for longer than the stall time:
// there is no device to recover, so the watchdog restarts the driver itself,
// once, counted with its recoveries and said in a line; the restart waits
// for the held block to end, and blocks then flow from a new driver thread.
// The blocks that follow are a warm-up, not a second stall.
TEST(Watchdog, RestartsAStalledHeadlessDriverOnANewThread) {
  juce::ScopedJuceInitialiser_GUI juce;
  WatchdogRig rig;
  OrvaneEngine engine;
  rig.wire(engine);
  // Whatever the test's end, the held block ends before the engine does.
  struct Release {
    ~Release() { gHoldAudioThread = false; }
  } release;
  EngineConfig config = rig.config({});
  config.headless = true;
  config.watchdogStallMs = 1000;
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::Headless);
  ASSERT_TRUE(PlugInCmd_Register("holdAudioThread", HoldAudioThread, nullptr));
  const pid_t before = ThreadNamed(HeadlessDriver::kThreadName);
  ASSERT_GT(before, 0);

  gHoldAudioThread = true;
  Send(engine, 2, Osc("/cmd", {std::string("holdAudioThread")}));
  ASSERT_TRUE(test::PumpUntil([&] { return engine.devices().watchdogRecoveryCount() > 0; }, 10s))
      << "the watchdog takes the held driver for stalled";
  const uint32_t stalledAt = engine.processCount();
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 1u);
  EXPECT_EQ(ThreadNamed(HeadlessDriver::kThreadName), before) << "still held in its block";
  gHoldAudioThread = false;

  ASSERT_TRUE(test::PumpUntil([&] { return engine.processCount() > stalledAt + 20; }, 10s)) << "blocks flow again";
  const pid_t after = ThreadNamed(HeadlessDriver::kThreadName);
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before) << "a new driver thread";
  // The gateway passes log lines on as blocks wake it, so the line comes now.
  const std::string line = rig.log.waitFor("[watchdog] headless driver stalled");
  EXPECT_EQ(line, "[watchdog] headless driver stalled \u2014 restarting") << rig.log.all();
  EXPECT_EQ(engine.audioSourceKind(), AudioSourceKind::Headless);
  // Past the warm-up and into another stall time: no second restart.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 1u);
  EXPECT_EQ(Occurrences(rig.log.all(), "[watchdog] headless driver stalled"), 1u) << rig.log.all();
  engine.shutdown();
  test::capturedStderr();
}

// A device that delivers twice the samples its rate says (a clock the
// engine's cannot follow): after two measuring windows out of tolerance the
// watchdog says so and asks for a recovery with a cold swap, counted as a
// rate-skew recovery. When the rebuilt device is off its rate too, its skew
// is found within the recovery cooldown: the refused requests count and say
// nothing, the skew is said once for the episode, not once per tick, and the
// recovery follows when the cooldown allows. A device at its own rate is
// left alone, before and after. The windows and the tolerance are wide, so a
// loaded machine's jitter cannot pass for a skew.
TEST(Watchdog, ADeviceFarOffItsRateIsRecoveredWithAColdSwap) {
  juce::ScopedJuceInitialiser_GUI juce;
  WatchdogRig rig;
  OrvaneEngine engine;
  rig.wire(engine);
  EngineConfig config = rig.config({{"Speakers", 2, 0}});
  config.watchdogStallMs = 400;
  config.rateSkewWindowMs = 500;
  config.rateSkewTolerance = 0.3;
  config.rateSkewCount = 2;
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  auto pumpFor = [](std::chrono::milliseconds span) { (void)test::PumpUntil([] { return false; }, span); };
  const std::string kDetected = "[watchdog] rate skew detected: ";

  pumpFor(1700ms);  // three windows and more
  EXPECT_EQ(Occurrences(rig.log.all(), "rate skew"), 0u) << rig.log.all();
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 0u);

  rig.control(0)->pace = 2.0;
  ASSERT_TRUE(test::PumpUntil([&] { return rig.managers() == 2; }, 15s)) << rig.log.all();
  rig.control(1)->pace = 2.0;
  const std::string detected = rig.log.waitFor(kDetected);
  const std::string recovering = rig.log.waitFor("[watchdog] rate skew: recovering");
  const double ratio = ReportedRatio(detected, "device delivering ");
  EXPECT_GT(ratio, 1.5) << detected;
  EXPECT_LT(ratio, 2.5) << detected;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", ratio);
  EXPECT_EQ(detected, kDetected + "device delivering " + text +
                          "x real-time (nominal 48000 Hz) \u2014 clock cannot converge, will recover with a cold swap");
  EXPECT_EQ(recovering, std::string("[watchdog] rate skew: recovering with a cold swap (") + text + "x real-time)");
  EXPECT_EQ(rig.log.waitFor("[recover] "), "[recover] restored real audio (err='')");
  EXPECT_EQ(engine.devices().rateSkewRecoveryCount(), 1u);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 1u);

  // The second episode, on the rebuilt device.
  ASSERT_TRUE(test::PumpUntil([&] { return rig.managers() == 3; }, 15s)) << rig.log.all();
  const auto fresh = rig.control(2);
  EXPECT_TRUE(test::PumpUntil([&] { return Occurrences(rig.log.all(), "[recover] restored real audio") == 2; }))
      << rig.log.all();
  EXPECT_EQ(engine.devices().rateSkewRecoveryCount(), 2u);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 2u);
  // Said once an episode, where a line a tick would say it some 300 times
  // over the second episode's 3 s of cooldown. A window a loaded machine
  // starves of callbacks reads within tolerance and ends an episode, so
  // the bound allows one saying per window of the cooldown.
  const size_t said = Occurrences(rig.log.all(), kDetected);
  EXPECT_GE(said, 2u) << rig.log.all();
  EXPECT_LE(said, 2u + 3000u / 500u) << rig.log.all();
  EXPECT_EQ(Occurrences(rig.log.all(), "[watchdog] rate skew: recovering"), 2u) << rig.log.all();

  // The third device keeps its rate: further windows find nothing.
  EXPECT_TRUE(test::PumpUntil([&] { return fresh->callbacks.load() > 10; })) << "the third device calls back";
  pumpFor(1700ms);
  EXPECT_EQ(engine.devices().rateSkewRecoveryCount(), 2u);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 2u);
  EXPECT_EQ(Occurrences(rig.log.all(), kDetected), said) << rig.log.all();
  engine.shutdown();
  test::capturedStderr();
}

// What follows once a device was found racing and paced: a switch that opens
// another device, or one that opens the racing device again. Each switch
// says the pace of the device it opens (buffers per buffer period).
struct AfterARace {
  const char* row;
  struct Step {
    SwitchRequest request;
    double pace;
  };
  std::vector<Step> switches;
  // Whether the device the last switch opened is paced from its start.
  bool paced;
};

void PrintTo(const AfterARace& p, std::ostream* out) { *out << p.row; }

class WatchdogAfterARace : public ::testing::TestWithParam<AfterARace> {};

// A device that calls back forty times faster than its rate (one that does
// not pace itself, as ALSA's null device does not) is paced from the first
// window that finds it racing, without a cold swap (none cures such a
// device): the watchdog says so once, its thread runs at normal priority, a
// bundle timed ahead is not performed before its time, and the device
// delivers no faster than real time. The verdict is the device's: opened
// again, after another device or at another rate, it is paced from its
// start and its thread never raised (it was judged afresh at every switch,
// racing on a real-time core until the watchdog had measured it again). A
// device not found racing that starts after it is not paced, and its thread
// gets what any device's gets (it was paced too once, when the pacing
// outlived the device it was asked for).
TEST_P(WatchdogAfterARace, ARacingDeviceIsPacedFromItsFirstWindowAndFromTheStartOfItsLaterOpenings) {
  juce::ScopedJuceInitialiser_GUI juce;
  WatchdogRig rig;
  OrvaneEngine engine;
  rig.wire(engine);
  EngineConfig config = rig.config({{"Speakers", 2, 0}, {"Headphones", 2, 0}});
  config.watchdogStallMs = 400;
  config.rateSkewWindowMs = 500;
  config.rateSkewTolerance = 0.5;
  config.rateSkewCount = 2;
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback);
  constexpr double kRace = 40.0;
  const std::string kPaced = "[watchdog] rate skew: the device delivers ";
  const std::string kRaised = "[juce] audio thread realtime: ";
  const std::string kLowered = "[juce] audio thread at normal priority: ";

  rig.control(0)->pace = kRace;
  const std::string paced = rig.log.waitFor(kPaced, 15s);
  ASSERT_FALSE(paced.empty()) << rig.log.all();
  EXPECT_GE(ReportedRatio(paced, kPaced), 4.0) << paced;
  EXPECT_NE(paced.find("x real-time \u2014 it does not pace its callbacks: the engine paces its blocks to real time "
                       "on its own clock, now and whenever the device is opened again"),
            std::string::npos)
      << paced;
  EXPECT_TRUE(engine.audioCallback().pacedToRealTime());
  EXPECT_EQ(rig.managers(), 1u) << "no cold swap\n" << rig.log.all();
  // Paced, the device's thread runs at normal priority: above it, it took
  // the device layer's callback lock back at every callback before the
  // shutdown waiting for it could (the shutdown below waited for good).
  auto aFewCallbacks = [&] {
    const auto control = rig.control(rig.managers() - 1);
    const uint64_t seen = control->callbacks.load();
    return test::PumpUntil([&] { return control->callbacks.load() > seen + 2; });
  };
  ASSERT_TRUE(aFewCallbacks()) << rig.log.all();
  EXPECT_FALSE(rig.control(0)->raised.load());

  const size_t raisedBefore = Occurrences(rig.log.all(), kRaised);
  for (const AfterARace::Step& step : GetParam().switches) {
    rig.control(rig.managers() - 1)->pace = step.pace;
    const SwapResult switched = engine.devices().switchDevice(step.request);
    ASSERT_TRUE(switched.success) << switched.error << "\n" << rig.log.all();
    rig.control(rig.managers() - 1)->pace = step.pace;
  }
  const size_t openings = GetParam().switches.size();
  // At its start, before any window could judge it.
  EXPECT_EQ(engine.audioCallback().pacedToRealTime(), GetParam().paced);
  const auto device = rig.control(rig.managers() - 1);
  if (!GetParam().paced) {
    // Its first callback has asked for a real-time class; where the system
    // granted it, the thread runs above normal priority.
    ASSERT_TRUE(test::PumpUntil([&] { return Occurrences(rig.log.all(), kRaised) == raisedBefore + openings; }))
        << rig.log.all();
    ASSERT_TRUE(aFewCallbacks()) << rig.log.all();
    EXPECT_FALSE(engine.audioCallback().pacedToRealTime());
    const std::string log = rig.log.all();
    const bool granted = log.compare(log.rfind(kRaised), kRaised.size() + 8, kRaised + "status=0") == 0;
    if (granted) {
      EXPECT_TRUE(device->raised.load()) << log;
    }
    EXPECT_EQ(Occurrences(log, kLowered), 0u) << log;
    engine.shutdown();
    test::capturedStderr();
    return;
  }
  // Every opening of the racing device after the verdict starts at normal
  // priority and is never raised.
  const size_t racingOpenings = static_cast<size_t>(std::count_if(
      GetParam().switches.begin(), GetParam().switches.end(), [&](const auto& s) { return s.pace == kRace; }));
  ASSERT_TRUE(test::PumpUntil([&] { return Occurrences(rig.log.all(), kLowered) == racingOpenings; })) << rig.log.all();
  ASSERT_TRUE(aFewCallbacks()) << rig.log.all();
  EXPECT_FALSE(device->raised.load());

  // The device's callbacks now last as long as their frames: over any span,
  // no more frames than the span holds, give or take the buffers a
  // callback under way and a pacer catching up may add.
  const uint64_t framesBefore = device->frames.load();
  const auto since = std::chrono::steady_clock::now();
  SuperClock& clock = engine.clock();
  const double due = clock.wallClockNow() + 1.0;
  Send(engine, 2, TimedSync(due, 41));
  ASSERT_TRUE(rig.out.waitFor([](const std::vector<test::Delivered>& v) {
    for (const test::Delivered& d : v)
      if (d.address == "/synced") return true;
    return false;
  })) << rig.log.all();
  const double answeredAt = clock.wallClockNow();
  EXPECT_GE(answeredAt, due - 0.1) << "performed " << due - answeredAt << " s before its time";
  auto pumpFor = [](std::chrono::milliseconds span) { (void)test::PumpUntil([] { return false; }, span); };
  pumpFor(1500ms);  // three windows and more
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  const double rate = engine.audioCallback().sampleRate();
  const auto allowed = static_cast<uint64_t>(seconds * rate) + (RealTimePacer::kMaxBehindPeriods + 2) * 512;
  EXPECT_LE(device->frames.load() - framesBefore, allowed) << "over " << seconds << " s";

  EXPECT_EQ(engine.devices().rateSkewRecoveryCount(), 0u);
  EXPECT_EQ(Occurrences(rig.log.all(), kPaced), 1u) << "judged once\n" << rig.log.all();
  engine.shutdown();
  test::capturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, WatchdogAfterARace,
    ::testing::Values(
        AfterARace{"RunningOn", {}, true}, AfterARace{"AnotherDeviceAfterIt", {{{.output = "Headphones"}, 1.0}}, false},
        AfterARace{"BackToItAfterAnother", {{{.output = "Headphones"}, 1.0}, {{.output = "Speakers"}, 40.0}}, true},
        AfterARace{"ItselfAtAnotherRate", {{{.output = "Speakers", .sampleRate = 44100}, 40.0}}, true}),
    [](const ::testing::TestParamInfo<AfterARace>& info) { return std::string(info.param.row); });

// The detectors' rules, on a clock of their own.
TEST(WatchdogDetectors, StallWarmUpAndRateSkewWindows) {
  StallDetector stall(2500);
  EXPECT_EQ(stall.check(0), StallDetector::kStalled) << "nothing seen yet";
  stall.update(1, 0);
  EXPECT_EQ(stall.check(100), StallDetector::kHealthy) << "a running device at the first look: no warm-up";
  stall.update(2, 100);
  EXPECT_EQ(stall.check(2599), StallDetector::kHealthy);
  EXPECT_EQ(stall.check(2600), StallDetector::kStalled);
  stall.update(3, 3100);  // resumes after 3 s
  EXPECT_EQ(stall.check(3100), StallDetector::kWarmingUp);
  stall.update(4, 5599);
  EXPECT_EQ(stall.check(5599), StallDetector::kWarmingUp);
  EXPECT_EQ(stall.check(5600), StallDetector::kHealthy);

  struct Skew {
    const char* name;
    double ratio;
    int64_t gapMs;  // between observations
    int32_t consecutiveAfterTwoWindows;
  };
  for (const Skew& c : {Skew{"6% fast trips after two windows", 1.06, 250, 2},
                        Skew{"4% fast never trips", 1.04, 250, 0}, Skew{"6% slow trips too", 0.94, 250, 2},
                        Skew{"a watchdog held up past the gap limit measures nothing", 1.06, 1500, 0}}) {
    SCOPED_TRACE(c.name);
    RateSkewDetector skew(5000, 1000, 0.05, 2);
    for (int64_t t = 0; t <= 10'000; t += c.gapMs)
      skew.update(static_cast<uint64_t>(static_cast<double>(t) * 48.0 * c.ratio), 48.0, t, 0, 0);
    EXPECT_EQ(skew.consecutive(), c.consecutiveAfterTwoWindows);
    EXPECT_EQ(skew.tripped(), c.consecutiveAfterTwoWindows >= 2);
  }

  // Windows out of tolerance count only in a row: one at the rate between
  // two 6% fast ones starts the count again.
  {
    RateSkewDetector skew(5000, 1000, 0.05, 2);
    uint64_t samples = 0;
    int64_t t = 0;
    skew.update(samples, 48.0, t, 0, 0);
    std::vector<int32_t> counts;
    for (double ratio : {1.06, 1.00, 1.06}) {
      for (int step = 0; step < 20; ++step) {
        t += 250;
        samples += static_cast<uint64_t>(250.0 * 48.0 * ratio);
        skew.update(samples, 48.0, t, 0, 0);
      }
      counts.push_back(skew.consecutive());
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 0, 1}));
    EXPECT_FALSE(skew.tripped());
  }

  // A device at its rate that pauses 2.2 s twice, 4 s apart (or stalls 1 s
  // three times, 3 s apart): the time it delivered nothing is not slow
  // delivery, before the engine has counted the pause (no window closes on
  // an observation without samples) or after (a window with a pause in it
  // is not judged). Between the pauses it delivers at its rate.
  struct Pauses {
    const char* name;
    int64_t holdMs;
    int64_t apartMs;
    int32_t count;
  };
  for (const Pauses& c :
       {Pauses{"two 2.2 s pauses 4 s apart", 2200, 4000, 2}, Pauses{"three 1 s stalls 3 s apart", 1000, 3000, 3}}) {
    SCOPED_TRACE(c.name);
    RateSkewDetector skew(5000, 1000, 0.05, 2);
    uint64_t samples = 0;
    uint32_t gaps = 0;
    int32_t paused = 0;
    int64_t resumeAt = 1000;  // the first pause begins here
    int64_t holdUntil = -1;
    for (int64_t t = 0; t <= 30'000; t += 250) {
      if (t == resumeAt && paused < c.count) holdUntil = t + c.holdMs;
      if (holdUntil >= 0 && t >= holdUntil) {
        ++gaps;  // the first callback after the pause counts it
        ++paused;
        resumeAt = t + c.apartMs;
        holdUntil = -1;
      }
      if (holdUntil < 0) samples += 250 * 48;
      skew.update(samples, 48.0, t, gaps, gaps);
      EXPECT_EQ(skew.consecutive(), 0) << "at " << t << " ms";
    }
    EXPECT_EQ(paused, c.count);
  }

  // Pauses too short for the engine to re-anchor the clock over them, in a
  // row (a JACK server held up 100 ms every second, or 60 ms every half
  // second): the device loses their time, the engine counts each as a pause
  // of the callbacks, and a window with one in it is not judged slow, though
  // it delivered 0.9x its rate. A device that calls back regularly at 0.9x
  // pauses nowhere and is judged in every window; one racing ahead is judged
  // fast whatever pauses it made.
  struct ShortPauses {
    const char* name;
    double pace;  // samples delivered per nominal sample while it runs
    int64_t holdMs;
    int64_t everyMs;
    bool tripped;
  };
  for (const ShortPauses& c : {ShortPauses{"100 ms every second", 1.0, 100, 1000, false},
                               ShortPauses{"60 ms every half second", 1.0, 60, 500, false},
                               ShortPauses{"regular callbacks at 0.9x", 0.9, 0, 1000, true},
                               ShortPauses{"racing at 5x, 60 ms pauses every half second", 5.0, 60, 500, true}}) {
    SCOPED_TRACE(c.name);
    RateSkewDetector skew(5000, 1000, 0.05, 2);
    // Each pause begins 300 ms into its period; the callback that ends it
    // counts it before it delivers.
    const auto heldBefore = [&](int64_t t) {
      const int64_t whole = t / c.everyMs;
      return whole * c.holdMs + std::clamp<int64_t>(t % c.everyMs - 300, 0, c.holdMs);
    };
    const auto pausesBefore = [&](int64_t t) {
      return c.holdMs == 0 ? 0u : static_cast<uint32_t>((t + c.everyMs - 300 - c.holdMs) / c.everyMs);
    };
    for (int64_t t = 0; t <= 12'000; t += 250) {
      const auto samples = static_cast<uint64_t>(static_cast<double>(t - heldBefore(t)) * 48.0 * c.pace);
      skew.update(samples, 48.0, t, 0, pausesBefore(t));
      if (!c.tripped) {
        EXPECT_EQ(skew.consecutive(), 0) << "at " << t << " ms, ratio " << skew.lastRatio();
      }
    }
    EXPECT_EQ(skew.tripped(), c.tripped) << skew.lastRatio();
    if (c.tripped) {
      EXPECT_NEAR(skew.lastRatio(), c.pace * (1.0 - static_cast<double>(c.holdMs) / c.everyMs), 0.05 * c.pace);
    }
  }

  // A device far off its rate between its pauses is still found: windows
  // without a pause in them are judged.
  RateSkewDetector skew(5000, 1000, 0.05, 2);
  uint64_t samples = 0;
  for (int64_t t = 0; t <= 2000; t += 250) skew.update(samples += 250 * 30, 48.0, t, 0, 0);
  skew.update(samples, 48.0, 2250, 0, 0);  // held up
  skew.update(samples += 250 * 30, 48.0, 2500, 1, 1);
  EXPECT_EQ(skew.consecutive(), 0) << "the pause starts a new window";
  for (int64_t t = 2750; t <= 12'500; t += 250) skew.update(samples += 250 * 30, 48.0, t, 1, 1);
  EXPECT_TRUE(skew.tripped()) << "two windows at 0.62x after the pause";
  EXPECT_NEAR(skew.lastRatio(), 30.0 / 48.0, 0.01);
}

// ---------------------------------------------------------------------------
// A pause of the device

std::vector<std::string> SyncedIds(const std::vector<test::Delivered>& v) {
  std::vector<std::string> ids;
  for (const test::Delivered& d : v)
    if (d.address == "/synced" && d.args.size() == 1) ids.push_back(d.args[0]);
  return ids;
}

// "/schedule" ,hb of a "/sync id", timed in NTP seconds.
std::string ScheduledSync(double ntpSeconds, int32_t id) {
  const std::string sync = TimedSync(ntpSeconds, id).substr(20);  // the bundle's one message
  char buffer[256];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/schedule") << static_cast<osc::int64>(NtpTimeOf(ntpSeconds))
    << osc::Blob(sync.data(), static_cast<osc::osc_bundle_element_size_t>(sync.size())) << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

// An engine on a ticking device whose callbacks a test stops and starts
// again (no watchdog: a pause is not a stall to recover from). Block times
// come from the anchor and the sample position alone: the clock's slow
// following of the wall clock, which would close a gap on its own within
// seconds, is held still, so the offset after a pause is the anchor's alone.
class DevicePause : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.onPacketOut = [this](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
    EngineConfig config = test::BootConfig();
    config.deviceManagerFactory = test::TickingFactory("Ticking", {{"Speakers", 2, 0}}, &controls);
    configure(config);
    test::captureStderr();
    engine.init(config);
    ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback) << test::capturedStderr();
    device = controls.at(0);
    engine.clock().setTimebaseFrozen(true);
  }
  void TearDown() override { engine.shutdown(); }
  virtual void configure(EngineConfig& /*config*/) {}

  double offset() { return engine.clock().audioTimebaseNow() - engine.clock().wallClockNow(); }
  bool synced(const std::string& id) {
    return out.waitFor([&id](const std::vector<test::Delivered>& v) {
      const std::vector<std::string> ids = SyncedIds(v);
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
  }

  juce::ScopedJuceInitialiser_GUI juceRuntime;
  std::vector<std::shared_ptr<test::TickingControl>> controls;
  test::DeliveredLog out;
  OrvaneEngine engine;
  std::shared_ptr<test::TickingControl> device;
  SuperClock& clock = engine.clock();
};

// A device that stops calling back for more than 2 s and then goes on (a
// machine asleep, a driver held up): its first callback after the pause
// puts the clock back on the wall clock, and nothing that waited for the
// blocks is dropped. The commands written meanwhile go in the order sent,
// more of them than the intake takes in a block; the timed bundle that fell
// due during the pause, after they were sent, is performed after them,
// late, and before what was sent after the pause; a "/schedule"d "/sync"
// that fell due with it is cancelled by a "/sched/flush" sent during the
// pause (and answered so); a bundle timed far ahead stays in the scheduler
// for its time. The wake's line counts what its callback performed late,
// not the one cancelled. (Such a pause once dropped all of them, answered "/fail"; its
// line once counted the cancelled one too; the first block after it once
// performed the late bundle after the first 32 commands sent before it fell
// due, and before the rest.)
TEST_F(DevicePause, MoreThanTwoSecondsReanchorTheClockAndKeepWhatWaited) {
  Send(engine, 2, Osc("/sync", {int32_t{1}}));
  ASSERT_TRUE(synced("1")) << "blocks run";
  EXPECT_NEAR(offset(), 0.0, 0.5);

  // Two timed bundles wait in the scheduler: one due within the pause, one
  // due long after it.
  constexpr double kPause = 2.5;
  const double start = clock.wallClockNow();
  Send(engine, 2, TimedSync(start + 1.5, 2));
  Send(engine, 2, TimedSync(start + 600.0, 3));
  Send(engine, 2, ScheduledSync(start + 1.6, 4));
  Send(engine, 2, Osc("/sync", {int32_t{9}}));
  ASSERT_TRUE(synced("9"));
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 3u);

  device->stalled = true;
  // A block may be under way as the stall is set; what is sent before it
  // has returned may still be performed by it.
  ASSERT_TRUE(test::PumpUntil([&] { return device->halted.load(); }));
  // Sent while no block runs: they wait in the engine's intake, more than
  // its 32 a block; the flush first, before what it cancels falls due.
  Send(engine, 2, Osc("/sched/flush"));
  constexpr int32_t kWaiting = 100;
  for (int32_t id = 100; id < 100 + kWaiting; ++id) Send(engine, 2, Osc("/sync", {id}));
  std::this_thread::sleep_for(std::chrono::duration<double>(kPause));  // the pause itself
  EXPECT_LT(offset(), -2.0) << "the last block's time stays behind while no block runs";
  const uint64_t callbacksBefore = device->callbacks.load();
  device->stalled = false;
  ASSERT_TRUE(test::PumpUntil([&] { return device->callbacks.load() >= callbacksBefore + 2; }));
  EXPECT_NEAR(offset(), 0.0, 0.5) << "the blocks after the pause are timed by the wall clock again";

  Send(engine, 2, Osc("/sync", {int32_t{5}}));
  ASSERT_TRUE(synced("5"));
  // The commands that waited, in the order sent, then the late bundle, which
  // fell due after they were sent, though the first block after the pause
  // takes at most kInRecordsPerBlock of them.
  const std::vector<std::string> ids = SyncedIds(out.items());
  std::vector<std::string> expected{"1", "9"};
  for (int32_t id = 100; id < 100 + kWaiting; ++id) expected.push_back(std::to_string(id));
  expected.push_back("2");
  expected.push_back("5");
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 1u) << "the bundle timed far ahead waits for its time";
  std::vector<std::string> failed;
  for (const test::Delivered& d : out.items())
    if (d.address == "/fail") failed.push_back(d.text());
  EXPECT_EQ(failed, std::vector<std::string>{"/fail /sync cancelled by a flush 4"})
      << "nothing that waited is discarded; the one the flush cancelled is answered";
  engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_NE(lines.find("  [wake] gap="), std::string::npos) << lines;
  EXPECT_NE(lines.find(" timed command(s) due meanwhile performed late\n"), std::string::npos) << lines;
}

// A device that stops calling back for 1.2 s, below a pause's 2 s, lost
// the samples of that time: its first callback after the stall puts the
// clock back on the wall clock too, so what is timed after it is not
// performed late while the clock's slow following would close the gap over
// seconds. A bundle that fell due during the stall is performed.
TEST_F(DevicePause, AStallShorterThanAPauseReanchorsTheClockToo) {
  Send(engine, 2, Osc("/sync", {int32_t{1}}));
  ASSERT_TRUE(synced("1")) << "blocks run";

  constexpr double kStall = 1.2;
  Send(engine, 2, TimedSync(clock.wallClockNow() + 0.6, 2));
  device->stalled = true;
  ASSERT_TRUE(test::PumpUntil([&] { return device->halted.load(); }));
  std::this_thread::sleep_for(std::chrono::duration<double>(kStall));
  EXPECT_LT(offset(), -1.0) << "the last block's time stays behind while no block runs";
  const uint64_t callbacksBefore = device->callbacks.load();
  device->stalled = false;
  ASSERT_TRUE(test::PumpUntil([&] { return device->callbacks.load() >= callbacksBefore + 2; }));
  EXPECT_NEAR(offset(), 0.0, 0.5) << "the blocks after the stall are timed by the wall clock again";
  ASSERT_TRUE(synced("2")) << "the bundle that fell due during the stall is performed";
  engine.shutdown();
  const std::string lines = test::capturedStderr();
  // The stall's line (or, were the test held up past 2 s, a pause's).
  EXPECT_NE(lines.find(" \u2014 clock re-anchored as now"), std::string::npos) << lines;
}

// The same device under the watchdog, which measures its rate over windows
// of a second and would recover from a device off its rate by a quarter for
// two windows in a row with a cold swap.
class DevicePauseWatched : public DevicePause {
 protected:
  void configure(EngineConfig& config) override {
    config.watchdogEnabled = true;
    config.watchdogTickMs = 10;
    config.watchdogStallMs = 5000;  // the pauses are not stalls to recover from
    config.rateSkewWindowMs = 1000;
    config.rateSkewTolerance = 0.25;
    config.rateSkewCount = 2;
  }
};

// A device at its rate that pauses twice within the watchdog's measuring
// window, each pause longer than its calling back in between: the time it
// delivered nothing is a pause, not slow delivery, so the watchdog finds no
// skew and the World is as the device left it (a buffer allocated before
// is still there). (Such pauses once counted as delivery at half the rate
// and were recovered from with a cold swap, which discarded the World.)
TEST_F(DevicePauseWatched, TwoPausesInAWindowAreNoRateSkew) {
  Send(engine, 2, Osc("/b_alloc", {int32_t{7}, int32_t{1024}, int32_t{1}}));
  ASSERT_TRUE(out.waitFor([](const std::vector<test::Delivered>& v) {
    return std::any_of(v.begin(), v.end(), [](const test::Delivered& d) { return d.text() == "/done /b_alloc 7"; });
  })) << "blocks run";
  auto pumpFor = [](std::chrono::milliseconds span) { (void)test::PumpUntil([] { return false; }, span); };
  pumpFor(1200ms);  // a window at the device's rate

  for (int32_t pause = 0; pause < 2; ++pause) {
    device->stalled = true;
    ASSERT_TRUE(test::PumpUntil([&] { return device->halted.load(); }));
    pumpFor(700ms);
    const uint64_t callbacksBefore = device->callbacks.load();
    device->stalled = false;
    ASSERT_TRUE(test::PumpUntil([&] { return device->callbacks.load() >= callbacksBefore + 2; }))
        << "the device calls back again, not replaced by a cold swap (" << engine.devices().rateSkewRecoveryCount()
        << " for a rate skew)";
    pumpFor(400ms);
  }
  pumpFor(2500ms);  // two windows and more at the device's rate after the pauses

  EXPECT_EQ(engine.devices().rateSkewRecoveryCount(), 0u);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 0u);
  Send(engine, 2, Osc("/b_query", {int32_t{7}}));
  ASSERT_TRUE(out.waitFor([](const std::vector<test::Delivered>& v) {
    return std::any_of(v.begin(), v.end(), [](const test::Delivered& d) { return d.address == "/b_info"; });
  }));
  for (const test::Delivered& d : out.items()) {
    if (d.address == "/b_info") {
      EXPECT_EQ(d.text(), "/b_info 7 1024 1 48000.000000") << "the buffer is kept";
    }
  }
  engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(Occurrences(lines, "rate skew"), 0u) << lines;
  EXPECT_GE(Occurrences(lines, "clock re-anchored as now"), 2u) << "each pause is re-anchored over\n" << lines;
}

// The same device under a watchdog whose window (5 s) holds two pauses of
// more than 2 s, and which would recover from one window off its rate by a
// quarter with a cold swap. Between the pauses it calls back at its rate.
class DevicePauseWatchedOverPauses : public DevicePause {
 protected:
  void configure(EngineConfig& config) override {
    config.watchdogEnabled = true;
    config.watchdogTickMs = 10;
    config.watchdogStallMs = 10000;  // the pauses are not stalls to recover from
    config.rateSkewWindowMs = 5000;
    config.rateSkewTolerance = 0.25;
    config.rateSkewCount = 1;
  }
};

// Two pauses of more than 2 s within one measuring window: each is a pause
// the clock is re-anchored over, not slow delivery, so the watchdog finds
// no skew and makes no cold swap. Each wake's line counts the timed
// commands that fell due during its own pause: one in the first, two in
// the second.
TEST_F(DevicePauseWatchedOverPauses, NoRateSkewAndEachWakeCountsItsOwnLateCommands) {
  Send(engine, 2, Osc("/sync", {int32_t{1}}));
  ASSERT_TRUE(synced("1")) << "blocks run";
  auto pumpFor = [](std::chrono::milliseconds span) { (void)test::PumpUntil([] { return false; }, span); };
  pumpFor(300ms);

  for (int32_t pause = 1; pause <= 2; ++pause) {
    const double start = clock.wallClockNow();
    for (int32_t k = 0; k < pause; ++k) Send(engine, 2, TimedSync(start + 0.5 + 0.1 * k, 100 * pause + k));
    device->stalled = true;
    ASSERT_TRUE(test::PumpUntil([&] { return device->halted.load(); }));
    pumpFor(2300ms);
    const uint64_t callbacksBefore = device->callbacks.load();
    device->stalled = false;
    ASSERT_TRUE(test::PumpUntil([&] { return device->callbacks.load() >= callbacksBefore + 2; }))
        << "the device calls back again, not replaced by a cold swap";
    for (int32_t k = 0; k < pause; ++k) ASSERT_TRUE(synced(std::to_string(100 * pause + k)));
    pumpFor(300ms);
  }
  pumpFor(5500ms);  // the window that held the pauses closes, and one more

  EXPECT_EQ(engine.devices().rateSkewRecoveryCount(), 0u);
  EXPECT_EQ(engine.devices().watchdogRecoveryCount(), 0u);
  engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(Occurrences(lines, "rate skew"), 0u) << lines;
  const std::string wake = "s \u2014 clock re-anchored as now, ";
  const size_t first = lines.find(wake);
  ASSERT_NE(first, std::string::npos) << lines;
  const size_t second = lines.find(wake, first + 1);
  ASSERT_NE(second, std::string::npos) << lines;
  EXPECT_EQ(lines.compare(first + wake.size(), 10, "1 timed co"), 0) << lines.substr(first, 120);
  EXPECT_EQ(lines.compare(second + wake.size(), 10, "2 timed co"), 0) << lines.substr(second, 120);
}

// A device whose buffers hold 8,192 frames (170 ms at 48 kHz) calling back
// once a buffer: a buffer's time between callbacks is no stall, so no
// "[gap]" line and no re-anchor, however long the buffers are, and no pause
// that would keep the watchdog from judging its rate.
TEST(DeviceBuffers, LongBuffersCallingBackOnTimeAreNoStall) {
  juce::ScopedJuceInitialiser_GUI juceRuntime;
  std::vector<std::shared_ptr<test::TickingControl>> controls;
  OrvaneEngine engine;
  EngineConfig config = test::BootConfig();
  config.sampleRate = 48000;
  config.hwBufferSize = 8192;
  config.deviceManagerFactory = test::TickingFactory("Ticking", {{"Speakers", 2, 0, {48000.0}, {8192}}}, &controls);
  test::captureStderr();
  engine.init(config);
  ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback) << test::capturedStderr();
  const auto device = controls.at(0);
  ASSERT_TRUE(test::PumpUntil([&] { return device->callbacks.load() >= 16; }, 15s));
  EXPECT_EQ(device->frames.load(), device->callbacks.load() * 8192) << "the device runs with 8,192-frame buffers";
  EXPECT_EQ(engine.audioCallback().gapCount(), 0u);
  EXPECT_EQ(engine.audioCallback().pauseCount(), 0u);
  engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(lines.find("[gap]"), std::string::npos) << lines;
}

// ---------------------------------------------------------------------------
// Recording

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = std::filesystem::temp_directory_path() / ("orvane_rec_" + std::to_string(::getpid()));
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directories(mDir);
    engine.onPacketOut = [this](const uint8_t* p, uint32_t n) { out.add(test::Decode(p, n)); };
  }
  void TearDown() override {
    engine.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }

  // A device with one input (carrying its frame number) and two outputs,
  // and a synth that plays input 0 on output 0.
  void bootWithPassThrough() {
    EngineConfig config = test::BootConfig();
    config.deviceManagerFactory = test::TickingFactory("Ticking", {{"Interface", 2, 1}}, &controls);
    test::captureStderr();
    engine.init(config);
    mBootLines = test::capturedStderr();
    ASSERT_EQ(engine.audioSourceKind(), AudioSourceKind::RealCallback) << mBootLines;
    ASSERT_EQ(engine.devices().liveSettings().numInputs, 1);
    ASSERT_EQ(engine.devices().liveSettings().numOutputs, 2);
    ASSERT_EQ(engine.audioCallback().inputLeadFrames(), 0) << "a period of two whole blocks: no input latency";

    test::SynthDefBuilder def("through");
    const int in = def.addUnit("In", test::Rate::Audio, {def.constant(2.f)}, 1);  // bus 2: the first input
    def.addUnit("Out", test::Rate::Audio, {def.constant(0.f), test::SynthDefBuilder::output(in)}, 0);
    const std::vector<uint8_t> image = def.bytes(2);
    std::vector<char> buffer(image.size() + 64);
    osc::OutboundPacketStream p(buffer.data(), buffer.size());
    p << osc::BeginMessage("/d_recv")
      << osc::Blob(image.data(), static_cast<osc::osc_bundle_element_size_t>(image.size())) << osc::EndMessage;
    Send(engine, 2, std::string(p.Data(), p.Size()));
    Send(engine, 2, Osc("/s_new", {std::string("through"), int32_t{1000}, int32_t{0}, int32_t{0}}));
    Send(engine, 2, Osc("/sync", {int32_t{77}}));
    ASSERT_TRUE(out.waitFor([](const auto& v) { return HasAddress(v, "/synced"); }));
  }

  std::filesystem::path mDir;
  std::string mBootLines;
  std::vector<std::shared_ptr<test::TickingControl>> controls;
  juce::ScopedJuceInitialiser_GUI juce;
  test::DeliveredLog out;
  OrvaneEngine engine;
};

TEST_F(Recording, StartAndStopWriteEveryFramePlayedInBetween) {
  bootWithPassThrough();
  const std::string path = (mDir / "takes" / "today" / "take.wav").string();  // two folders to make

  test::captureStderr();
  // No callback that completed before the start may reach the file.
  const uint64_t before = controls[0]->frames.load();
  const RecordingResult started = engine.startRecording(path, "wav", 32);
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.path, path);
  EXPECT_TRUE(engine.isRecording());
  const RecordingResult again = engine.startRecording((mDir / "other.wav").string(), "wav", 16);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "already recording");
  EXPECT_FALSE(std::filesystem::exists(mDir / "other.wav"));

  // The recorder is in place: every callback that starts from now on is in
  // the file.
  const uint64_t from = controls[0]->frames.load();
  // 24,000 frames past the start of the next one, which surely is.
  while (controls[0]->frames.load() < from + 256 + 24000) std::this_thread::sleep_for(5ms);
  // Every callback completed before the stop began has pushed its buffer.
  const uint64_t playedBeforeStop = controls[0]->frames.load();
  const RecordingResult stopped = engine.stopRecording();
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.path, path);
  EXPECT_FALSE(engine.isRecording());
  const RecordingResult twice = engine.stopRecording();
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.error, "not recording");
  EXPECT_EQ(twice.path, "");
  const std::string lines = test::capturedStderr();
  test::ExpectInOrder(
      lines, {"[recording] started: " + path + " (wav, 32bit, 48000Hz, 2ch)\n", "[recording] stopped: " + path + "\n"});

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT) << "under 4 GiB: RIFF, not RF64";
  EXPECT_EQ(info.samplerate, 48000);
  ASSERT_EQ(info.channels, 2);
  std::vector<float> frames(static_cast<size_t>(info.frames) * 2);
  ASSERT_EQ(sf_readf_float(file, frames.data(), info.frames), info.frames);
  sf_close(file);

  // Output 0 is the device's frame number: whole device buffers, one after
  // the other, none missing or torn, through the last one played before the
  // stop; output 1 is silent.
  ASSERT_GE(info.frames, 24000);
  EXPECT_EQ(info.frames % 256, 0);
  const auto first = static_cast<int64_t>(frames[0]);
  EXPECT_EQ(first % 256, 0);
  EXPECT_GE(first, static_cast<int64_t>(before));
  EXPECT_LE(first, static_cast<int64_t>(from) + 256);
  int64_t mismatches = 0;
  for (int64_t i = 0; i < info.frames; ++i) {
    mismatches += frames[static_cast<size_t>(2 * i)] != static_cast<float>(first + i);
    mismatches += frames[static_cast<size_t>(2 * i + 1)] != 0.f;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(first + info.frames, static_cast<int64_t>(playedBeforeStop)) << "the file ends before the stop began";
}

// The path comes from a client: what it names is checked before anything is
// opened or created.
TEST_F(Recording, APathThatNamesNoRegularFileIsRefusedAndNothingIsMade) {
  bootWithPassThrough();
  const std::string fifo = (mDir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = (mDir / "sock").string();
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string newFolder = (mDir / "new" / "").string();
  const std::string folder = mDir.string();

  struct Case {
    const char* name;
    std::string path, format;
    int bits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a folder", folder, "wav", 24, "recording path names a folder: " + folder},
      {"a folder by its trailing slash", newFolder, "wav", 24, "recording path names a folder: " + newFolder},
      {"a pipe (opening it could block the gateway)", fifo, "wav", 24, "recording path names a pipe: " + fifo},
      {"a device", "/dev/null", "wav", 24, "recording path names a device: /dev/null"},
      {"a socket", socketPath, "wav", 24, "recording path names a socket: " + socketPath},
      {"no path", "", "wav", 24, "no recording path given"},
      {"a bit depth FLAC does not have", (mDir / "x.flac").string(), "flac", 32,
       "unsupported format/bitDepth (or unwritable path): flac/32"},
      {"a bit depth WAV does not have", (mDir / "x.wav").string(), "wav", 8,
       "unsupported format/bitDepth (or unwritable path): wav/8"},
  };
  test::captureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingResult r = engine.startRecording(c.path, c.format, c.bits);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.path, c.path);
    EXPECT_FALSE(engine.isRecording());
  }
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(lines.find("[recording]"), std::string::npos) << lines;
  ::close(sock);
  // Nothing was created: no folder for the refused folder path, no files.
  EXPECT_FALSE(std::filesystem::exists(mDir / "new"));
  EXPECT_FALSE(std::filesystem::exists(mDir / "x.flac"));
  EXPECT_FALSE(std::filesystem::exists(mDir / "x.wav"));
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is left as it was";
}

// The system makes no thread for the writer (no memory left for its stack):
// the start is refused with the reason and makes nothing, and a start once
// threads can be had again records.
TEST_F(Recording, WithoutAThreadForItsWriterTheStartIsRefusedWithTheReason) {
  bootWithPassThrough();
  const std::string path = (mDir / "takes" / "take.wav").string();
  const std::string reason = "no thread to write the recording: Resource temporarily unavailable";
  RecordingResult refused;
  test::captureStderr();
  test::runWithThreadStartsRefused([&] { refused = engine.startRecording(path, "wav", 16); });
  const std::string lines = test::capturedStderr();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, reason);
  EXPECT_NE(lines.find("[recording] not started: " + reason + "\n"), std::string::npos) << lines;
  EXPECT_FALSE(engine.isRecording());
  EXPECT_FALSE(std::filesystem::exists(mDir / "takes"));

  const RecordingResult started = engine.startRecording(path, "wav", 16);
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(engine.stopRecording().ok);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Stopping while the device pushes, many times over, with a device that
// calls back without pause so that a callback is nearly always inside the
// writer: it is never destroyed under a callback (the sanitizer build sees a
// write into freed memory otherwise).
TEST_F(Recording, StoppingWhileTheAudioThreadPushesNeverWritesIntoAFreedWriter) {
  bootWithPassThrough();
  controls[0]->flood = true;
  test::captureStderr();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string path = (mDir / ("take" + std::to_string(i) + ".wav")).string();
    ASSERT_TRUE(engine.startRecording(path, "wav", 16).ok);
    const uint64_t at = controls[0]->callbacks.load();
    while (controls[0]->callbacks.load() < at + 2) std::this_thread::yield();
    // A flooding device may outrun the writer's thread on a busy machine:
    // the stop then answers how many frames were dropped, and the file still
    // holds whole device buffers only.
    const RecordingResult stopped = engine.stopRecording();
    ASSERT_TRUE(stopped.ok || stopped.error.find(" frames dropped: the disk fell behind: ") != std::string::npos)
        << stopped.error;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames % 256, 0) << "whole device buffers only";
    sf_close(file);
  }
  controls[0]->flood = false;
  test::capturedStderr();
}

}  // namespace
}  // namespace orvane
