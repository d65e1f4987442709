#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/host/devices/device_argument.h"

namespace orvane {
namespace {

constexpr size_t kDescriptionLimit = 159;

int64_t readInt64(std::string_view text) {
  const std::string s(text);
  // strtoll holds overflow to its limits, where atoi would be undefined.
  return std::strtoll(s.c_str(), nullptr, 10);
}

int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The two-character options that set a number in the configuration.
struct NumberOption {
  char letter;
  int32_t EngineConfig::*field;
};
constexpr std::array<NumberOption, 12> kNumberOptions{{
    {'u', &EngineConfig::udpPort},
    {'S', &EngineConfig::sampleRate},
    {'Z', &EngineConfig::hwBufferSize},
    {'z', &EngineConfig::blockSize},
    {'i', &EngineConfig::numInputs},
    {'o', &EngineConfig::numOutputs},
    {'n', &EngineConfig::maxNodes},
    {'b', &EngineConfig::numBuffers},
    {'a', &EngineConfig::numAudioBuses},
    {'c', &EngineConfig::numControlBuses},
    {'m', &EngineConfig::realTimeMemoryKB},
    {'w', &EngineConfig::maxWireBuffers},
}};

// Letters that take a value and ignore it.
constexpr std::string_view kIgnoredLetters = "DIORUdlr";

std::string unknownFlag(const std::string& arg) { return "[orvane] unknown flag: " + arg + "\n"; }

std::string cut(std::string text) {
  if (text.size() > kDescriptionLimit) text.resize(kDescriptionLimit);
  return text;
}

// Applies a long option that takes a value; false when arg is not one.
bool applyLongValue(ProgramOptions& o, const std::string& arg, const std::string& value, bool* consumed) {
  *consumed = true;
  if (arg == "--default-bpm") {
    o.config.defaultBpm = readDouble(value);
  } else if (arg == "--piano-wavetable") {
    o.config.pianoWavetablePath = value;
  } else if (arg == "--app-name" || arg == "--audio-driver") {
    // An empty value keeps the default and is left for the next pass, which
    // skips it as a stray argument.
    if (value.empty()) {
      *consumed = false;
    } else {
      (arg == "--app-name" ? o.config.appName : o.config.audioDriver) = value;
    }
  } else if (arg == "--tcp") {
    o.tcpPort = readInt(value);
  } else if (arg == "--uds") {
    o.udsPath = value;
  } else if (arg == "--uds-dgram") {
    o.udsDgramPath = value;
  } else if (arg == "--pipe") {
    o.pipeName = value;
  } else if (arg == "--max-connections") {
    o.maxConnections = static_cast<int32_t>(std::clamp<int64_t>(readInt64(value), 1, 1024));
  } else {
    *consumed = false;
    return false;
  }
  return true;
}

bool isLongValueOption(const std::string& arg) {
  for (const char* name : {"--default-bpm", "--piano-wavetable", "--app-name", "--audio-driver", "--tcp", "--uds",
                           "--uds-dgram", "--pipe", "--max-connections"})
    if (arg == name) return true;
  return false;
}

// A two-character option with its value; how many values it used.
size_t applyShort(ProgramOptions& o, const std::string& arg, const std::string& value,
                  const std::optional<std::string>& after) {
  const char letter = arg[1];
  for (const NumberOption& n : kNumberOptions) {
    if (n.letter == letter) {
      o.config.*n.field = readInt(value);
      return 1;
    }
  }
  if (letter == 'B') {
    o.config.bindAddress = value;
    return 1;
  }
  if (letter == 'H') {
    const DeviceArgument device = parseDeviceArgument(value, after);
    o.config.outputDevice = device.output;
    o.config.inputDevice = device.input;
    return device.twoValues ? 2 : 1;
  }
  if (kIgnoredLetters.find(letter) == std::string_view::npos) o.diagnostics.push_back(unknownFlag(arg));
  return 1;
}

}  // namespace

Arguments argumentsOf(int argc, const char* const* argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

InformationalRequest informationalRequest(const Arguments& args) {
  for (const std::string& a : args) {
    if (a == "-v" || a == "-V") return InformationalRequest::Version;
    if (a == "--help" || a == "-h") return InformationalRequest::Usage;
  }
  return InformationalRequest::None;
}

bool wantsDeviceList(const Arguments& args) {
  return std::find(args.begin(), args.end(), "--list-devices") != args.end();
}

int32_t readInt(std::string_view text) { return clampToInt32(readInt64(text)); }

double readDouble(std::string_view text) {
  const std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

ProgramOptions readCommandLine(const Arguments& args) {
  ProgramOptions o;
  o.config.sampleRate = 48000;
  o.config.hwBufferSize = 0;
  o.config.udpPort = 57110;
  o.config.watchdogEnabled = true;

  const size_t count = args.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < count;
    if (isLongValueOption(arg)) {
      if (!hasValue) continue;
      bool consumed = false;
      (void)applyLongValue(o, arg, args[i + 1], &consumed);
      if (consumed) ++i;
      continue;
    }
    if (arg == "--shm-commands") {
      o.shmCommands = true;
      continue;
    }
    if (arg == "--headless") {
      o.headless = true;
      continue;
    }
    if (arg.empty() || arg[0] != '-') continue;
    if (arg.size() >= 2 && arg[1] == '-') {
      o.diagnostics.push_back(unknownFlag(arg));
      continue;
    }
    if (arg.size() != 2 || !hasValue) continue;
    const std::optional<std::string> after = i + 2 < count ? std::optional<std::string>(args[i + 2]) : std::nullopt;
    i += applyShort(o, arg, args[i + 1], after);
  }
  return o;
}

std::optional<std::string> transportChoiceError(const ProgramOptions& o) {
  const int chosen = (!o.udsDgramPath.empty() ? 1 : 0) + (!o.pipeName.empty() ? 1 : 0) + (!o.udsPath.empty() ? 1 : 0) +
                     (o.shmCommands ? 1 : 0) + (o.tcpPort > 0 ? 1 : 0);
  if (chosen > 1) return "[orvane] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / --shm-commands\n";
  if (o.shmCommands && o.config.udpPort < 1)
    return "[orvane] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n";
  return std::nullopt;
}

TransportChoice chooseTransport(const ProgramOptions& o) {
  char text[kDescriptionLimit + 1];
  const auto max = static_cast<unsigned>(o.maxConnections);
  if (o.shmCommands) {
    std::snprintf(text, sizeof text, "SHM command plane (segment Orvane_%d)", o.config.udpPort);
    return {TransportKind::Shm, text};
  }
  if (!o.udsDgramPath.empty()) return {TransportKind::UdsDgram, cut("UDS dgram socket " + o.udsDgramPath)};
  if (o.tcpPort > 0) {
    std::snprintf(text, sizeof text, "TCP port %d (max %u connections)", o.tcpPort, max);
    return {TransportKind::Tcp, text};
  }
  if (!o.udsPath.empty())
    return {TransportKind::UdsStream,
            cut("UDS stream socket " + o.udsPath + " (max " + std::to_string(max) + " connections)")};
  if (!o.pipeName.empty())
    return {TransportKind::Pipe, cut("named pipe " + o.pipeName + " (max " + std::to_string(max) + " connections)")};
  std::snprintf(text, sizeof text, "UDP port %d", o.config.udpPort);
  return {TransportKind::Udp, text};
}

}  // namespace orvane
