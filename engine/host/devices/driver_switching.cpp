// What the output follows rather than which device: another driver type,
// the system default output ("system" mode), or a named device (device
// mode). Changes that need a plan, a rollback or a cold restart go through
// switchDevice.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/runtime/engine_world.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"

namespace orvane {
namespace {

constexpr int kModeLockTries = 30;
constexpr int kModeLockRetryMs = 100;
constexpr char kSystemMode[] = "system";

}  // namespace

SwapResult DeviceSession::switchDriver(const std::string& driver) {
  if (!MessageThread::isCurrent()) {
    SwapResult stopped;
    stopped.error = "engine shutting down";
    return onDeviceThread(stopped, [&] { return switchDriver(driver); });
  }
  SwapResult result;
  result.outputDevice = driver;
  auto progress = [this, &result](const char* phase) { mHost.reportSwapPhase(phase, result); };

  std::unique_lock<std::recursive_mutex> lock;
  if (!tryLockDevice(lock, 1, 0)) {
    result.refuseAsBusy();
    return result;
  }
  if (!mDeviceManager) {
    lock.unlock();
    if (!mHost.namesHeadlessRate()) {
      result.error = "no audio device in headless mode";
      return result;
    }
    const double rate = mHost.headlessRate();
    if (truncToInt32(rate) == mLive.sampleRate) {
      result.success = true;
      result.sampleRate = rate;
      result.bufferSize = mLive.bufferSize;
      progress("swap:start");
      progress("swap:complete");
      return result;
    }
    return switchDevice("", rate, 0, false, "", SwapOrigin::User);
  }

  if (auto it = mDriverOutputPreference.find(driver); it != mDriverOutputPreference.end() && !it->second.empty()) {
    const std::string device = it->second;
    platform::hostLog("[device-setup] switchDriver('%s'): delegating to switchDevice('%s') (saved preference)\n",
                      platform::ClientText(driver).c_str(), platform::ClientText(device).c_str());
    mPreferredDriver = driver;
    lock.unlock();
    return switchDevice(device, 0, 0, false, "", SwapOrigin::User);
  }

  // A driver that does not exist here, or that offers no output device,
  // cannot be switched to: refused, and the driver asked for before stays.
  juce::AudioIODeviceType* type = nullptr;
  for (juce::AudioIODeviceType* t : mDeviceManager->getAvailableDeviceTypes())
    if (type == nullptr && t->getTypeName() == juce::String(driver)) type = t;
  if (type == nullptr) {
    result.error = "unknown driver: '" + driver + "'";
    platform::hostLog("[device-setup] switchDriver refused: %s\n", platform::ClientText(result.error).c_str());
    return result;
  }
  type->scanForDevices();
  const juce::StringArray outputs = type->getDeviceNames(false);
  if (outputs.isEmpty()) {
    result.error = "no device for driver '" + driver + "'";
    platform::hostLog("[device-setup] switchDriver refused: %s\n", platform::ClientText(result.error).c_str());
    return result;
  }
  if (driver != kAsioDriver) {
    int index = type->getDefaultDeviceIndex(false);
    if (index < 0 || index >= outputs.size()) index = 0;
    const std::string device = outputs[index].toStdString();
    platform::hostLog("[device-setup] switchDriver('%s'): no saved pref, auto-selecting default '%s'\n",
                      platform::ClientText(driver).c_str(), platform::ClientText(device).c_str());
    mPreferredDriver = driver;
    lock.unlock();
    return switchDevice(device, 0, 0, false, "", SwapOrigin::User);
  }

  // ASIO has no default device: the driver is remembered for the client's
  // next switch, which names one of its devices.
  mPreferredDriver = driver;
  lock.unlock();
  result.success = true;
  result.intentOnly = true;
  platform::hostLog(
      "[device-setup] switchDriver('%s'): intent recorded, no device opened \u2014 caller must follow with "
      "switchDevice\n",
      platform::ClientText(driver).c_str());
  progress("swap:complete");
  return result;
}

std::string DeviceSession::switchToSystemMode(const std::string& mode) {
  if (!MessageThread::isCurrent())
    return onDeviceThread(std::string("engine shutting down"), [&] { return switchToSystemMode(mode); });
  std::string savedPinned;
  {
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    savedPinned = mLive.pinnedDevice;
    const bool system = mode.empty() || mode == kSystemMode;
    mLive.pinnedDevice = system ? std::string() : mode;
    mRequests.outputDevice = mLive.pinnedDevice;
    publishSnapshot();
  }
  if (!mHost.initialised()) return {};
  auto restorePinned = [this, &savedPinned] { setPinnedDevice(savedPinned); };

  if (!mode.empty() && mode != kSystemMode) {
    const DeviceInfo info = getDeviceInfo();
    const std::vector<double> modeRates = probeSampleRates(mode, false);
    // With no device open there is no rate to compare, and a name that no
    // driver lists would be pinned as the mode all the same.
    if (modeRates.empty() && (info.name.empty() || info.sampleRate <= 0.0)) {
      platform::hostLog("[device-setup] rejecting mode switch to %s: no such output device\n",
                        platform::ClientText(mode).c_str());
      restorePinned();
      printDeviceListMachine();
      return "no such output device";
    }
    if (!info.name.empty() && info.sampleRate > 0.0) {
      bool offered = false;
      for (double rate : modeRates) offered = offered || truncToInt32(rate) == truncToInt32(info.sampleRate);
      if (!offered) {
        platform::hostLog(
            "[device-setup] rejecting mode switch to %s: current rate %.0f not supported \u2014 restart required\n",
            platform::ClientText(mode).c_str(), info.sampleRate);
        restorePinned();
        printDeviceListMachine();
        return "device requires different sample rate \u2014 restart required";
      }
    }
    const SwapResult result = switchDevice(mode, 0, 0, false, "", SwapOrigin::User);
    if (!result.success) restorePinned();
    printDeviceListMachine();
    return result.success ? std::string() : result.error;
  }

  // A headless engine has no device manager, now or later.
  if (mHost.isHeadless()) {
    printDeviceListMachine();
    return {};
  }
  platform::hostLog("[device-setup] switching to system default\n");
  std::unique_lock<std::recursive_mutex> lock;
  if (!tryLockDevice(lock, kModeLockTries, kModeLockRetryMs)) {
    platform::hostLog("[device-setup] system mode init refused: %s\n", kSwapBusyError);
    return kSwapBusyError;
  }
  // The inputs the World has are asked of the default devices too: the
  // client asked for another output, not for its inputs to go.
  const bool world = engine_world() != nullptr;
  const int32_t worldInputs = world ? static_cast<int32_t>(engine_num_inputs()) : mLive.numInputs;
  const std::string error = useSystemDefault(worldInputs);
  if (!error.empty()) {
    publishSnapshot();
    platform::hostLog("[device-setup] system mode init failed: %s\n", error.c_str());
    if (mHost.audioSourceKind() != AudioSourceKind::None) {
      mHost.stopAudioSource();
      mHost.startAudioSource();
    }
    return error;
  }
  double rate = 0.0;
  std::string name;
  if (juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice()) {
    mLive.numOutputs = mOpenedChannels.count(*device, false);
    mLive.numInputs = mOpenedChannels.count(*device, true);
    rate = device->getCurrentSampleRate();
    name = device->getName().toStdString();
  }
  publishSnapshot();
  lock.unlock();

  // The World's input buses are the device's inputs: another count (the
  // default input device has fewer, or none) rebuilds the World for it, as
  // any change of the input count does.
  const bool otherRate = rate > 0.0 && truncToInt32(rate) != mLive.sampleRate;
  const bool otherInputs = world && !name.empty() && mLive.numInputs != worldInputs;
  if (otherRate || otherInputs) {
    if (otherRate)
      platform::hostLog(
          "[device-setup] system default has different rate (%d -> %.0f Hz) \u2014 performing cold swap\n",
          mLive.sampleRate, rate);
    else
      platform::hostLog(
          "[device-setup] system default opens %d inputs (the World has %d) \u2014 performing cold swap\n",
          mLive.numInputs, worldInputs);
    // Only the rate is the client's to remember: the inputs were the
    // World's already.
    const SwapResult result =
        switchDevice(name, rate, 0, true, "", otherRate ? SwapOrigin::User : SwapOrigin::Automatic);
    if (!result.success) return result.error;
  } else {
    printDeviceListMachine();
  }
  return {};
}

}  // namespace orvane
