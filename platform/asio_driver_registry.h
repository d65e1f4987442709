// The ASIO drivers registered on this machine, and whether a driver's library
// can be mapped into this process.
//
// ASIO drivers are in-process libraries known from a system registration. A
// library built for another processor architecture cannot load here, yet the
// audio device layer still lists its driver; the engine asks this interface
// which drivers to hide (engine/host/devices/asio_driver_discovery.h).
//
// This platform has no ASIO: systemAsioDriverRegistry() lists no driver.
// Tests hand the engine a registry of their own.
#pragma once

#include <string>
#include <vector>

namespace orvane::platform {

// One registered driver, as its registration describes it.
struct AsioDriverRegistration {
  std::string keyName;      // name of the driver's registration entry
  std::string description;  // its display name; empty when missing or unreadable
  // Path of the driver library, with environment references expanded; empty
  // when the registration names no class or the class names no library.
  std::string libraryPath;
};

// What happened when a library was mapped without running any of its code.
enum class LibraryProbe {
  Loads,                // mapped (and released again at once)
  ForeignArchitecture,  // built for another processor architecture
  OtherError,           // missing file, access denied, ...
};

class AsioDriverRegistry {
 public:
  virtual ~AsioDriverRegistry() = default;
  // Every registered driver, in registration order; empty when the
  // registration cannot be read. Never fails.
  virtual std::vector<AsioDriverRegistration> registeredDrivers() = 0;
  // Maps the library without running its entry point or loading its
  // dependencies, and releases it at once when it loaded.
  virtual LibraryProbe probeLibrary(const std::string& path) = 0;
};

// The registry of this machine (process-wide, lives until exit). Here it finds
// no driver.
AsioDriverRegistry& systemAsioDriverRegistry();

}  // namespace orvane::platform
