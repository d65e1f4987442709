/*
 * Derives what boot needs from the start-up settings: device requests, block size, tempo and
 * watchdog timing. The functions read only their arguments and keep no state, so call order does
 * not matter. A refused tempo comes back with a warning for the caller to print.
 */
#include "engine/host/engine_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/host/devices/device_vocabulary.h"
#include "engine/runtime/engine_audio_callback.h"

namespace orvane {

BootDeviceRequests bootDeviceRequests(const EngineConfig& config) {
  BootDeviceRequests r;
  r.inputCount = config.numInputs;
  r.sampleRate = config.sampleRate;
  if (!config.outputDevice.empty() && config.outputDevice != kSystemDevice) r.outputDevice = config.outputDevice;
  if (config.numInputs != 0 && !config.inputDevice.empty() && config.inputDevice != kNoInputDevice)
    r.inputDevice = config.inputDevice;
  return r;
}

int32_t engineBlockSize(const EngineConfig& config, std::optional<int32_t> deviceBufferSize) {
  constexpr int32_t kSmallest = EngineAudioCallback::kMinBlock;
  constexpr int32_t kLargestDerived = EngineAudioCallback::kDefaultBlock;
  if (config.blockSize >= 1) return std::clamp(config.blockSize, kSmallest, EngineAudioCallback::kMaxBlock);
  // A passed 0 still counts as a value, so hwBufferSize is not consulted and the result is 128. A
  // base of 64 stays 64, while 256 gives 128.
  const int32_t base = deviceBufferSize.value_or(config.hwBufferSize);
  return (base >= kSmallest && base <= kLargestDerived) ? base : kLargestDerived;
}

BootTempo bootTempo(double defaultBpm) {
  BootTempo t;
  if (!std::isfinite(defaultBpm)) {
    char line[160];
    std::snprintf(line, sizeof line, "[orvane] WARNING: default tempo %f is not a finite number — keeping 120 bpm\n",
                  defaultBpm);
    t.warning = line;
    return t;
  }
  if (defaultBpm == 120.0) return t;
  t.apply = true;
  t.bpm = defaultBpm;
  return t;
}

WatchdogTiming watchdogTiming(const EngineConfig& config) {
  WatchdogTiming w;
  w.runs = config.watchdogEnabled && !config.manualPump;
  // Raised to its floor before the gap limit below uses it: a configured 0 becomes 10 and the
  // limit 1000, while 500 gives a limit of 1500.
  w.tickMs = std::max(config.watchdogTickMs, 10);
  w.stallMs = std::max(config.watchdogStallMs, 1);
  w.rateSkewCheck = config.rateSkewWindowMs > 0;
  w.rateSkewWindowMs = config.rateSkewWindowMs;
  w.rateSkewCount = std::max(config.rateSkewCount, 1);
  // A tick near INT32_MAX would overflow 3 * tick in 32 bits.
  w.rateSkewGapLimitMs = std::max<int64_t>(3 * static_cast<int64_t>(w.tickMs), 1000);
  return w;
}

}  // namespace orvane
