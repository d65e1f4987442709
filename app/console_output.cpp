/*
 * Composes the program's console texts and sends them out. The version line, the banner and the
 * device table are assembled by appending to a local string, while the usage texts are views of
 * constant literals. The print functions add nothing to what the text functions return, so a
 * change of wording belongs in the latter. An empty device name in DeviceInfo stands for "no open
 * device" in both the banner and the table.
 */
#include "app/console_output.h"

#include <cstdio>

#include "platform/append_format.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

using platform::appendFormat;

// The defaults here are plain text: the port 57110, the rate 48000 and the connection cap of 4
// repeat what readCommandLine and ProgramOptions set, so a change there needs the same change
// here.
constexpr std::string_view kUsage =
    "Orvane — brellan-compatible audio server\n"
    "\n"
    "Usage: orvane [options]\n"
    "\n"
    "  -u <port>    UDP port (default: 57110)\n"
    "  -S <rate>    Sample rate (default: 48000)\n"
    "  -Z <size>    Hardware buffer size (default: auto)\n"
    "  -z <size>    brellan control block size, held to 32-1024 (default: 128)\n"
    "  -i <num>     Input channels (default: device max; 0 = disable)\n"
    "  -o <num>     Output channels (default: device max)\n"
    "  -n <num>     Max nodes (default: 1024)\n"
    "  -b <num>     Sample buffers (default: 1024)\n"
    "  -a <num>     Audio bus channels (default: 1024)\n"
    "  -c <num>     Control bus channels (default: 16384)\n"
    "  -m <size>    Real-time memory in KB (default: 8192)\n"
    "  -w <num>     Max wire buffers (default: 64)\n"
    "  -B <addr>    Bind address (default: 127.0.0.1; \"\" = all interfaces)\n"
    "  -H <words>   Audio device (fuzzy match on 'Driver : Device')\n"
    "  -v, -V       Print version and exit\n"
    "  --default-bpm <n>  Opening session tempo (default 120; held to\n"
    "                     Link's range, 20 to 999)\n"
    "  --piano-wavetable <path>  MdaPiano sample table (raw int16)\n"
    "  --app-name <name>  Name published to OS audio/MIDI registries\n"
    "                     (PipeWire, ALSA seq, Link; default: Orvane)\n"
    "  --list-devices     List audio devices and exit\n"
    "  --audio-driver <type>  Audio driver: ALSA or JACK (default: ALSA)\n"
    "\n"
    "Command transports (pick at most one; it replaces the UDP command\n"
    "port — the cue server and outbound OSC are unaffected, and -u still\n"
    "numbers the server's SHM segment; -u 0 disables SHM):\n"
    "  --tcp <port>        TCP, length-prefixed OSC (respects -B)\n"
    "  --uds <path>        Unix socket, stream (macOS/Linux; file 0600)\n"
    "  --uds-dgram <path>  Unix socket, datagram (macOS/Linux; file 0600)\n"
    "  --pipe <name>       Unix socket, stream: orvane-pipe-<name> in the user's\n"
    "                      runtime folder ($XDG_RUNTIME_DIR, else\n"
    "                      /tmp/orvane-<uid>; file 0600)\n"
    "  --shm-commands      SHM segment's peer command plane (one trusted\n"
    "                      co-located peer; requires -u > 0)\n"
    "  --max-connections <n>  Stream/pipe connection cap (default 4)\n"
    "\n"
    "  --headless   No audio device; timer-driven render (CI/tests)\n"
    "\n"
    "\n";

// "ORVANE" in block letters, three rows of light shade and half and full
// blocks.
constexpr std::string_view kLogo[3] = {
    "░█▀█░█▀▄░█░█░█▀█░█▀█░█▀▀░",
    "░█░█░█▀▄░▀▄▀░█▀█░█░█░█▀▀░",
    "░▀▀▀░▀░▀░░▀░░▀░▀░▀░▀░▀▀▀░",
};

// The services every build carries.
constexpr std::string_view kCompiledIn[] = {"synth", "Link", "Link-Audio", "MIDI", "Gamepad"};

// "active" alone when the device offers no channels or all of them are
// active, else "active/available".
std::string channelText(int32_t active, int32_t available) {
  // With 2 active of 8 available the result is "2/8"; with 2 of 2, or with 0 available, it is "2".
  std::string text;
  if (available < 1 || available == active)
    appendFormat(text, "%d", active);
  else
    appendFormat(text, "%d/%d", active, available);
  return text;
}

// Writes by length, so the view needs no terminating null, and a percent sign in the text is
// printed as it stands.
void write(std::string_view text, FILE* stream) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

std::string versionLine(std::string_view version) {
  std::string line;
  // A string_view need not end in a null, so the length goes in as the precision, which
  // printf-style formats take as an int.
  appendFormat(line, "orvane %.*s (brellan 3.14.1)\n", static_cast<int>(version.size()), version.data());
  return line;
}

std::string_view usageText() { return kUsage; }

// Both this view and the one from usageText point at string literals, so callers may keep them for
// the life of the program.
std::string_view usageLine() { return "Usage: orvane [options] (--help lists them)\n"; }

std::string bannerText(std::string_view version, const DeviceInfo& info, bool headless,
                       std::string_view transportDescription) {
  std::string out = "\n";
  for (std::string_view line : kLogo) {
    out += "  ";
    out += line;
    out += '\n';
  }
  out += '\n';
  appendFormat(out, "  Orvane v%.*s (Hexalune brellan-compatible 3.14.1)\n\n", static_cast<int>(version.size()),
               version.data());
  out += "  Compiled:";
  for (std::string_view service : kCompiledIn) {
    out += ' ';
    out += service;
  }
  out += '\n';
  // The device name is tested before the headless flag: an open device is described even when
  // headless is set, and the flag only chooses between the two lines for no device.
  if (!info.name.empty()) {
    // The rate is turned into an integer to match its %d. The strings returned by channelText are
    // temporaries that live until the whole call ends, so their c_str pointers stay valid while
    // the line is formatted.
    appendFormat(out, "  %s (%s)\n  %d Hz | block %d | buffer %d | out %s | in %s\n", info.name.c_str(),
                 info.typeName.c_str(), truncToInt32(info.sampleRate), info.blockSize, info.bufferSize,
                 channelText(info.activeOutputs, info.numOutputs).c_str(),
                 channelText(info.activeInputs, info.numInputs).c_str());
  } else if (headless) {
    out += "  headless (no audio device)\n";
  } else {
    // Not headless: the watchdog opens a device as soon as one appears.
    out += "  no audio device, waiting for one\n";
  }
  appendFormat(out, "  %.*s\n\n", static_cast<int>(transportDescription.size()), transportDescription.data());
  return out;
}

std::string deviceTableText(const std::vector<DeviceEntry>& entries, const DeviceInfo& current) {
  std::string out = "\n  Audio Devices\n  ";
  // Thirteen strokes underline the thirteen characters of "Audio Devices". Each stroke takes
  // several bytes in UTF-8, so it is appended as a string and not as a repeated char.
  for (int i = 0; i < 13; ++i) out += "─";
  out += "\n\n";
  // Entries keep the order they were given in. An entry counts as current only if name and driver
  // both match, so a device listed under two drivers is marked just under the one in use.
  for (const DeviceEntry& e : entries) {
    // Without an open device nothing is current, not even an entry whose
    // name and driver happen to be empty too.
    const bool isCurrent = !current.name.empty() && e.name == current.name && e.driver == current.typeName;
    appendFormat(out, "  %s %s : %s\n", isCurrent ? "▸" : " ", e.driver.c_str(), e.name.c_str());
    // One direction is enough to print the line: an entry with 2 inputs and no outputs reads "0
    // out, 2 in".
    if (e.numOutputs > 0 || e.numInputs > 0)
      appendFormat(out, "      channels: %d out, %d in\n", e.numOutputs, e.numInputs);
    if (!e.sampleRates.empty()) {
      out += "      rates:   ";
      // The separator is empty for index 0 and ", " afterwards, so 44100 and 48000 give "44100,
      // 48000" with nothing trailing. Rates are rounded to whole hertz.
      for (size_t i = 0; i < e.sampleRates.size(); ++i) appendFormat(out, "%s%.0f", i ? ", " : "", e.sampleRates[i]);
      out += '\n';
    }
    if (!e.bufferSizes.empty()) {
      out += "      buffers: ";
      for (size_t i = 0; i < e.bufferSizes.size(); ++i) appendFormat(out, "%s%d", i ? ", " : "", e.bufferSizes[i]);
      out += '\n';
    }
    out += '\n';
  }
  // Taken from the open device and not from the entries, so this line appears even when the list
  // is empty or lacks that device.
  if (!current.name.empty())
    appendFormat(out, "  Active: %s @ %.0f Hz, buffer %d\n\n", current.name.c_str(), current.sampleRate,
                 current.bufferSize);
  return out;
}

void printVersion() { write(versionLine(), stdout); }

void printUsage() { write(usageText(), stdout); }

void printBanner(std::string_view version, const DeviceInfo& info, bool headless,
                 std::string_view transportDescription) {
  // Goes through the host log, as the boot queue's messages do, whereas the other print functions
  // write to stdout.
  platform::hostLogText(bannerText(version, info, headless, transportDescription));
}

void printDeviceList(const std::vector<DeviceEntry>& entries, const DeviceInfo& current) {
  write(deviceTableText(entries, current), stdout);
}

}  // namespace orvane
