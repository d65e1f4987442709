// The engine's audio callback on a real device: a JACK server with the dummy
// driver (48 kHz, 256-frame periods), started by the test under its own
// name, opened through JUCE's JACK device type, calls the callback on JACK's
// own thread, and every callback after the warm-up renders two engine blocks
// of 128 and moves the clock on by them. How many periods JACK runs in a given
// time is the machine's (a loaded one starves the dummy driver), so the test
// waits for a number of them rather than for a time.
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "clock/super_clock.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/fake_audio_devices.h"
#include "fixtures/jack_dummy_server.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The host lines waiting in the OUT ring (no gateway drains it here).
std::string ringHostLines() {
  std::string lines;
  drain_out_ring(
      [](void* ctx, uint32_t, uint32_t, const uint8_t* payload, uint32_t length, uint32_t) {
        RingLine kind;
        const char* text;
        uint32_t textLength;
        if (ring_line_of(payload, length, &kind, &text, &textLength) && kind == RingLine::Host)
          static_cast<std::string*>(ctx)->append(text, textLength);
      },
      &lines, 0);
  return lines;
}

TEST(JackAudioCallback, TheDummyDeviceDrivesTwoBlocksPerPeriod) {
  test::JackDummyServer jack("orvane_s09_callback");
  ASSERT_TRUE(jack.ready()) << jack.error();
  juce::ScopedJuceInitialiser_GUI juce;

  EngineOptions options;
  options.numBuffers = 16;
  options.maxGraphDefs = 16;
  options.numAudioBuses = 32;
  options.numInputs = 2;
  options.numOutputs = 2;
  options.numControlBuses = 64;
  options.blockSize = 128;
  options.realTimeMemoryKB = 4096;
  options.numRGens = 4;
  engine_set_host_area(nullptr, nullptr);
  SuperClock clock;
  JuceAudioCallback callback;
  callback.setClock(&clock);
  callback.configure(options, 48000.0);
  ASSERT_NE(engine_output_buffer(), nullptr);

  test::FakeDeviceManager manager;
  manager.addType(std::unique_ptr<juce::AudioIODeviceType>(juce::AudioIODeviceType::createAudioIODeviceType_JACK()));
  ASSERT_EQ(manager.open("JACK", "system", "system", 48000.0, 256, 2, 2), "");
  // JUCE counts a JACK channel active once JACK shows its port connected,
  // which a busy server may show only after the open returns; the device
  // then learns it through its message thread (this one), as the program's
  // message loop does. The callback is added once both pairs show.
  const auto connectedBy = std::chrono::steady_clock::now() + 30s;
  auto* device = manager.getCurrentAudioDevice();
  ASSERT_NE(device, nullptr);
  while ((device->getActiveOutputChannels().countNumberOfSetBits() < 2 ||
          device->getActiveInputChannels().countNumberOfSetBits() < 2) &&
         std::chrono::steady_clock::now() < connectedBy)
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
  ASSERT_EQ(device->getActiveOutputChannels().countNumberOfSetBits(), 2);
  ASSERT_EQ(device->getActiveInputChannels().countNumberOfSetBits(), 2);

  test::captureStderr();
  manager.addAudioCallback(&callback);
  // Enough periods past the silent ones that a period rendering one block,
  // or three, shows; the bound only ends a run whose device never calls.
  constexpr uint32_t kPeriods = EngineAudioCallback::kWarmUpCallbacks + 40;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (callback.processCounter().load() < kPeriods && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  manager.removeAudioCallback(&callback);
  const std::string report = test::capturedStderr();
  manager.closeAudioDevice();

  EXPECT_NE(report.find("[juce] aboutToStart: device='system' type='JACK' sr=48000 bs=256 activeOut=2 activeIn=2"),
            std::string::npos)
      << report;
  // The audio thread's own line goes through the ring logger.
  EXPECT_NE(ringHostLines().find("[juce] first audio callback: numSamples=256 out=2 in=2\n"), std::string::npos);
  EXPECT_NE(report.find("[juce] audioDeviceStopped (callbackCount="), std::string::npos) << report;

  const uint32_t callbacks = callback.processCounter().load();
  const uint32_t blocks = engine_metrics()->blocksProcessed.load();
  ASSERT_GE(callbacks, kPeriods) << "the device stopped calling back";
  EXPECT_EQ(blocks, 2 * (callbacks - EngineAudioCallback::kWarmUpCallbacks))
      << "two blocks of 128 for every period of 256 after the four silent ones";
  EXPECT_EQ(callback.callbackCount(), callbacks);
  EXPECT_EQ(callback.sampleRate(), 48000);
  EXPECT_EQ(clock.samplePosition(), uint64_t{128} * blocks) << "the clock follows every block";
  engine_shutdown();
}

// JACK's clients abort on server names of 24, 40, 56 ... characters; the
// test server must come up whatever length the process id gives its name.
TEST(JackDummyServerName, ANameJacksClientsCannotTakeIsLengthened) {
  const std::string pid = std::to_string(::getpid());
  const std::string prefix = std::string(23 - pid.size(), 'j');  // prefix_pid: 24 characters
  test::JackDummyServer jack(prefix);
  EXPECT_EQ(jack.name().size(), 25u);
  EXPECT_TRUE(jack.ready()) << jack.error();
}

}  // namespace
}  // namespace orvane
