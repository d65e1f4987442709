// The engine's view of the audio world: every device of every driver, the
// drivers that offer a device, the open device, and the machine-readable dump
// of all three on stderr.
//
// The catalog serialises on the engine's device mutex (recursive, shared with
// every other use of the device manager, so a device switch that holds it can
// list devices), then on its own cache mutexes. Listing probes each device by
// creating an unopened device object; the open device itself is never probed.
//
//   DeviceCatalog catalog(engineDeviceMutex);
//   auto devices = catalog.listDevices(manager, /*rescan=*/true);
//   catalog.printDeviceListMachine(manager, blockSize, pinnedDevice);
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/devices/device_entry.h"
#include "platform/asio_driver_registry.h"

namespace juce {
class AudioDeviceManager;
class AudioIODevice;
class AudioIODeviceType;
}  // namespace juce

namespace orvane {

class DeviceCatalog {
 public:
  // asioRegistry decides which "ASIO" devices are hidden (none here; tests
  // inject their own).
  explicit DeviceCatalog(std::recursive_mutex& deviceMutex,
                         platform::AsioDriverRegistry& asioRegistry = platform::systemAsioDriverRegistry());
  DeviceCatalog(const DeviceCatalog&) = delete;
  DeviceCatalog& operator=(const DeviceCatalog&) = delete;

  // Every output and input device of every driver type, in the manager's
  // order. Without rescan a valid cache is returned as it is; otherwise (or
  // with an empty cache) the devices are listed again, each driver type
  // rescanning first only when rescan is set, and the cache is replaced.
  // Empty without a device manager.
  [[nodiscard]] std::vector<DeviceEntry> listDevices(juce::AudioDeviceManager* manager, bool rescan);

  // The driver types that currently offer an output device ("ASIO" only when
  // some of its drivers are not hidden). Served from a cache for 3 s.
  [[nodiscard]] std::vector<std::string> listDriverTypes(juce::AudioDeviceManager* manager);
  // The driver types as last listed, whatever their age, without asking any
  // driver (empty before the first listing).
  [[nodiscard]] std::vector<std::string> cachedDriverTypes();

  // The open device; blockSize is the engine block size of the audio callback.
  [[nodiscard]] DeviceInfo getDeviceInfo(juce::AudioDeviceManager* manager, int32_t blockSize);

  // Writes the dump (formatDeviceListMachine over the cached listing and the
  // open device) to stderr and flushes it. Prints nothing and returns false
  // without a device manager; the caller sends the device report only after
  // a dump that was printed.
  bool printDeviceListMachine(juce::AudioDeviceManager* manager, int32_t blockSize, const std::string& pinnedDevice);

 private:
  std::recursive_mutex& mDeviceMutex;
  platform::AsioDriverRegistry& mAsioRegistry;

  std::mutex mDeviceCacheMutex;
  std::vector<DeviceEntry> mDeviceCache;
  int64_t mDeviceCacheTimeNs = 0;

  std::recursive_mutex mDriverCacheMutex;
  std::vector<std::string> mDriverCache;
  int64_t mDriverCacheTimeNs = 0;
};

// Asks the driver type for its devices afresh. A scan that cannot reach the
// driver's server (JACK's, on a loaded machine, where a client's open times
// out) lists no device at all, and the device layer then opens none of that
// type's devices, not even the one in use, so that the next switch and its
// rollback both fail and the engine is left without a device. A scan that
// loses mustList (the open device's name, or the one about to be reopened)
// is made again, three times at most, a tenth of a second apart.
void rescanDeviceType(juce::AudioIODeviceType& type, const std::string& mustList);
// rescanDeviceType with the open device's name when it is of this type.
void rescanDeviceType(juce::AudioIODeviceType& type, juce::AudioIODevice* open);

// The machine-readable dump:
//   [audio-devices-start]
//   [audio-device-entry] name|driver|outputs|inputs|transport   (one per entry; "?" for transport 0)
//   [audio-device-current] name|type|rate|buffer|active outputs|active inputs
//   [audio-device-mode] <pinned device, or "system" when none is pinned>
//   [audio-devices-end]
// Fields are written as they are: a "|" inside a name is not escaped.
[[nodiscard]] std::string formatDeviceListMachine(const std::vector<DeviceEntry>& entries, const DeviceInfo& current,
                                                  const std::string& pinnedDevice);

}  // namespace orvane
