// The boot-time device policy. It never fails: every problem is reported and
// the next fallback tried; at worst the engine boots without a device.
//   driver:  requested driver, else the platform default
//   device:  the "-H" device, else the default devices with (in, out), (0, 2), (0, 0)
//   duplex:  full duplex on the "-H" device, else output only
//   rate:    the requested rate when the device offers it, else the device's
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/host/devices/device_lookup.h"
#include "engine/host/devices/device_matching.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/driver_resolution.h"
#include "engine/host/devices/swap_guards.h"
#include "engine/runtime/juce_audio_callback.h"
#include "platform/default_audio_driver.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

using Setup = juce::AudioDeviceManager::AudioDeviceSetup;

bool hasDeviceType(juce::AudioDeviceManager& manager, const std::string& name) {
  for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes())
    if (type->getTypeName() == juce::String(name)) return true;
  return false;
}

// The listed input equivalent to the requested one, else the default input.
std::string chooseBootInput(const std::string& requested, const std::vector<std::string>& names,
                            const std::string& defaultInput) {
  const std::string listed = canonicalDeviceName(requested, names);
  for (const std::string& name : names)
    if (name == listed) return listed;
  return defaultInput;
}

}  // namespace

void DeviceSession::setupAtBoot() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  const EngineConfig config = mHost.options();
  const int numIn = config.numInputs < 0 ? 64 : config.numInputs;
  const int numOut = config.numOutputs < 0 ? 64 : config.numOutputs;

  // 1. A fresh device manager; the previous one goes once this one is in.
  std::unique_ptr<juce::AudioDeviceManager> fresh;
  if (config.deviceManagerFactory) fresh = config.deviceManagerFactory();
  if (!fresh) fresh = std::make_unique<juce::AudioDeviceManager>();
  std::swap(fresh, mDeviceManager);
  if (fresh) {
    fresh->removeChangeListener(this);
    fresh->removeAudioCallback(&mHost.audioCallback());
    fresh->closeAudioDevice();
    fresh.reset();
  }
  mOpenedChannels = {};
  juce::AudioDeviceManager& manager = *mDeviceManager;

  // 2. The drivers.
  std::vector<std::string> driverNames;
  std::string drivers = "  Available drivers:";
  for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes()) {
    driverNames.push_back(type->getTypeName().toStdString());
    drivers += " [" + driverNames.back() + "]";
  }
  platform::hostLog("%s\n", drivers.c_str());

  // 3. The platform's default driver, unless a factory chose the types.
  if (!config.deviceManagerFactory && hasDeviceType(manager, platform::kDefaultAudioDriver)) {
    manager.setCurrentAudioDeviceType(platform::kDefaultAudioDriver, true);
    mCurrentDriverName = platform::kDefaultAudioDriver;
  }
  const std::string bootDefaultDriver = mCurrentDriverName;

  // 4. The requested driver.
  bool driverRequested = false;
  const bool outputNamed = !config.outputDevice.empty() && config.outputDevice != kSystemDevice;
  if (!config.audioDriver.empty()) {
    const DriverResolution resolved = resolveDriverName(config.audioDriver, driverNames, outputNamed);
    if (!resolved.message.empty()) platform::hostLog("[device-setup] %s\n", resolved.message.c_str());
    if (!resolved.driver.empty()) {
      manager.setCurrentAudioDeviceType(resolved.driver, true);
      mCurrentDriverName = resolved.driver;
      driverRequested = true;
      platform::hostLogUnlessQuiet("[device-setup] boot driver: '%s'\n", resolved.driver.c_str());
    }
  }

  // 5. The "-H" output device.
  bool opened = false;
  if (outputNamed) {
    DevicePairs scanned;
    for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes()) {
      type->scanForDevices();
      for (const juce::String& name : type->getDeviceNames(false))
        scanned.push_back({type->getTypeName().toStdString(), name.toStdString()});
    }
    const std::vector<std::string> labels = formatDriverDeviceLabels(scanned, false, {});
    const std::string label =
        fuzzyMatchDevice(config.outputDevice, driverRequested ? mCurrentDriverName : std::string(), scanned);
    if (label.empty()) {
      platform::hostLog(
          "[device-setup] WARNING: requested output device '%s' not found. Falling back to system default. Available "
          "outputs:\n",
          config.outputDevice.c_str());
      for (const std::string& l : labels) platform::hostLog("    %s\n", l.c_str());
    } else {
      const DevicePair& record =
          scanned[static_cast<size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin())];
      manager.setCurrentAudioDeviceType(record.driver, true);
      Setup setup;
      setup.outputDeviceName = record.device;
      setup.inputDeviceName = {};
      setup.useDefaultInputChannels = false;
      setup.useDefaultOutputChannels = true;
      setup.sampleRate = config.sampleRate > 0 ? config.sampleRate : 0;
      setup.bufferSize = config.hwBufferSize > 0 ? config.hwBufferSize : 0;
      bool duplex = false;
      if (config.numInputs != 0 && !mRequests.inputDevice.empty()) {
        std::vector<std::string> names;
        for (const DevicePair& p : scanned) names.push_back(p.device);
        if (canonicalDeviceName(mRequests.inputDevice, names) == record.device) {
          setup.inputDeviceName = record.device;
          setup.useDefaultInputChannels = true;
          duplex = true;
        }
      }
      juce::String error = mOpenedChannels.openPreferred(manager, duplex ? numIn : 0, numOut, setup);
      if (error.isNotEmpty() && duplex) {
        platform::hostLog("[device-setup] -H full-duplex open of '%s' failed (%s) \u2014 retrying output-only\n",
                          record.device.c_str(), error.toRawUTF8());
        setup.inputDeviceName = {};
        setup.useDefaultInputChannels = false;
        error = mOpenedChannels.openPreferred(manager, 0, numOut, setup);
      }
      if (error.isNotEmpty()) {
        platform::hostLog("[device-setup] -H '%s' matched '%s' but failed: %s\n", config.outputDevice.c_str(),
                          label.c_str(), error.toRawUTF8());
      } else {
        platform::hostLog("  -H '%s' -> %s\n", config.outputDevice.c_str(), label.c_str());
        mLive.pinnedDevice = record.device;
        mCurrentDriverName = record.driver;
        opened = true;
      }
    }
  }

  // 6. The default devices, with fewer channels at each try.
  std::string bootError;
  if (!opened) {
    juce::String error = mOpenedChannels.openDefaults(manager, numIn, numOut);
    if (error.isNotEmpty()) {
      platform::hostLog("[device-setup] init with %d in / %d out failed: %s\n", numIn, numOut, error.toRawUTF8());
      error = mOpenedChannels.openDefaults(manager, 0, 2);
      if (error.isNotEmpty()) {
        platform::hostLog("[device-setup] init with 0 in / 2 out failed: %s\n", error.toRawUTF8());
        error = mOpenedChannels.openDefaults(manager, 0, 0);
        if (error.isNotEmpty()) platform::hostLog("[device-setup] all init attempts failed: %s\n", error.toRawUTF8());
      }
    }
    bootError = error.toStdString();
  }

  // 7. Back to the platform default when the requested driver opened nothing.
  if (manager.getCurrentAudioDevice() == nullptr && driverRequested && !bootDefaultDriver.empty() &&
      bootDefaultDriver != mCurrentDriverName) {
    platform::hostLog("[device-setup] requested driver '%s' opened no device \u2014 falling back to '%s'\n",
                      mCurrentDriverName.c_str(), bootDefaultDriver.c_str());
    manager.setCurrentAudioDeviceType(bootDefaultDriver, true);
    juce::String error = mOpenedChannels.openDefaults(manager, numIn, numOut);
    if (error.isNotEmpty()) error = mOpenedChannels.openDefaults(manager, 0, 2);
    if (error.isNotEmpty() || manager.getCurrentAudioDevice() == nullptr) {
      platform::hostLog("[device-setup] fallback to '%s' also failed: %s\n", bootDefaultDriver.c_str(),
                        error.toRawUTF8());
    } else {
      mCurrentDriverName = bootDefaultDriver;
      bootError.clear();
      platform::hostLog("[device-setup] fallback opened '%s' on '%s'\n",
                        manager.getCurrentAudioDevice()->getName().toRawUTF8(), bootDefaultDriver.c_str());
    }
  }

  // 8. The requested input beside the output.
  if (bootError.empty() && config.numInputs != 0 && !mRequests.inputDevice.empty() &&
      manager.getCurrentAudioDevice() != nullptr) {
    Setup setup = mOpenedChannels.setupOf(manager);
    const std::string defaultInput = setup.inputDeviceName.toStdString();
    DevicePairs withInputs;
    for (const DeviceEntry& e : listDevices(false))
      if (e.numInputs > 0) withInputs.push_back({e.driver, e.name});
    const std::vector<std::string> names =
        devicesOfDriver(withInputs, manager.getCurrentAudioDeviceType().toStdString());
    const std::string chosen = chooseBootInput(mRequests.inputDevice, names, defaultInput);
    if (!chosen.empty() && chosen != defaultInput) {
      platform::hostLog("[device-setup] boot: pairing requested input '%s' (default was '%s')\n", chosen.c_str(),
                        defaultInput.c_str());
      const int probed = probeChannelCount(chosen, true, manager.getCurrentAudioDevice()->getTypeName().toStdString());
      const int count = (probed > 0 && probed < numIn) ? probed : numIn;
      const Setup saved = setup;
      setup.inputDeviceName = chosen;
      setup.useDefaultInputChannels = false;
      setup.inputChannels.clear();
      setup.inputChannels.setRange(0, count, true);
      const juce::String error = mOpenedChannels.open(manager, setup);
      if (error.isNotEmpty()) {
        platform::hostLog("[device-setup] boot input pairing failed: %s \u2014 keeping '%s'\n", error.toRawUTF8(),
                          defaultInput.c_str());
        if (manager.getCurrentAudioDevice() == nullptr) {
          const juce::String again = mOpenedChannels.open(manager, saved);
          platform::hostLog("[device-setup] boot: restored output-only device after failed pairing%s%s\n",
                            again.isNotEmpty() ? " \u2014 FAILED: " : "", again.toRawUTF8());
        }
      } else {
        mLastInputDeviceName = chosen;
      }
    }
  }

  // 9. Rate and buffer size.
  if (juce::AudioIODevice* device = manager.getCurrentAudioDevice()) {
    Setup setup = mOpenedChannels.setupOf(manager);
    bool changed = false;
    const double current = device->getCurrentSampleRate();
    if (truncToInt32(current) != config.sampleRate) {
      bool offered = false;
      for (double rate : device->getAvailableSampleRates())
        offered = offered || truncToInt32(rate) == config.sampleRate;
      if (offered) {
        setup.sampleRate = config.sampleRate;
        changed = true;
      } else {
        platform::hostLog("[device-setup] requested sr %d not supported, keeping %.0f\n", config.sampleRate, current);
      }
    }
    if (config.hwBufferSize > 0) {
      setup.bufferSize = config.hwBufferSize;
      changed = true;
    } else if (device->getTypeName() != juce::String(kDirectSoundDriver)) {
      // The first size of a usual range; DirectSound keeps what it chose.
      for (int size : device->getAvailableBufferSizes()) {
        if (size < 128 || size > 1024) continue;
        if (size != device->getCurrentBufferSizeSamples()) {
          setup.bufferSize = size;
          changed = true;
        }
        break;
      }
    }
    if (changed) {
      const juce::String error = mOpenedChannels.open(manager, setup);
      if (error.isNotEmpty()) {
        platform::hostLog("[device-setup] setAudioDeviceSetup error: %s\n", error.toRawUTF8());
        platform::hostLog("[device-setup] recovering with device defaults\n");
        (void)mOpenedChannels.openDefaults(manager, numIn, numOut);
      }
    }
  }

  // 10. What the engine will run with.
  if (juce::AudioIODevice* device = manager.getCurrentAudioDevice()) {
    mLive.sampleRate = truncToInt32(device->getCurrentSampleRate());
    mLive.bufferSize = device->getCurrentBufferSizeSamples();
    mLive.numOutputs = device->getOutputChannelNames().size();
    mLive.numInputs = device->getInputChannelNames().size();
  } else {
    platform::hostLog("[orvane] warning: no audio device available\n");
  }
  stampSwapTime(mLastDeviceChangeNs);
  publishSnapshot(true);
}

int DeviceSession::probeChannelCount(const std::string& name, bool isInput, const std::string& driver) {
  if (name.empty() || name == kNoInputDevice) return -1;
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (!mDeviceManager) return -1;
  auto countOf = [isInput](juce::AudioIODevice& device) {
    return isInput ? device.getInputChannelNames().size() : device.getOutputChannelNames().size();
  };
  if (juce::AudioIODevice* open = mDeviceManager->getCurrentAudioDevice()) {
    if (namesEquivalent(open->getName().toStdString(), name) &&
        (driver.empty() || open->getTypeName() == juce::String(driver))) {
      const int n = countOf(*open);
      if (n >= 1) return n;
    }
  }
  if (!driver.empty()) {
    for (const DeviceEntry& e : listDevices(false)) {
      if (e.driver != driver || !namesEquivalent(e.name, name) || !(isInput ? e.hasInputs : e.hasOutputs)) continue;
      const int n = isInput ? e.numInputs : e.numOutputs;
      if (n >= 1) return n;
      break;
    }
  }
  for (juce::AudioIODeviceType* type : mDeviceManager->getAvailableDeviceTypes()) {
    for (const juce::String& listed : type->getDeviceNames(isInput)) {
      if (!namesEquivalent(listed.toStdString(), name)) continue;
      std::unique_ptr<juce::AudioIODevice> probe(isInput ? type->createDevice({}, listed)
                                                         : type->createDevice(listed, {}));
      if (probe) return countOf(*probe);
    }
  }
  return -1;
}

}  // namespace orvane
