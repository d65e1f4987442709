#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

#include "engine/host/devices/device_argument.h"
#include "engine/host/devices/driver_resolution.h"

namespace orvane {
namespace {

constexpr size_t kDescriptionLimit = 159;

// A port number past this names no port: refused before anything starts,
// not found out when the bind fails after the engine has come up.
constexpr int32_t kLargestPort = 65535;

// The two-character options that set a number in the configuration, with
// the least and most value each takes: a negative command port would leave
// the program serving nobody without a word (0 is its way to run with none),
// a negative device buffer or output count would be taken for another
// number.

struct NumberOption {
  char letter;
  int32_t EngineConfig::*field;
  int32_t least = std::numeric_limits<int32_t>::min();
  int32_t most = std::numeric_limits<int32_t>::max();
};
constexpr std::array<NumberOption, 12> kNumberOptions{{
    {'u', &EngineConfig::udpPort, 0, kLargestPort},
    {'S', &EngineConfig::sampleRate},
    {'Z', &EngineConfig::hwBufferSize, 0},
    {'z', &EngineConfig::blockSize},
    {'i', &EngineConfig::numInputs},
    {'o', &EngineConfig::numOutputs, 0},
    {'n', &EngineConfig::maxNodes},
    {'b', &EngineConfig::numBuffers, 1},
    {'a', &EngineConfig::numAudioBuses},
    {'c', &EngineConfig::numControlBuses},
    {'m', &EngineConfig::realTimeMemoryKB},
    {'w', &EngineConfig::maxWireBuffers},
}};

constexpr int32_t kMostConnections = 1024;

// Letters that take a value and ignore it.
constexpr std::string_view kIgnoredLetters = "DIORUdlr";

std::string unknownFlag(const std::string& arg) { return "[orvane] unknown flag: " + arg + "\n"; }

std::string cut(std::string text) {
  if (text.size() > kDescriptionLimit) text.resize(kDescriptionLimit);
  return text;
}

std::string needsValue(const std::string& arg) { return "[orvane] " + arg + " needs a value\n"; }

std::string badValue(const std::string& arg, const std::string& value) {
  return "[orvane] bad value for " + arg + ": '" + value + "'\n";
}

// A whole 32-bit number, blanks around it allowed; nothing for anything else.
std::optional<int32_t> wholeInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<double> wholeDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(v)) return std::nullopt;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return std::nullopt;
  return v;
}

// Applies a long option with its value; the refusal line when the value is
// not one the option takes.
std::optional<std::string> applyLongValue(ProgramOptions& o, const std::string& arg, const std::string& value) {
  const auto number = [&](auto parse, auto apply) -> std::optional<std::string> {
    const auto v = parse(value);
    if (!v) return badValue(arg, value);
    apply(*v);
    return std::nullopt;
  };
  if (arg == "--default-bpm") return number(wholeDouble, [&](double v) { o.config.defaultBpm = v; });
  // A transport named with no port or no path would leave the program on
  // UDP, serving none of the clients that look for it there.
  if (arg == "--tcp") {
    const std::optional<int32_t> port = wholeInt(value);
    if (!port || *port < 1 || *port > kLargestPort) return badValue(arg, value);
    o.tcpPort = *port;
    return std::nullopt;
  }
  if ((arg == "--uds" || arg == "--uds-dgram" || arg == "--pipe") && value.empty()) return badValue(arg, value);
  if (arg == "--max-connections") {
    // Taken as the nearest bound, a 0 or 5000 would serve another number of
    // clients than the one asked for.
    const std::optional<int32_t> most = wholeInt(value);
    if (!most || *most < 1 || *most > kMostConnections) return badValue(arg, value);
    o.maxConnections = *most;
    return std::nullopt;
  }
  if (arg == "--piano-wavetable") {
    o.config.pianoWavetablePath = value;
  } else if (arg == "--app-name" || arg == "--audio-driver") {
    // An empty value keeps the default.
    if (!value.empty()) (arg == "--app-name" ? o.config.appName : o.config.audioDriver) = value;
  } else if (arg == "--uds") {
    o.udsPath = value;
  } else if (arg == "--uds-dgram") {
    o.udsDgramPath = value;
  } else if (arg == "--pipe") {
    o.pipeName = value;
  }
  return std::nullopt;
}

bool isLongValueOption(const std::string& arg) {
  for (const char* name : {"--default-bpm", "--piano-wavetable", "--app-name", "--audio-driver", "--tcp", "--uds",
                           "--uds-dgram", "--pipe", "--max-connections"})
    if (arg == name) return true;
  return false;
}

bool isShortValueOption(char letter) {
  for (const NumberOption& n : kNumberOptions)
    if (n.letter == letter) return true;
  return letter == 'B' || letter == 'H' || kIgnoredLetters.find(letter) != std::string_view::npos;
}

// Whether an argument is one of the program's own options. Taken as the
// value of the option before it, it would be both: "-H --headless" would
// open a device named "--headless" and run with one.
bool isOption(const std::string& arg) {
  if (isLongValueOption(arg)) return true;
  for (const char* name : {"--headless", "--shm-commands", "--list-devices", "--help", "-h", "-v", "-V"})
    if (arg == name) return true;
  return arg.size() == 2 && arg[0] == '-' && isShortValueOption(arg[1]);
}

// A known two-character option with its value; how many values it used, or
// the refusal line.
std::variant<size_t, std::string> applyShort(ProgramOptions& o, const std::string& arg, const std::string& value,
                                             const std::optional<std::string>& after) {
  const char letter = arg[1];
  for (const NumberOption& n : kNumberOptions) {
    if (n.letter == letter) {
      const std::optional<int32_t> v = wholeInt(value);
      if (!v || *v < n.least || *v > n.most) return badValue(arg, value);
      o.config.*n.field = *v;
      return size_t{1};
    }
  }
  if (letter == 'B') {
    o.config.bindAddress = value;
    return size_t{1};
  }
  if (letter == 'H') {
    const DeviceArgument device = parseDeviceArgument(value, after);
    o.config.outputDevice = device.output;
    o.config.inputDevice = device.input;
    return size_t{device.twoValues ? 2u : 1u};
  }
  return size_t{1};  // an ignored letter: its value goes with it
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

ProgramOptions readCommandLine(const Arguments& args) {
  ProgramOptions o;
  o.config.sampleRate = 48000;
  o.config.hwBufferSize = 0;
  o.config.udpPort = 57110;
  o.config.watchdogEnabled = true;

  const size_t count = args.size();
  for (size_t i = 0; i < count && !o.refusal; ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < count && !isOption(args[i + 1]);
    if (isLongValueOption(arg)) {
      if (!hasValue) {
        o.refusal = needsValue(arg);
      } else {
        o.refusal = applyLongValue(o, arg, args[i + 1]);
        ++i;
      }
    } else if (arg == "--shm-commands") {
      o.shmCommands = true;
    } else if (arg == "--headless") {
      o.headless = true;
    } else if (arg.size() != 2 || arg[0] != '-' || arg[1] == '-' || !isShortValueOption(arg[1])) {
      o.refusal = arg.empty() || arg[0] != '-' ? "[orvane] unexpected argument: '" + arg + "'\n" : unknownFlag(arg);
    } else if (!hasValue) {
      o.refusal = needsValue(arg);
    } else {
      const std::optional<std::string> after = i + 2 < count ? std::optional<std::string>(args[i + 2]) : std::nullopt;
      std::variant<size_t, std::string> used = applyShort(o, arg, args[i + 1], after);
      if (const std::string* line = std::get_if<std::string>(&used))
        o.refusal = *line;
      else
        i += std::get<size_t>(used);
    }
  }
  return o;
}

std::optional<std::string> audioDriverRefusal(const ProgramOptions& o, const std::vector<std::string>& drivers) {
  if (o.config.audioDriver.empty()) return std::nullopt;
  if (!resolveDriverName(o.config.audioDriver, drivers, true).driver.empty()) return std::nullopt;
  return badValue("--audio-driver", o.config.audioDriver);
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
