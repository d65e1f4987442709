// The engine host's start-up settings (OrvaneEngine::Config) and the values
// the engine derives from them at boot.
//
// The program entry fills one EngineConfig from its defaults and the command
// line and hands it to the engine, which copies it whole and afterwards only
// reads its copy: it stays what the program started with. What the device
// runs at after boot (the rate, buffer size and channel counts the device
// setup and every switch settle) is the device session's LiveDeviceSettings
// (engine/host/devices/live_device_settings.h), which starts from the
// options here. The record is a plain value: copying it copies every string
// and the factory callable and shares nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace juce {
class AudioDeviceManager;
}

namespace orvane {

struct EngineConfig {
  int32_t sampleRate = 48000;    // -S: requested rate in Hz
  int32_t hwBufferSize = 0;      // -Z: requested device buffer; 0 lets the device choose
  int32_t blockSize = 0;         // -z: engine block; below 1 derived at boot (engineBlockSize)
  int32_t udpPort = 57110;       // -u: command port, also names the shared segment; below 1: no segment
  int32_t maxNodes = 1024;       // -n
  int32_t numBuffers = 1024;     // -b
  int32_t numOutputs = -1;       // -o: negative means as many as the device offers
  int32_t numInputs = -1;        // -i: negative means as many as the device offers; 0 no input
  int32_t numAudioBuses = 1024;  // -a
  int32_t maxGraphDefs = 512;
  int32_t maxWireBuffers = 64;      // -w
  int32_t numControlBuses = 16384;  // -c
  int32_t realTimeMemoryKB = 8192;  // -m
  int32_t numRGens = 64;
  bool headless = false;         // --headless: render on a timer, no audio device
  bool manualPump = false;       // no audio source and no watchdog; the host drives process_audio
  double defaultBpm = 120.0;     // --default-bpm
  bool watchdogEnabled = false;  // the program entry turns it on
  int32_t watchdogStallMs = 2500;
  int32_t watchdogTickMs = 250;
  int32_t rateSkewWindowMs = 5000;  // 0 or less: no rate-skew check
  double rateSkewTolerance = 0.05;
  int32_t rateSkewCount = 2;
  bool shmCommands = false;               // --shm-commands
  std::string bindAddress = "127.0.0.1";  // -B
  std::string outputDevice;               // -H words matched against "Driver : Device"; "__system__" follows the OS
  std::string inputDevice;                // -H words; "__none__" means no input
  std::string audioDriver;                // --audio-driver
  std::string appName = "Orvane";         // --app-name
  std::string pianoWavetablePath;         // --piano-wavetable
  // When set, replaces the default construction of the audio device manager.
  std::function<std::unique_ptr<juce::AudioDeviceManager>()> deviceManagerFactory;
};

// What the command line asked of the devices, which the device session
// remembers at init and updates with the devices clients ask for. Not what
// the device runs at (that is LiveDeviceSettings): a hot-plug pass returns
// to the output and input asked for here when they come back, and input
// enabling asks for the input count given here, whatever opened since.
struct BootDeviceRequests {
  int32_t inputCount = 2;    // numInputs as given
  int32_t sampleRate = 0;    // sampleRate as given
  std::string outputDevice;  // outputDevice unless empty or "__system__"
  std::string inputDevice;   // inputDevice when numInputs != 0, unless empty or "__none__"
};
[[nodiscard]] BootDeviceRequests bootDeviceRequests(const EngineConfig& config);

// The engine block size. deviceBufferSize is the open device's current buffer
// size (0 when a device manager exists but no device is open), or nullopt when
// there is no device manager (a headless engine, whose buffer size stays the
// option), in which case hwBufferSize stands in for it.
// A configured blockSize of 1 or more wins, held to the 32 to 1024 samples
// the audio callback runs (so the size announced at boot is the one the
// engine runs); otherwise a base of 32 to 128 is taken as it is and anything
// else gives 128.
[[nodiscard]] int32_t engineBlockSize(const EngineConfig& config, std::optional<int32_t> deviceBufferSize);

// What boot does with defaultBpm. 120 leaves the clock's tempo alone; any
// other finite value is applied. A value that is not finite (NaN or infinite,
// from "--default-bpm nan") is refused with a warning line instead of being
// written into the shared clock.
struct BootTempo {
  bool apply = false;
  double bpm = 120.0;
  std::string warning;  // non-empty: print it on stderr; the tempo is refused
};
[[nodiscard]] BootTempo bootTempo(double defaultBpm);

// The shared segment exists only for a command port of 1 or more.
[[nodiscard]] inline bool usesSharedSegment(const EngineConfig& config) { return config.udpPort >= 1; }

// The watchdog's effective timing.
struct WatchdogTiming {
  bool runs = false;          // watchdogEnabled and not manualPump
  int32_t tickMs = 250;       // max(watchdogTickMs, 10)
  int32_t stallMs = 2500;     // max(watchdogStallMs, 1); also the warm-up after a stall
  bool rateSkewCheck = true;  // rateSkewWindowMs > 0
  int32_t rateSkewWindowMs = 5000;
  int32_t rateSkewCount = 2;          // max(rateSkewCount, 1)
  int64_t rateSkewGapLimitMs = 1000;  // max(3 * tick, 1000), in 64 bits
};
[[nodiscard]] WatchdogTiming watchdogTiming(const EngineConfig& config);

}  // namespace orvane
