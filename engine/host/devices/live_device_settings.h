// LiveDeviceSettings: what the audio device runs at now, as the device
// session keeps it. Boot starts it from the options (liveSettingsAtBoot),
// the boot-time device setup puts the open device's values in it, and every
// device change, hot-plug pass and recovery keeps it current; the World is
// built and rebuilt from it: its rate and channel counts go into the
// World's options at boot (the engine options, engine_boot.cpp) and at every
// rebuild (DeviceSession::rebuildWorld), and nowhere else. The options
// themselves (EngineConfig) stay what the program started with.
//
// The session owns the value and changes it under the device mutex; it
// publishes a copy with every device snapshot (device_snapshot.h), which is
// what the threads that answer clients read.
//
//   LiveDeviceSettings live = liveSettingsAtBoot(options);
//   applyChannelDefaults(live);  // at the start of the bring-up
#pragma once

#include <cstdint>
#include <string>

#include "engine/host/engine_config.h"

namespace orvane {

struct LiveDeviceSettings {
  int32_t sampleRate = 48000;  // Hz the device and the World run at
  int32_t bufferSize = 0;      // the device buffer in samples; 0 lets the device choose
  int32_t numOutputs = -1;     // negative until boot settles it: as many as the device offers
  int32_t numInputs = -1;      // negative until boot settles it; 0 no input
  std::string pinnedDevice;    // empty while the output follows the system default
};

// The rate, buffer size and channel counts the options ask for (-S, -Z, -o,
// -i); the pinned device is the session's and not an option.
[[nodiscard]] inline LiveDeviceSettings liveSettingsAtBoot(const EngineConfig& options) {
  LiveDeviceSettings live;
  live.sampleRate = options.sampleRate;
  live.bufferSize = options.hwBufferSize;
  live.numOutputs = options.numOutputs;
  live.numInputs = options.numInputs;
  return live;
}

// At the start of the bring-up, after device setup: an output count still
// negative becomes 2, an input count still negative becomes 0.
inline void applyChannelDefaults(LiveDeviceSettings& live) {
  if (live.numOutputs < 0) live.numOutputs = 2;
  if (live.numInputs < 0) live.numInputs = 0;
}

}  // namespace orvane
