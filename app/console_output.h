// The program's own console texts: the version line and the usage text of
// the informational options, the start-up banner, and the "--list-devices"
// table. Each text is built as a string first (so it is written in one call
// and can be compared byte for byte); the print functions write it to its
// stream. All texts are UTF-8.
//
//   printBanner(kOrvaneVersion, engine.devices().getDeviceInfo(), false, "UDP port 57110");
//   printDeviceList(engine.devices().listDevices(true), engine.devices().getDeviceInfo());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/host/devices/device_entry.h"
#include "engine/host/orvane_version.h"

namespace orvane {

// "orvane <version> (brellan 3.14.1)" and a line end.
[[nodiscard]] std::string versionLine(std::string_view version = kOrvaneVersion);

// The 39 lines of "--help", each with its line end.
[[nodiscard]] std::string_view usageText();

// The start-up banner: the logo, the version, the compiled-in services, the
// open device (when info names none: the headless line for a server started
// "--headless", else that it waits for a device) and the command transport.
[[nodiscard]] std::string bannerText(std::string_view version, const DeviceInfo& info, bool headless,
                                     std::string_view transportDescription);

// The human-readable device table: every entry with its channels, rates and
// buffer sizes, the current device marked, then the active device's line
// when one is open.
[[nodiscard]] std::string deviceTableText(const std::vector<DeviceEntry>& entries, const DeviceInfo& current);

// "Usage: orvane [options] (--help lists them)" and a line end: what a
// refused command line is answered with.
[[nodiscard]] std::string_view usageLine();

// The version line, to stdout.
void printVersion();
// The usage text, to stdout.
void printUsage();
// The banner, to stderr, flushed.
void printBanner(std::string_view version, const DeviceInfo& info, bool headless,
                 std::string_view transportDescription);
// The device table, to stdout. The caller lists the devices with a rescan.
void printDeviceList(const std::vector<DeviceEntry>& entries, const DeviceInfo& current);

}  // namespace orvane
