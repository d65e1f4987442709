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

#include "engine/host/devices/device_limits.h"
#include "engine/host/devices/device_lookup.h"
#include "engine/host/devices/device_matching.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/driver_resolution.h"
#include "engine/host/devices/jack_device_opens.h"
#include "engine/host/devices/server_device_types.h"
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

// The boot-time policy in its steps, on one config. Each step is a function
// whose inputs are its parameters and the options, and whose outcome is what
// it returns; what they all change is the session's.
class DeviceSession::BootSetup {
 public:
  BootSetup(DeviceSession& session, const EngineConfig& config)
      : mSession(session),
        mConfig(config),
        mInputs(config.numInputs < 0 ? kMaxDeviceChannels : config.numInputs),
        mOutputs(config.numOutputs < 0 ? kMaxDeviceChannels : config.numOutputs),
        mOutputNamed(!config.outputDevice.empty() && config.outputDevice != kSystemDevice) {}

  void run() {
    juce::AudioDeviceManager& manager = replaceDeviceManager();
    const std::vector<std::string> drivers = listDrivers(manager);
    const std::string defaultDriver = choosePlatformDriver(manager);
    const bool driverRequested = chooseRequestedDriver(manager, drivers);
    const bool opened = mOutputNamed && openNamedOutput(manager, driverRequested);
    std::string error = opened ? std::string() : openDefaultDevices(manager);
    if (driverRequested && fallBackToPlatformDriver(manager, defaultDriver)) error.clear();
    if (error.empty()) pairRequestedInput(manager);
    applyRateAndBufferSize(manager);
    takeDeviceSettings(manager);
  }

 private:
  // 1. A fresh device manager; the previous one goes once this one is in.
  // A driver's server is not asked for its devices until the boot chooses
  // that driver (a "-H" device may be any driver's): a boot on another
  // waits on no server.
  juce::AudioDeviceManager& replaceDeviceManager() {
    std::unique_ptr<juce::AudioDeviceManager> fresh;
    if (mConfig.deviceManagerFactory) fresh = mConfig.deviceManagerFactory();
    if (!fresh) fresh = makeDeviceManager(mOutputNamed ? ServerScans::Now : ServerScans::Deferred);
    std::swap(fresh, mSession.mDeviceManager);
    if (fresh) {
      fresh->removeChangeListener(&mSession);
      fresh->removeAudioCallback(&mSession.mHost.audioCallback());
      fresh->closeAudioDevice();
      fresh.reset();
    }
    mSession.mOpenedChannels = {};
    return *mSession.mDeviceManager;
  }

  // 2. The drivers, logged.
  static std::vector<std::string> listDrivers(juce::AudioDeviceManager& manager) {
    std::vector<std::string> driverNames;
    std::string drivers = "  Available drivers:";
    for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes()) {
      driverNames.push_back(type->getTypeName().toStdString());
      drivers += " [" + driverNames.back() + "]";
    }
    platform::hostLog("%s\n", drivers.c_str());
    return driverNames;
  }

  // 3. The platform's default driver, unless a factory chose the types. The
  // driver boot started on (empty when none was chosen).
  std::string choosePlatformDriver(juce::AudioDeviceManager& manager) {
    if (!mConfig.deviceManagerFactory && hasDeviceType(manager, platform::kDefaultAudioDriver)) {
      chooseDriver(manager, platform::kDefaultAudioDriver);
      mSession.mCurrentDriverName = platform::kDefaultAudioDriver;
    }
    return mSession.mCurrentDriverName;
  }

  // 4. The requested driver. True when one was chosen.
  bool chooseRequestedDriver(juce::AudioDeviceManager& manager, const std::vector<std::string>& driverNames) {
    if (mConfig.audioDriver.empty()) return false;
    const DriverResolution resolved = resolveDriverName(mConfig.audioDriver, driverNames, mOutputNamed);
    if (!resolved.message.empty()) platform::hostLog("[device-setup] %s\n", resolved.message.c_str());
    if (resolved.driver.empty()) return false;
    chooseDriver(manager, resolved.driver);
    mSession.mCurrentDriverName = resolved.driver;
    platform::hostLogUnlessQuiet("[device-setup] boot driver: '%s'\n", resolved.driver.c_str());
    return true;
  }

  // 5. The "-H" output device, looked up on the requested driver when one
  // was chosen. True when it opened (it is then pinned).
  bool openNamedOutput(juce::AudioDeviceManager& manager, bool driverRequested) {
    DevicePairs scanned;
    for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes()) {
      rescanDeviceType(*type, std::string());
      for (const juce::String& name : type->getDeviceNames(false))
        scanned.push_back({type->getTypeName().toStdString(), name.toStdString()});
    }
    const std::vector<std::string> labels = formatDriverDeviceLabels(scanned, false, {});
    const std::string label =
        fuzzyMatchDevice(mConfig.outputDevice, driverRequested ? mSession.mCurrentDriverName : std::string(), scanned);
    if (label.empty()) {
      platform::hostLog(
          "[device-setup] WARNING: requested output device '%s' not found. Falling back to system default. Available "
          "outputs:\n",
          mConfig.outputDevice.c_str());
      for (const std::string& l : labels) platform::hostLog("    %s\n", l.c_str());
      return false;
    }
    const DevicePair& record =
        scanned[static_cast<size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin())];
    changeDeviceType(manager, record.driver, true);
    Setup setup;
    setup.outputDeviceName = record.device;
    setup.inputDeviceName = {};
    setup.useDefaultInputChannels = false;
    setup.useDefaultOutputChannels = true;
    setup.sampleRate = mConfig.sampleRate > 0 ? mConfig.sampleRate : 0;
    setup.bufferSize = mConfig.hwBufferSize > 0 ? mConfig.hwBufferSize : 0;
    bool duplex = false;
    if (mConfig.numInputs != 0 && !mSession.mRequests.inputDevice.empty()) {
      std::vector<std::string> names;
      for (const DevicePair& p : scanned) names.push_back(p.device);
      if (canonicalDeviceName(mSession.mRequests.inputDevice, names) == record.device) {
        setup.inputDeviceName = record.device;
        setup.useDefaultInputChannels = true;
        duplex = true;
      }
    }
    OpenedChannels& channels = mSession.mOpenedChannels;
    juce::String error = channels.openPreferred(manager, duplex ? mInputs : 0, mOutputs, setup);
    if (error.isNotEmpty() && duplex) {
      platform::hostLog("[device-setup] -H full-duplex open of '%s' failed (%s) \u2014 retrying output-only\n",
                        record.device.c_str(), error.toRawUTF8());
      setup.inputDeviceName = {};
      setup.useDefaultInputChannels = false;
      error = channels.openPreferred(manager, 0, mOutputs, setup);
    }
    if (error.isNotEmpty()) {
      platform::hostLog("[device-setup] -H '%s' matched '%s' but failed: %s\n", mConfig.outputDevice.c_str(),
                        label.c_str(), error.toRawUTF8());
      return false;
    }
    platform::hostLog("  -H '%s' -> %s\n", mConfig.outputDevice.c_str(), label.c_str());
    mSession.mLive.pinnedDevice = record.device;
    mSession.mCurrentDriverName = record.driver;
    return true;
  }

  // 6. The default devices, with fewer channels at each try. Empty when
  // one opened, else the last error.
  std::string openDefaultDevices(juce::AudioDeviceManager& manager) {
    OpenedChannels& channels = mSession.mOpenedChannels;
    juce::String error = channels.openDefaults(manager, mInputs, mOutputs);
    if (error.isNotEmpty()) {
      platform::hostLog("[device-setup] init with %d in / %d out failed: %s\n", mInputs, mOutputs, error.toRawUTF8());
      error = channels.openDefaults(manager, 0, 2);
      if (error.isNotEmpty()) {
        platform::hostLog("[device-setup] init with 0 in / 2 out failed: %s\n", error.toRawUTF8());
        error = channels.openDefaults(manager, 0, 0);
        if (error.isNotEmpty()) platform::hostLog("[device-setup] all init attempts failed: %s\n", error.toRawUTF8());
      }
    }
    return error.toStdString();
  }

  // 7. Back to the platform's driver (defaultDriver) when the requested one
  // opened nothing. True when that opened a device.
  bool fallBackToPlatformDriver(juce::AudioDeviceManager& manager, const std::string& defaultDriver) {
    if (manager.getCurrentAudioDevice() != nullptr || defaultDriver.empty() ||
        defaultDriver == mSession.mCurrentDriverName)
      return false;
    platform::hostLog("[device-setup] requested driver '%s' opened no device \u2014 falling back to '%s'\n",
                      mSession.mCurrentDriverName.c_str(), defaultDriver.c_str());
    chooseDriver(manager, defaultDriver);
    OpenedChannels& channels = mSession.mOpenedChannels;
    juce::String error = channels.openDefaults(manager, mInputs, mOutputs);
    if (error.isNotEmpty()) error = channels.openDefaults(manager, 0, 2);
    if (error.isNotEmpty() || manager.getCurrentAudioDevice() == nullptr) {
      if (error.isEmpty()) error = "the driver has no device to open";
      platform::hostLog("[device-setup] fallback to '%s' also failed: %s\n", defaultDriver.c_str(), error.toRawUTF8());
      return false;
    }
    mSession.mCurrentDriverName = defaultDriver;
    platform::hostLog("[device-setup] fallback opened '%s' on '%s'\n",
                      manager.getCurrentAudioDevice()->getName().toRawUTF8(), defaultDriver.c_str());
    return true;
  }

  // 8. The requested input beside the open output.
  void pairRequestedInput(juce::AudioDeviceManager& manager) {
    if (mConfig.numInputs == 0 || mSession.mRequests.inputDevice.empty() || manager.getCurrentAudioDevice() == nullptr)
      return;
    OpenedChannels& channels = mSession.mOpenedChannels;
    Setup setup = channels.setupOf(manager);
    const std::string defaultInput = setup.inputDeviceName.toStdString();
    DevicePairs withInputs;
    for (const DeviceEntry& e : mSession.listDevices(false))
      if (e.numInputs > 0) withInputs.push_back({e.driver, e.name});
    const std::vector<std::string> names =
        devicesOfDriver(withInputs, manager.getCurrentAudioDeviceType().toStdString());
    const std::string chosen = chooseBootInput(mSession.mRequests.inputDevice, names, defaultInput);
    if (chosen.empty() || chosen == defaultInput) return;
    platform::hostLog("[device-setup] boot: pairing requested input '%s' (default was '%s')\n", chosen.c_str(),
                      defaultInput.c_str());
    const int probed =
        mSession.probeChannelCount(chosen, true, manager.getCurrentAudioDevice()->getTypeName().toStdString());
    const int count = (probed > 0 && probed < mInputs) ? probed : mInputs;
    const Setup saved = setup;
    setup.inputDeviceName = chosen;
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    setup.inputChannels.setRange(0, count, true);
    const juce::String error = channels.open(manager, setup);
    if (error.isEmpty()) {
      mSession.mLastInputDeviceName = chosen;
      return;
    }
    platform::hostLog("[device-setup] boot input pairing failed: %s \u2014 keeping '%s'\n", error.toRawUTF8(),
                      defaultInput.c_str());
    if (manager.getCurrentAudioDevice() == nullptr) {
      const juce::String again = channels.open(manager, saved);
      platform::hostLog("[device-setup] boot: restored output-only device after failed pairing%s%s\n",
                        again.isNotEmpty() ? " \u2014 FAILED: " : "", again.toRawUTF8());
    }
  }

  // 9. The requested rate when the device offers it, and the buffer size.
  void applyRateAndBufferSize(juce::AudioDeviceManager& manager) {
    juce::AudioIODevice* device = manager.getCurrentAudioDevice();
    if (device == nullptr) return;
    OpenedChannels& channels = mSession.mOpenedChannels;
    Setup setup = channels.setupOf(manager);
    bool changed = false;
    const double current = device->getCurrentSampleRate();
    if (truncToInt32(current) != mConfig.sampleRate) {
      bool offered = false;
      for (double rate : device->getAvailableSampleRates())
        offered = offered || truncToInt32(rate) == mConfig.sampleRate;
      if (offered) {
        setup.sampleRate = mConfig.sampleRate;
        changed = true;
      } else {
        platform::hostLog("[device-setup] requested sr %d not supported, keeping %.0f\n", mConfig.sampleRate, current);
      }
    }
    if (mConfig.hwBufferSize > 0) {
      setup.bufferSize = mConfig.hwBufferSize;
      changed = true;
    } else if (device->getTypeName() != juce::String(kDirectSoundDriver)) {
      // The first size of a usual range; DirectSound keeps what it chose.
      for (int size : device->getAvailableBufferSizes()) {
        if (size < kUsualBufferSizeMin || size > kUsualBufferSizeMax) continue;
        if (size != device->getCurrentBufferSizeSamples()) {
          setup.bufferSize = size;
          changed = true;
        }
        break;
      }
    }
    if (!changed) return;
    const juce::String error = channels.open(manager, setup);
    if (error.isNotEmpty()) {
      platform::hostLog("[device-setup] setAudioDeviceSetup error: %s\n", error.toRawUTF8());
      platform::hostLog("[device-setup] recovering with device defaults\n");
      (void)channels.openDefaults(manager, mInputs, mOutputs);
    }
  }

  // 10. What the engine will run with: the open device's rate and buffer
  // size, and the channels it was opened with ("-i 1" on a device of two
  // inputs is one), as after every device change.
  void takeDeviceSettings(juce::AudioDeviceManager& manager) {
    juce::AudioIODevice* device = manager.getCurrentAudioDevice();
    if (device == nullptr) {
      platform::hostLog("[orvane] warning: no audio device available\n");
      return;
    }
    LiveDeviceSettings& live = mSession.mLive;
    const OpenedChannels& channels = mSession.mOpenedChannels;
    live.sampleRate = truncToInt32(device->getCurrentSampleRate());
    live.bufferSize = device->getCurrentBufferSizeSamples();
    const int32_t outputs = channels.count(*device, false);
    if (outputs > 0) live.numOutputs = outputs;
    live.numInputs = channels.count(*device, true);
  }

  // The driver becomes the manager's, its default devices opened, but for
  // a server's driver, whose device the caller opens; a driver whose
  // server's scans were put off is scanned first.
  static void chooseDriver(juce::AudioDeviceManager& manager, const std::string& driver) {
    if (driver == kJackDriver && resumeServerScans(manager)) {
      for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes())
        if (type->getTypeName() == juce::String(driver)) rescanDeviceType(*type, std::string());
    }
    changeDeviceType(manager, driver, true);
  }

  DeviceSession& mSession;
  const EngineConfig mConfig;
  const int mInputs;        // the input channels asked for: -i, else as many as there are
  const int mOutputs;       // the output channels asked for: -o, else as many as there are
  const bool mOutputNamed;  // "-H" names an output device
};

void DeviceSession::setupAtBoot() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  BootSetup(*this, mHost.options()).run();
  stampSwapTime(mLastDeviceChangeNs);
  // A server whose scans the boot put off is asked on the device thread
  // once the program serves: the first listing leaves its driver out.
  const bool putOff = mDeviceManager && resumeServerScans(*mDeviceManager);
  publishSnapshot(!putOff);
  if (putOff) refreshListing(true);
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
      const ProbedDevice probe = isInput ? probeDevice(*type, {}, listed, mDeviceManager->getCurrentAudioDevice())
                                         : probeDevice(*type, listed, {}, mDeviceManager->getCurrentAudioDevice());
      if (probe) return countOf(*probe);
    }
  }
  return -1;
}

}  // namespace orvane
