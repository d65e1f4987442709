#include "engine/host/world_settings_check.h"

#include <cstdio>

#include "engine/runtime/engine_runtime.h"

namespace orvane {
namespace {

// A count the World needs at least one of.
struct RequiredCount {
  const char* what;
  const char* option;
  int32_t EngineConfig::*field;
};
constexpr RequiredCount kRequiredCounts[] = {
    {"max nodes", "-n", &EngineConfig::maxNodes},                       // the root group is a node
    {"audio bus channels", "-a", &EngineConfig::numAudioBuses},         // the bus arrays cannot be empty
    {"control bus channels", "-c", &EngineConfig::numControlBuses},     // the bus arrays cannot be empty
    {"real-time memory in KB", "-m", &EngineConfig::realTimeMemoryKB},  // the World's tables live in it
    {"max wire buffers", "-w", &EngineConfig::maxWireBuffers},          // the wire buffer area cannot be empty
};

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace

std::string worldSettingsError(const EngineConfig& c, const LiveDeviceSettings& live, int32_t blockSize) {
  if (static_cast<double>(live.sampleRate) < kMinSampleRate)
    return format("sample rate (-S) %d Hz is below %.0f Hz", live.sampleRate, kMinSampleRate);
  for (const RequiredCount& r : kRequiredCounts)
    if (c.*r.field < 1) return format("%s (%s) is %d; at least 1 is needed", r.what, r.option, c.*r.field);
  // In 64 bits: each count may be near the int32 limit.
  const int64_t inputs = live.numInputs < 0 ? 0 : live.numInputs;
  const int64_t outputs = live.numOutputs < 0 ? 0 : live.numOutputs;
  if (int64_t{c.numAudioBuses} < inputs + outputs)
    return format("audio bus channels (-a) %d cannot hold %lld inputs (-i) and %lld outputs (-o)", c.numAudioBuses,
                  static_cast<long long>(inputs), static_cast<long long>(outputs));
  if (blockSize < 1) return format("block size (-z) %d is below 1", blockSize);
  if (static_cast<uint64_t>(outputs) * static_cast<uint64_t>(blockSize) > kOutputCopyMaxFloats)
    return format("%lld outputs (-o) x block size (-z) %d exceed the %llu samples of the output copy",
                  static_cast<long long>(outputs), blockSize, static_cast<unsigned long long>(kOutputCopyMaxFloats));
  return {};
}

std::string worldSettingsSummary(const EngineConfig& c, const LiveDeviceSettings& live, int32_t blockSize) {
  return format("-S %d -z %d -i %d -o %d -a %d -c %d -b %d -n %d -m %d -w %d", live.sampleRate, blockSize,
                live.numInputs, live.numOutputs, c.numAudioBuses, c.numControlBuses, c.numBuffers, c.maxNodes,
                c.realTimeMemoryKB, c.maxWireBuffers);
}

}  // namespace orvane
