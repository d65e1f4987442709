/*
 * Builds the device listing by walking the manager's driver types, taking the names each gives for
 * outputs and then for inputs, and probing devices for channel counts, rates and sizes. Devices
 * and driver types have separate caches, each replaced whole at the end of a fresh listing.
 * Methods that touch the device manager take the device mutex first and a cache mutex after it; a
 * new method must keep that order or two threads can deadlock. The text dump joins the listing
 * with the state read from the open device.
 */
#include "engine/host/devices/device_catalog.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "engine/host/devices/asio_driver_discovery.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/jack_device_opens.h"
#include "engine/host/devices/swap_guards.h"
#include "platform/append_format.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

using platform::appendFormat;

// A driver cache at most this old is served as it is.
constexpr int64_t kDriverCacheMaxAgeNs = 2'999'999'999;

// Shifts the code out one byte at a time from the top, so 0x55534220 becomes "USB " with its
// trailing blank kept.
std::string transportText(uint32_t transport) {
  if (transport == 0) return "?";
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((transport >> shift) & 0xFF);
  return s;
}

// Fills what an unopened probe device reports.
void fillFromProbe(DeviceEntry& e, juce::AudioIODevice& probe) {
  for (double r : probe.getAvailableSampleRates()) e.sampleRates.push_back(r);
  for (int b : probe.getAvailableBufferSizes()) e.bufferSizes.push_back(b);
  e.numOutputs = probe.getOutputChannelNames().size();
  e.numInputs = probe.getInputChannelNames().size();
  e.hasOutputs = e.numOutputs > 0;
  e.hasInputs = e.numInputs > 0;
}

// Only the ASIO type consults the registry; every other driver gets an empty set, so none of its
// names are skipped.
std::set<std::string> hiddenNames(const std::string& driver, platform::AsioDriverRegistry& registry) {
  return driver == kAsioDriver ? enumerateAsioDrivers(registry) : std::set<std::string>{};
}

// Retries come on top of the first scan: at most four scans and 300 ms of pauses, which the
// catalog's listings spend holding the device mutex.
constexpr int kLostScanRetries = 3;
constexpr auto kLostScanPause = std::chrono::milliseconds(100);

}  // namespace

void rescanDeviceType(juce::AudioIODeviceType& type, const std::string& mustList) {
  const juce::String name(mustList);
  // The caller does not say which side the name belongs to, so being listed as either an output or
  // an input counts as found.
  auto lists = [&] { return type.getDeviceNames(false).contains(name) || type.getDeviceNames(true).contains(name); };
  // A driver that talks to a server scans under the hold of its own
  // (server_device_types.h).
  type.scanForDevices();
  // With no name to look for, an empty result cannot be told from a lost scan, so one scan has to
  // do.
  if (mustList.empty()) return;
  for (int retry = 0; retry < kLostScanRetries && !lists(); ++retry) {
    std::this_thread::sleep_for(kLostScanPause);
    type.scanForDevices();
  }
  if (!lists())
    platform::hostLog("[device-list] %s lists no '%s' after %d scans\n", type.getTypeName().toRawUTF8(),
                      mustList.c_str(), kLostScanRetries + 1);
}

// A type other than the open device's gets an empty name and is therefore scanned once, without
// retries.
void rescanDeviceType(juce::AudioIODeviceType& type, juce::AudioIODevice* open) {
  // The open device's end, if JACK ended its client, is noted before the
  // scan opens a client.
  noteEndedDevice(open);
  const bool ofType = open != nullptr && open->getTypeName() == type.getTypeName();
  rescanDeviceType(type, ofType ? open->getName().toStdString() : std::string());
}

DeviceCatalog::DeviceCatalog(std::recursive_mutex& deviceMutex, platform::AsioDriverRegistry& asioRegistry)
    : mDeviceMutex(deviceMutex), mAsioRegistry(asioRegistry) {}

std::vector<DeviceEntry> DeviceCatalog::listDevices(juce::AudioDeviceManager* manager, bool rescan) {
  std::lock_guard<std::recursive_mutex> device(mDeviceMutex);
  if (manager == nullptr) return {};
  if (!rescan) {
    std::lock_guard<std::mutex> cache(mDeviceCacheMutex);
    // An empty listing is never served from the cache, so a start with no devices is looked at
    // again on the next call.
    if (!mDeviceCache.empty() && mDeviceCacheTimeNs != 0) return mDeviceCache;
  }

  // The open device is recognised by name alone, so an entry of the same name under another driver
  // is not probed either and gets the fallback counts below.
  std::string openName;
  if (auto* open = manager->getCurrentAudioDevice()) openName = open->getName().toStdString();

  std::vector<DeviceEntry> list;
  for (auto* type : manager->getAvailableDeviceTypes()) {
    if (rescan) rescanDeviceType(*type, manager->getCurrentAudioDevice());
    const std::string driver = type->getTypeName().toStdString();
    const std::set<std::string> hidden = hiddenNames(driver, mAsioRegistry);

    for (const auto& deviceName : type->getDeviceNames(false)) {
      const std::string name = deviceName.toStdString();
      if (hidden.count(name)) continue;
      DeviceEntry e;
      e.name = name;
      e.driver = driver;
      if (name != openName)
        if (auto probe = probeDevice(*type, deviceName, {})) fillFromProbe(e, *probe);
      // An entry that was not probed, or whose probe failed, is assumed to be stereo, because a
      // count of zero would drop it from the outputs in classifyDevices. hasOutputs stays false,
      // which tells the assumed count from a probed one.
      if (e.numOutputs == 0) e.numOutputs = 2;
      list.push_back(std::move(e));
    }

    for (const auto& deviceName : type->getDeviceNames(true)) {
      const std::string name = deviceName.toStdString();
      if (hidden.count(name)) continue;
      // The list already holds entries of earlier driver types, so both name and driver must match
      // before an input is merged into an output's entry.
      DeviceEntry* existing = nullptr;
      for (auto& e : list)
        if (e.name == name && e.driver == driver) {
          existing = &e;
          break;
        }
      if (existing) {
        if (name != openName)
          if (auto probe = probeDevice(*type, {}, deviceName)) {
            // Only the input fields are taken here; rates and buffer sizes stay as the output
            // side's probe left them.
            existing->numInputs = probe->getInputChannelNames().size();
            existing->hasInputs = existing->numInputs > 0;
          }
        // An input without a known count is assumed to be mono, again so that it still counts as
        // an input.
        if (existing->numInputs == 0) existing->numInputs = 1;
        continue;
      }
      DeviceEntry e;
      e.name = name;
      e.driver = driver;
      if (name != openName)
        if (auto probe = probeDevice(*type, {}, deviceName)) fillFromProbe(e, *probe);
      if (e.numInputs == 0) e.numInputs = 1;
      list.push_back(std::move(e));
    }
  }

  // The cache mutex is taken only for the store, not during the slow scans and probes; the device
  // mutex keeps two listings from overlapping.
  std::lock_guard<std::mutex> cache(mDeviceCacheMutex);
  mDeviceCache = list;
  mDeviceCacheTimeNs = steadyNowNs();
  return list;
}

std::vector<std::string> DeviceCatalog::listDriverTypes(juce::AudioDeviceManager* manager) {
  std::lock_guard<std::recursive_mutex> device(mDeviceMutex);
  if (manager == nullptr) return {};
  std::lock_guard<std::recursive_mutex> cache(mDriverCacheMutex);
  // The time is read before the scans and stored with the result, so a listing that took one
  // second is served for about two more.
  const int64_t now = steadyNowNs();
  if (!mDriverCache.empty() && now - mDriverCacheTimeNs <= kDriverCacheMaxAgeNs) return mDriverCache;

  std::vector<std::string> drivers;
  for (auto* type : manager->getAvailableDeviceTypes()) {
    rescanDeviceType(*type, manager->getCurrentAudioDevice());
    const juce::StringArray outputs = type->getDeviceNames(false);
    // A driver that lists inputs only is left out, since this asks just for output names.
    if (outputs.isEmpty()) continue;
    const std::string driver = type->getTypeName().toStdString();
    if (driver == kAsioDriver) {
      const std::set<std::string> hidden = hiddenNames(driver, mAsioRegistry);
      // One visible output is enough to keep ASIO; when the registry hides them all, the type is
      // dropped.
      bool anyVisible = false;
      for (const auto& name : outputs)
        if (!hidden.count(name.toStdString())) anyVisible = true;
      if (!anyVisible) continue;
    }
    drivers.push_back(driver);
  }
  mDriverCache = drivers;
  mDriverCacheTimeNs = now;
  return drivers;
}

// Skips the device mutex, so a device switch does not hold it up, but it does wait while
// listDriverTypes is scanning, as that keeps this mutex throughout.
std::vector<std::string> DeviceCatalog::cachedDriverTypes() {
  std::lock_guard<std::recursive_mutex> cache(mDriverCacheMutex);
  return mDriverCache;
}

// Asks the open device itself and never the cache, so the result is current even when the listing
// is old. Without a manager or an open device the default-built info is returned, and blockSize is
// then 0 too.
DeviceInfo DeviceCatalog::getDeviceInfo(juce::AudioDeviceManager* manager, int32_t blockSize) {
  std::lock_guard<std::recursive_mutex> device(mDeviceMutex);
  DeviceInfo info;
  if (manager == nullptr) return info;
  auto* open = manager->getCurrentAudioDevice();
  if (open == nullptr) return info;
  info.name = open->getName().toStdString();
  info.typeName = open->getTypeName().toStdString();
  for (double r : open->getAvailableSampleRates()) info.sampleRates.push_back(r);
  for (int b : open->getAvailableBufferSizes()) info.bufferSizes.push_back(b);
  info.numOutputs = open->getOutputChannelNames().size();
  info.numInputs = open->getInputChannelNames().size();
  info.sampleRate = open->getCurrentSampleRate();
  info.bufferSize = open->getCurrentBufferSizeSamples();
  info.blockSize = blockSize;
  info.activeOutputs = open->getActiveOutputChannels().countNumberOfSetBits();
  info.activeInputs = open->getActiveInputChannels().countNumberOfSetBits();
  info.outputLatency = open->getOutputLatencyInSamples();
  info.inputLatency = open->getInputLatencyInSamples();
  info.inputDeviceName = manager->getAudioDeviceSetup().inputDeviceName.toStdString();
  // ASIO is full duplex on one device: its input is the device itself.
  if (info.typeName == kAsioDriver) info.inputDeviceName = info.activeInputs > 0 ? info.name : std::string{};
  // The setup can still name an input device while none of its channels are active; clearing the
  // name keeps it from being reported as in use.
  if (info.activeInputs == 0) info.inputDeviceName.clear();
  return info;
}

// Holds the device mutex across both calls so that no switch falls between the listing and the
// open device's state; each call locks it again, which works because the mutex is recursive.
bool DeviceCatalog::printDeviceListMachine(juce::AudioDeviceManager* manager, int32_t blockSize,
                                           const std::string& pinnedDevice) {
  std::lock_guard<std::recursive_mutex> device(mDeviceMutex);
  if (manager == nullptr) return false;
  const std::string dump =
      formatDeviceListMachine(listDevices(manager, false), getDeviceInfo(manager, blockSize), pinnedDevice);
  platform::hostLogText(dump);
  return true;
}

std::string formatDeviceListMachine(const std::vector<DeviceEntry>& entries, const DeviceInfo& current,
                                    const std::string& pinnedDevice) {
  std::string out = "[audio-devices-start]\n";
  for (const auto& e : entries)
    appendFormat(out, "[audio-device-entry] %s|%s|%d|%d|%s\n", e.name.c_str(), e.driver.c_str(), e.numOutputs,
                 e.numInputs, transportText(e.transport).c_str());
  // With no device open this line still appears, as "||0|0|0|0" after its tag, so a reader can
  // count on one such line per dump. The rate is rounded to whole hertz.
  appendFormat(out, "[audio-device-current] %s|%s|%.0f|%d|%d|%d\n", current.name.c_str(), current.typeName.c_str(),
               current.sampleRate, current.bufferSize, current.activeOutputs, current.activeInputs);
  appendFormat(out, "[audio-device-mode] %s\n", pinnedDevice.empty() ? "system" : pinnedDevice.c_str());
  out += "[audio-devices-end]\n";
  return out;
}

}  // namespace orvane
