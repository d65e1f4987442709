// The engine's start-up settings: defaults, copies that share nothing, and
// the values boot derives from them (requests, channel counts, block size,
// tempo, watchdog timing).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <juce_audio_devices/juce_audio_devices.h>

#include "engine/host/devices/live_device_settings.h"
#include "engine/host/engine_config.h"

namespace orvane {
namespace {

// Pins the defaults of a fresh config, then shows that assignment copies both the strings and the
// stored factory: changes made to the source afterwards leave the copy as it was.
TEST(EngineConfig, DefaultsAndIndependentCopies) {
  EngineConfig c;
  EXPECT_EQ(c.bindAddress, "127.0.0.1");
  EXPECT_EQ(c.appName, "Orvane");
  EXPECT_TRUE(c.outputDevice.empty() && c.inputDevice.empty() && c.audioDriver.empty() && c.pianoWavetablePath.empty());
  EXPECT_FALSE(c.deviceManagerFactory);

  // The engine keeps its own copy: a later change to the caller's record
  // must not reach it.
  c.outputDevice = "speakers";
  // This factory returns an empty pointer and is never called here. Only whether a factory is
  // stored matters, which the bool conversion below tells.
  c.deviceManagerFactory = [] { return std::unique_ptr<juce::AudioDeviceManager>(); };
  // Constructed first and assigned second, so copy assignment is what gets exercised, not the copy
  // constructor.
  EngineConfig copy;
  copy = c;
  c.outputDevice = "changed";
  c.deviceManagerFactory = nullptr;
  EXPECT_EQ(copy.outputDevice, "speakers");
  EXPECT_TRUE(copy.deviceManagerFactory);
}

// The special words "__system__" and "__none__" become empty requests, as does the input word when
// the input count is 0. A count of -1 does not suppress the input word. The count itself passes
// through unchanged, including -1.
TEST(EngineConfig, DeviceRequestsRememberedAtInit) {
  const struct {
    const char* name;
    int32_t numInputs;
    const char* output;
    const char* input;
    const char* wantOutput;
    const char* wantInput;
  } cases[] = {
      {"plain words are requests", -1, "speakers", "mic", "speakers", "mic"},
      {"system output is no request", 2, "__system__", "mic", "", "mic"},
      {"none input is no request", 2, "speakers", "__none__", "speakers", ""},
      {"no inputs: input words ignored", 0, "speakers", "mic", "speakers", ""},
      {"empty words", -1, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config;
    config.numInputs = c.numInputs;
    config.sampleRate = 44100;
    config.outputDevice = c.output;
    config.inputDevice = c.input;
    const BootDeviceRequests r = bootDeviceRequests(config);
    EXPECT_EQ(r.outputDevice, c.wantOutput);
    EXPECT_EQ(r.inputDevice, c.wantInput);
    EXPECT_EQ(r.inputCount, c.numInputs);
    EXPECT_EQ(r.sampleRate, 44100);
  }
}

// A negative count means unset: outputs become 2 and inputs become 0. Zero and positive counts are
// kept, so {-5, 4} gives 2 outputs and 4 inputs.
TEST(EngineConfig, ChannelDefaultsAtBringUp) {
  const struct {
    int32_t outputs, inputs, wantOutputs, wantInputs;
  } cases[] = {
      {-1, -1, 2, 0},  // headless defaults: stereo out, no input
      {-5, 4, 2, 4},
      {0, 0, 0, 0},  // explicit zero stays
      {8, -1, 8, 0},
  };
  for (const auto& c : cases) {
    EngineConfig config;
    config.headless = true;
    config.numOutputs = c.outputs;
    config.numInputs = c.inputs;
    // Two steps: the settings are first derived from the config, then the defaults are filled in
    // on that same object in place.
    LiveDeviceSettings live = liveSettingsAtBoot(config);
    applyChannelDefaults(live);
    EXPECT_EQ(live.numOutputs, c.wantOutputs) << c.outputs;
    EXPECT_EQ(live.numInputs, c.wantInputs) << c.inputs;
  }
}

// With -z unset, the device sizes 32, 64 and 128 are taken as they are, while 16, 31, 129 and 256
// fall back to 128. A -z of 1 or more overrides the device and is only clamped: 7 becomes 32, 2000
// becomes 1024, and 48 stays 48 with no rounding to a power of two.
TEST(EngineConfig, BlockSizeFromOptionAndDevice) {
  const struct {
    int32_t blockSize;                    // -z
    int32_t hwBufferSize;                 // -Z
    std::optional<int32_t> deviceBuffer;  // nullopt: no device manager
    int32_t want;
  } cases[] = {
      {0, 0, 256, 128},
      {0, 0, 64, 64},
      {0, 0, 16, 128},
      {0, 0, 32, 32},
      {0, 0, 128, 128},
      {0, 0, 31, 128},
      {0, 0, 129, 128},
      {0, 512, 0, 128},           // manager without open device: base 0
      {0, 64, std::nullopt, 64},  // no manager: -Z stands in
      {0, 1024, std::nullopt, 128},
      {0, 0, std::nullopt, 128},
      {-3, 0, 64, 64},  // below 1 counts as unset
      // Held to the 32..1024 the audio callback runs.
      {1, 0, 64, 32},
      {7, 0, std::nullopt, 32},
      {256, 0, 64, 256},
      {1024, 0, 64, 1024},
      {2000, 0, 64, 1024},
      {48, 0, std::nullopt, 48},
  };
  for (const auto& c : cases) {
    EngineConfig config;
    config.blockSize = c.blockSize;
    config.hwBufferSize = c.hwBufferSize;
    EXPECT_EQ(engineBlockSize(config, c.deviceBuffer), c.want)
        << "-z " << c.blockSize << " -Z " << c.hwBufferSize << " device "
        << (c.deviceBuffer ? std::to_string(*c.deviceBuffer) : "none");
  }
}

// A finite tempo other than 120 is applied without a warning, even 0. The 120 row is neither
// applied nor warned about, and non-finite values are refused with a warning.
TEST(EngineConfig, BootTempo) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double bpm;
    bool apply;
    bool warned;
  } cases[] = {
      {120.0, false, false}, {120.5, true, false},        {60.0, true, false},
      {0.0, true, false},    {std::nan(""), false, true},  // would otherwise reach the shared clock as NaN
      {inf, false, true},    {-inf, false, true},
  };
  for (const auto& c : cases) {
    const BootTempo t = bootTempo(c.bpm);
    EXPECT_EQ(t.apply, c.apply) << c.bpm;
    EXPECT_EQ(!t.warning.empty(), c.warned) << c.bpm;
    // The tempo is compared only when it is to be applied. NaN is unequal even to itself, so an
    // unconditional comparison could not pass for the NaN row.
    if (c.apply) {
      EXPECT_EQ(t.bpm, c.bpm);
    }
    if (c.warned) {
      EXPECT_NE(t.warning.find("[orvane] WARNING: default tempo"), std::string::npos) << t.warning;
    }
  }
}

// The first check runs on an untouched config, so it also pins that the default port asks for the
// segment. Both 0 and -1 turn it off.
TEST(EngineConfig, SharedSegmentOnlyForAPort) {
  EngineConfig config;
  EXPECT_TRUE(usesSharedSegment(config));
  config.udpPort = 0;
  EXPECT_FALSE(usesSharedSegment(config));
  config.udpPort = -1;
  EXPECT_FALSE(usesSharedSegment(config));
}

// The expected gap limit is three ticks but at least 1000 ms: a tick of 250 gives 750, raised to
// 1000, and a tick of 500 gives 1500. Ticks are raised to at least 10, stall and count to at least
// 1. The timing values are filled in even where the watchdog does not run.
TEST(EngineConfig, WatchdogTiming) {
  const struct {
    const char* name;
    bool enabled, manualPump;
    int32_t tick, stall, window, count;
    bool runs;
    int32_t wantTick, wantStall;
    bool skewCheck;
    int32_t wantCount;
    // 64 bits wide because three times INT32_MAX is 6442450941, which does not fit in an int32_t.
    int64_t gapLimit;
  } cases[] = {
      {"defaults, enabled", true, false, 250, 2500, 5000, 2, true, 250, 2500, true, 2, 1000},
      {"disabled", false, false, 250, 2500, 5000, 2, false, 250, 2500, true, 2, 1000},
      {"manual pump never runs it", true, true, 250, 2500, 5000, 2, false, 250, 2500, true, 2, 1000},
      {"tiny values raised", true, false, 1, 0, 5000, 0, true, 10, 1, true, 1, 1000},
      {"window 0: no skew check, stall check stays", true, false, 250, 2500, 0, 2, true, 250, 2500, false, 2, 1000},
      {"long tick widens the gap limit", true, false, 500, 2500, -1, 2, true, 500, 2500, false, 2, 1500},
      {"huge tick does not overflow", true, false, INT32_MAX, 2500, 5000, 2, true, INT32_MAX, 2500, true, 2,
       3 * static_cast<int64_t>(INT32_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config;
    config.watchdogEnabled = c.enabled;
    config.manualPump = c.manualPump;
    config.watchdogTickMs = c.tick;
    config.watchdogStallMs = c.stall;
    config.rateSkewWindowMs = c.window;
    config.rateSkewCount = c.count;
    const WatchdogTiming w = watchdogTiming(config);
    EXPECT_EQ(w.runs, c.runs);
    EXPECT_EQ(w.tickMs, c.wantTick);
    EXPECT_EQ(w.stallMs, c.wantStall);
    EXPECT_EQ(w.rateSkewCheck, c.skewCheck);
    EXPECT_EQ(w.rateSkewCount, c.wantCount);
    EXPECT_EQ(w.rateSkewGapLimitMs, c.gapLimit);
  }
}

}  // namespace
}  // namespace orvane
