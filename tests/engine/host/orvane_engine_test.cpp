// The engine object: state transitions reaching subscribers through the
// outbound path, the order in which shutdown takes the engine apart, and a
// destruction without shutdown that still joins every thread.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boot_support.h"
#include "engine/host/devices/device_session.h"
#include "engine/runtime/router.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/published_super_clock.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/fake_audio_devices.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_values.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Osc;

using ::orvane::test::kLoud;

class EngineStateThroughEgress : public test::EngineTest {};

TEST_F(EngineStateThroughEgress, TransitionsReachTheNotifySubscribers) {
  ASSERT_TRUE(kLoud);
  // The host's own transport, with a subscriber before boot.
  test::DeliveredLog seen;
  CallbackTransport::PacketSink sink = [&](const uint8_t* p, uint32_t n) { seen.add(test::Decode(p, n)); };
  CallbackTransport transport(&sink);
  transport.subscribe(Topic::Notify, 5);
  engine.setCommandTransport(&transport);

  // A device manager from the configuration's factory, with a device open at
  // a rate and size that differ from the configuration's.
  test::FakeDeviceManager* devices = nullptr;
  EngineConfig config = SmallConfig();
  config.hwBufferSize = 0;
  config.deviceManagerFactory = [&devices] {
    auto m = std::make_unique<test::FakeDeviceManager>();
    m->addFake("DirectSound", {{"Speakers", 2, 0}}, {}, std::make_shared<test::FakeTypeStats>());
    devices = m.get();
    return std::unique_ptr<juce::AudioDeviceManager>(std::move(m));
  };
  test::captureStderr();
  boot(config);
  renderBlock();
  ASSERT_TRUE(seen.waitForCount(1));
  // "booting" was entered before the outbound path existed: nobody heard it.
  EXPECT_EQ(seen.texts(), std::vector<std::string>{"/orvane/statechange running boot"});

  EXPECT_FALSE(engine.setState(EngineState::Running, "again"));  // no change: nothing sent
  // A cold swap: restarting, then running again with the new setup announced
  // (rate and buffer of the configuration while no device is open).
  engine.setState(EngineState::Restarting, "rate-change");
  engine.stateMachine().markSetupChanged();
  engine.setState(EngineState::Running, "rate-change");
  // The second swap runs on an open device: its rate and buffer size.
  engine.devices().recreateDeviceManager();
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->open("DirectSound", "Speakers", "", 44100.0, 512, 0, 2), juce::String());
  engine.setState(EngineState::Restarting, "rate-change");
  engine.stateMachine().markSetupChanged();
  engine.setState(EngineState::Running, "swap-recovered");
  // The snapshot goes to the one client that asked, subscribed or not.
  engine.sendStateSnapshot(9);
  // Without subscribers nothing is broadcast.
  transport.unsubscribe(Topic::Notify, 5);
  engine.setState(EngineState::Error, "rebuild-failed");
  transport.subscribe(Topic::Notify, 5);
  renderBlock();
  ASSERT_TRUE(seen.waitForCount(7));

  engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(seen.texts(), (std::vector<std::string>{
                              "/orvane/statechange running boot",
                              "/orvane/statechange restarting rate-change",
                              "/orvane/statechange running rate-change",
                              "/orvane/setup 48000 0 2",
                              "/orvane/statechange restarting rate-change",
                              "/orvane/statechange running swap-recovered",
                              "/orvane/setup 44100 512 3",
                              "/orvane/statechange running snapshot",
                              "/orvane/statechange stopped shutdown",
                          }));
  for (const char* line :
       {"[orvane] state: stopped -> booting (init)\n", "[orvane] state: booting -> running (boot)\n",
        "[orvane] state: running -> error (rebuild-failed)\n", "[orvane] state: error -> stopped (shutdown)\n"})
    EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
  EXPECT_EQ(lines.find("again"), std::string::npos);
}

// What shutdown does, in order, as the parts it stops record it.
class ShutdownOrder : public test::EngineTest {
 protected:
  struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> list;
    void add(std::string e) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(std::move(e));
      }
      changed.notify_all();
    }
    bool waitFor(const std::string& e) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, 5s, [&] { return std::find(list.begin(), list.end(), e) != list.end(); });
    }
  };

  // A control component whose shutdown records whether the gateway, which
  // calls its handler, still runs.
  struct Component : ControlComponent {
    Component(Events& e, const OrvaneEngine& en, std::string n) : events(e), engine(en), name(std::move(n)) {}
    bool handleOsc(const DrainCallCtx&, const uint8_t*, uint32_t) override { return true; }
    void shutdown() override {
      events.add(name + " shutdown" + (engine.gateway().running() ? " (gateway running!)" : ""));
    }
    Events& events;
    const OrvaneEngine& engine;
    std::string name;
  };

  // A device manager that records its end.
  struct RecordingDevices : test::FakeDeviceManager {
    explicit RecordingDevices(Events& e) : events(e) {}
    ~RecordingDevices() override { events.add("device manager deleted"); }
    Events& events;
  };

  Events events;
};

TEST_F(ShutdownOrder, ProducersThenThreadsThenDevicesThenRuntime) {
  Component clock(events, engine, "clock"), orvane(events, engine, "orvane"), midi(events, engine, "midi"),
      gamepad(events, engine, "gamepad"), osc(events, engine, "osc");
  engine.setControlComponents({&clock, &orvane, &midi, &gamepad, &osc});
  engine.onPacketOut = [this](const uint8_t* p, uint32_t n) { events.add("delivered " + test::Decode(p, n).text()); };
  EngineConfig config = SmallConfig();
  config.deviceManagerFactory = [this] {
    auto m = std::make_unique<RecordingDevices>(events);
    m->addFake("DirectSound", {{"Speakers", 2, 0}}, {}, std::make_shared<test::FakeTypeStats>());
    m->open("DirectSound", "Speakers", "", 48000.0, 256, 0, 2);
    return std::unique_ptr<juce::AudioDeviceManager>(std::move(m));
  };
  boot(config);
  engine.devices().recreateDeviceManager();
  ASSERT_NE(engine.devices().deviceManager(), nullptr);
  engine.egress().subscribe(Topic::Notify, 1);

  // A worker task still busy when shutdown begins: it must be let finish,
  // after the control side is down and before the devices go.
  std::atomic<bool> taskStarted{false};
  (void)engine.postToWorker([&] {
    taskStarted = true;
    events.waitFor("osc shutdown");
    events.add("worker task finished");
  });
  while (!taskStarted) std::this_thread::yield();
  ASSERT_NE(gPublishedSuperClock.load(), nullptr);
  ASSERT_EQ(engine_rt_route_table(), &engine.realTimeRoutes());

  test::captureStderr();
  engine.shutdown();
  events.add(std::string("runtime ") + (engine_initialised() ? "up" : "down"));
  events.add(std::string("clock ") + (gPublishedSuperClock.load() ? "published" : "withdrawn"));
  events.add(std::string("route table ") + (engine_rt_route_table() ? "installed" : "withdrawn"));
  engine.shutdown();  // a second time: nothing more
  const std::string lines = test::capturedStderr();

  EXPECT_EQ(events.list, (std::vector<std::string>{
                             "delivered /orvane/statechange stopped shutdown",
                             "midi shutdown",
                             "gamepad shutdown",
                             "osc shutdown",
                             "worker task finished",
                             "device manager deleted",
                             "runtime down",
                             "clock withdrawn",
                             "route table withdrawn",
                         }));
  EXPECT_EQ(lines, "[orvane] state: running -> stopped (shutdown)\n");
  EXPECT_EQ(engine.devices().deviceManager(), nullptr);
  EXPECT_EQ(engine.state(), EngineState::Stopped);
  EXPECT_FALSE(engine.initialised());
}

// A recording a client starts while the engine is already going down (the
// gateway still handling the command when shutdown begins) is closed by the
// shutdown, not left open on a callback that is gone.
TEST_F(ShutdownOrder, ARecordingStartedWhileTheEngineShutsDownIsClosed) {
  test::TempFolder folder("record");
  const std::string path = folder.file("late.wav");
  struct LateRecorder : ControlComponent {
    LateRecorder(OrvaneEngine& e, std::string p) : engine(e), path(std::move(p)) {}
    bool handleOsc(const DrainCallCtx&, const uint8_t*, uint32_t) override {
      entered = true;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (engine.initialised() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      started = engine.startRecording(path, "wav", 16).ok;
      return true;
    }
    OrvaneEngine& engine;
    std::string path;
    std::atomic<bool> entered{false};
    std::atomic<bool> started{false};
  } recorder(engine, path);
  engine.setControlComponents({.orvane = &recorder});
  boot();
  send(7, test::Osc("/orvane/record/start"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!recorder.entered && std::chrono::steady_clock::now() < until) {
    renderBlock();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(recorder.entered);

  test::captureStderr();
  engine.shutdown();
  const std::string lines = test::capturedStderr();
  ASSERT_TRUE(recorder.started) << lines;
  EXPECT_FALSE(engine.isRecording());
  EXPECT_NE(lines.find("[recording] stopped: " + path), std::string::npos) << lines;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 48000);
  sf_close(file);
}

// The boot takes down what it started before its exception leaves init;
// the engine stays "booting" and a later shutdown finds nothing to do.
TEST_F(ShutdownOrder, ABootThatFailedLeavesNothingBehindAndPrintsNoStopLine) {
  engine.onBootCheck = [] { return std::string("device check failed"); };
  test::captureStderr();
  try {
    boot();
    ADD_FAILURE() << "the boot check's text did not fail the boot";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "device check failed");
  }
  EXPECT_EQ(engine.state(), EngineState::Booting);
  EXPECT_FALSE(engine.gateway().running());
  EXPECT_FALSE(engine_initialised());
  EXPECT_FALSE(engine_gateway_running());
  EXPECT_EQ(gPublishedSuperClock.load(), nullptr);
  EXPECT_EQ(engine_rt_route_table(), nullptr);
  engine.shutdown();
  const std::string lines = test::capturedStderr();
  EXPECT_EQ(lines.find("-> stopped"), std::string::npos) << lines;
  EXPECT_EQ(engine.state(), EngineState::Booting);
}

// An owner that forgets shutdown: the destructor still joins the gateway,
// the worker (whose task waits for the message thread, which is busy
// destroying the engine) and the clock's threads, and returns.
TEST(EngineDestruction, WithoutShutdownJoinsEveryThread) {
  juce::ScopedJuceInitialiser_GUI juce;
  const size_t before = test::ThreadCount();
  std::atomic<bool> ranOnCaller{false};
  {
    auto engine = std::make_unique<OrvaneEngine>();
    EngineConfig config;
    config.udpPort = 0;
    config.headless = true;
    config.manualPump = true;
    config.blockSize = 64;
    config.numBuffers = 16;
    config.maxNodes = 64;
    config.numAudioBuses = 32;
    config.realTimeMemoryKB = 2048;
    test::captureStderr();
    engine->init(config);
    EXPECT_TRUE(engine->gateway().running());
    std::atomic<bool> started{false};
    (void)engine->postToWorker([&, e = engine.get()] {
      started = true;
      // The message thread (this test's thread) is inside the destructor and
      // never serves the call: after the time-out the task runs here.
      const bool onMessageThread = e->runOnMessageThread([] {}, 200);
      ranOnCaller = !onMessageThread;
    });
    while (!started) std::this_thread::yield();
    EXPECT_GT(test::ThreadCount(), before + 2);  // at least the gateway, the worker and the clock's worker
    engine.reset();
    test::capturedStderr();
  }
  EXPECT_TRUE(ranOnCaller);
  EXPECT_EQ(test::ThreadCountOnceJoined(before), before);
}

}  // namespace
}  // namespace orvane
