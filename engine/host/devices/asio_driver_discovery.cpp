/*
 * Walks the registered drivers, probes those that have a library path, and collects the names of
 * the ones built for a foreign architecture. The returned set is built anew on each call, while
 * the record of names already logged is shared by the whole process.
 */
#include "engine/host/devices/asio_driver_discovery.h"
#include "platform/host_log.h"

#include <cstdio>
#include <mutex>

namespace orvane {
namespace {

// Drivers already announced in this process; lives until exit.
struct Announced {
  std::recursive_mutex mutex;
  std::set<std::string> names;
};

Announced& announced() {
  static Announced a;
  return a;
}

void announceOnce(const std::string& name, const std::string& path) {
  Announced& a = announced();
  std::lock_guard<std::recursive_mutex> lock(a.mutex);
  // The record is keyed by name alone: a second driver with the same name but another path is
  // hidden without a log line.
  if (!a.names.insert(name).second) return;
  platform::hostLog(
      "[asio] hiding '%s': driver DLL is built for another architecture and cannot load in this process "
      "(%s)\n",
      name.c_str(), path.c_str());
}

}  // namespace

std::set<std::string> enumerateAsioDrivers(platform::AsioDriverRegistry& registry) {
  std::set<std::string> hidden;
  for (const auto& driver : registry.registeredDrivers()) {
    const std::string& name = driver.description.empty() ? driver.keyName : driver.description;
    if (driver.libraryPath.empty()) continue;
    if (registry.probeLibrary(driver.libraryPath) != platform::LibraryProbe::ForeignArchitecture) continue;
    hidden.insert(name);
    announceOnce(name, driver.libraryPath);
  }
  return hidden;
}

std::set<std::string> enumerateAsioDrivers() { return enumerateAsioDrivers(platform::systemAsioDriverRegistry()); }

}  // namespace orvane
