#include "engine/host/world_settings_check.h"

#include <cstdio>
#include <iterator>
#include <limits>

#include "engine/runtime/engine_runtime.h"
#include "platform/machine_memory.h"
#include "server/world.h"

namespace orvane {
namespace {

// What the boot takes beside the counts: the default "-m" pool, thread
// stacks, allocator arenas, the shared segment, the device's and the MIDI
// ports' buffers (100 to 250 MB measured).
constexpr uint64_t kBootReserveBytes = uint64_t{256} << 20;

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

// A count whose memory grows with it, and that memory for one of it at a
// block size (server/world.h).
struct WeighedCount {
  const char* what;
  const char* option;
  int32_t EngineConfig::*field;
  uint64_t (*bytesEach)(uint64_t blockSize);
};
constexpr WeighedCount kWeighedCounts[] = {
    {"control bus channels", "-c", &EngineConfig::numControlBuses, [](uint64_t) { return kWorldControlBusBytes; }},
    {"audio bus channels", "-a", &EngineConfig::numAudioBuses, World_AudioBusBytes},
    {"buffers", "-b", &EngineConfig::numBuffers, [](uint64_t) { return kWorldBufferBytes; }},
    {"max wire buffers", "-w", &EngineConfig::maxWireBuffers, World_WireBufferBytes},
};

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[512];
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
  // Counts past what the machine can give now are mistyped ones: asked for,
  // the system hands out pages it cannot back (the boot fills them while
  // other programs are pushed out, or the process is killed) or refuses
  // without naming the option. They are weighed together: each may fit
  // where all of them do not. What the rest of the boot takes after this
  // check is kept aside, so that counts that just fit do not fail later
  // with a line that names no option.
  const uint64_t available = platform::availableMemoryBytes();
  const uint64_t machine = available > kBootReserveBytes ? available - kBootReserveBytes : 0;
  uint64_t total = 0;
  std::string named;
  for (size_t i = 0; i < std::size(kWeighedCounts); ++i) {
    const WeighedCount& w = kWeighedCounts[i];
    const uint64_t each = w.bytesEach(static_cast<uint64_t>(blockSize));
    // Saturated: a count and a block size near their limits would overflow.
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(c.*w.field), each, &bytes))
      bytes = std::numeric_limits<uint64_t>::max();
    if (__builtin_add_overflow(total, bytes, &total)) total = std::numeric_limits<uint64_t>::max();
    if (bytes > machine)
      return format("%s (%s) %d take more than the %llu bytes this machine can give now (%llu each)", w.what, w.option,
                    c.*w.field, static_cast<unsigned long long>(machine), static_cast<unsigned long long>(each));
    named += format("%s%s (%s) %d",
                    i == 0                               ? ""
                    : i + 1 == std::size(kWeighedCounts) ? " and "
                                                         : ", ",
                    w.what, w.option, c.*w.field);
  }
  if (total > machine)
    return format("%s take %llu bytes together, more than the %llu bytes this machine can give now", named.c_str(),
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(machine));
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
