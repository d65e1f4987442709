// Which registered ASIO drivers to hide from device listings.
//
// A process cannot load a driver library built for another processor
// architecture, yet the device layer lists every registered driver. Such
// drivers are hidden: the listings leave them out, and each is announced once
// per process on stderr:
//   "[asio] hiding '<name>': driver DLL is built for another architecture and
//    cannot load in this process (<library path>)"
// A driver is named by its description, or by its registration key when the
// description is missing or empty. Any other trouble (no class, no library,
// a library that fails to load for another reason) leaves the driver visible.
#pragma once

#include <set>
#include <string>

#include "platform/asio_driver_registry.h"

namespace orvane {

// Scans the registry again on every call; never fails (an unreadable
// registry hides nothing). Thread-safe.
[[nodiscard]] std::set<std::string> enumerateAsioDrivers(platform::AsioDriverRegistry& registry);
// The same over this machine's registry (which has no ASIO here).
[[nodiscard]] std::set<std::string> enumerateAsioDrivers();

}  // namespace orvane
