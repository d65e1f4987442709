// The program's command line: the informational options answered before
// anything else starts, the options read into the engine's configuration and
// the program's own settings, and the choice of the one command transport.
//
//   switch (informationalRequest(args)) { ... }           // "-v", "-h"
//   if (wantsDeviceList(args)) ...;                       // "--list-devices"
//   ProgramOptions options = readCommandLine(args);       // a refusal ends the program (status 1)
//   if (auto line = audioDriverRefusal(options, drivers)) ...;  // so does a driver no type has
//   if (auto error = transportChoiceError(options)) ...;  // more than one transport
//   TransportChoice choice = chooseTransport(options);
//
// An option's number is a whole number (blanks around it allowed; a sign,
// digits, within 32 bits; "--default-bpm" a finite decimal): "-u abc" is not
// port 0, it is a mistake, and so is an option that is not known, one that
// lacks its value (at the end of the line, or followed by another of the
// options: "-H --headless" lacks its value), or an argument no option takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/engine_config.h"

namespace orvane {

// argv[1] onward.
using Arguments = std::vector<std::string>;
[[nodiscard]] Arguments argumentsOf(int argc, const char* const* argv);

enum class InformationalRequest { None, Version, Usage };
// The earliest "-v"/"-V" (version) or "--help"/"-h" (usage); nothing else is
// looked at.
[[nodiscard]] InformationalRequest informationalRequest(const Arguments& args);
// Whether any argument is exactly "--list-devices".
[[nodiscard]] bool wantsDeviceList(const Arguments& args);

struct ProgramOptions {
  EngineConfig config;  // its defaults, then rate 48000, buffer 0, port 57110, watchdog on, then the options
  int32_t tcpPort = 0;
  std::string udsPath;
  std::string udsDgramPath;
  std::string pipeName;
  bool shmCommands = false;
  bool headless = false;
  int32_t maxConnections = 4;  // 1 to 1024; another number is a bad value
  // The first mistake met, as its line ("[orvane] unknown flag: --headles\n",
  // "[orvane] bad value for -u: 'abc'\n", "[orvane] --tcp needs a value\n",
  // "[orvane] unexpected argument: 'x'\n"); nothing when the line holds. A
  // "-u" below 0, a "--tcp" below 1 and an empty "--uds", "--uds-dgram" or
  // "--pipe" are bad values: each would leave the program serving nobody.
  // "-u 0" is the way to run without a UDP port.
  std::optional<std::string> refusal;
};

// Reads the options up to the first mistake; later occurrences overwrite
// earlier ones. Does not copy
// headless and shmCommands into the config (that follows the checks).
[[nodiscard]] ProgramOptions readCommandLine(const Arguments& args);

// The refusal line of an "--audio-driver" that names none of the drivers
// (as the device layer picks one: the name itself, or the one name equal to
// it in lower case); nothing when it names one or is not given. Where no
// driver of that name exists the server would run on another one than the
// one asked for.
[[nodiscard]] std::optional<std::string> audioDriverRefusal(const ProgramOptions& options,
                                                            const std::vector<std::string>& drivers);

// The error line (with its line end) when more than one of "--tcp" (a port
// above 0), "--uds", "--uds-dgram", "--pipe" and "--shm-commands" is chosen,
// or "--shm-commands" with a UDP port below 1; nothing when the choice holds.
[[nodiscard]] std::optional<std::string> transportChoiceError(const ProgramOptions& options);

enum class TransportKind { Udp, Shm, UdsDgram, Tcp, UdsStream, Pipe };

struct TransportChoice {
  TransportKind kind = TransportKind::Udp;
  // "UDP port 57110", "TCP port 9000 (max 4 connections)", ...; at most 159
  // bytes.
  std::string description;
};
// The transport the options choose (after transportChoiceError passed).
[[nodiscard]] TransportChoice chooseTransport(const ProgramOptions& options);

}  // namespace orvane
