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
#include "engine/host/devices/server_device_types.h"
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
    return switchDevice({.sampleRate = rate});
  }

  if (auto it = mDriverOutputPreference.find(driver); it != mDriverOutputPreference.end() && !it->second.empty()) {
    const std::string device = it->second;
    platform::hostLog("[device-setup] switchDriver('%s'): delegating to switchDevice('%s') (saved preference)\n",
                      platform::ClientText(driver).c_str(), platform::ClientText(device).c_str());
    mPreferredDriver = driver;
    lock.unlock();
    return switchDevice({.output = device});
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
  rescanDeviceType(*type, std::string());
  const juce::StringArray outputs = type->getDeviceNames(false);
  if (outputs.isEmpty()) {
    result.error = "no device for driver '" + driver + "'";
    if (const std::string silence = serverSilence(*type); !silence.empty()) result.error += ": " + silence;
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
    return switchDevice({.output = device});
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

// switchToSystemMode's steps, once the mode is pinned: a named device, or
// the system default. Each returns what the switch came to, and whether the
// machine-readable device list is still to be printed: the mode switch
// prints it in one place, unless a cold switch printed its own or the
// default devices did not open.
class DeviceSession::ModeSwitch {
 public:
  struct Outcome {
    bool success = true;
    std::string error;  // empty on success
    bool listDevices = true;
  };

  explicit ModeSwitch(DeviceSession& session) : mSession(session) {}

  // A named device: refused when no driver lists it (with no device open to
  // compare) or it does not offer the rate in force, else switched to.
  Outcome openNamedDevice(const std::string& mode) {
    if (std::string refused = refuseNamedDevice(mode); !refused.empty()) return {false, std::move(refused), true};
    const SwapResult result = mSession.switchDevice({.output = mode});
    return {result.success, result.success ? std::string() : result.error, true};
  }

  // The system default devices, opened in place; a cold switch when they
  // run at another rate or give the World another input count.
  Outcome followSystemDefault() {
    // A headless engine has no device manager, now or later.
    if (mSession.mHost.isHeadless()) return {};
    platform::hostLog("[device-setup] switching to system default\n");
    OpenedDefault opened;
    if (Outcome failed = openSystemDefault(opened); !failed.success) return failed;
    return settleSystemDefault(opened);
  }

 private:
  // What the default devices opened at, and the World they opened for.
  struct OpenedDefault {
    bool world = false;
    int32_t worldInputs = 0;
    double rate = 0.0;
    std::string name;
  };

  // Why mode cannot be the output, with its line logged; empty when it can.
  std::string refuseNamedDevice(const std::string& mode) {
    const DeviceInfo info = mSession.getDeviceInfo();
    const std::vector<double> modeRates = mSession.probeSampleRates(mode, false);
    // With no device open there is no rate to compare, and a name that no
    // driver lists would be pinned as the mode all the same.
    if (modeRates.empty() && (info.name.empty() || info.sampleRate <= 0.0)) {
      platform::hostLog("[device-setup] rejecting mode switch to %s: no such output device\n",
                        platform::ClientText(mode).c_str());
      return "no such output device";
    }
    if (info.name.empty() || !(info.sampleRate > 0.0)) return {};
    bool offered = false;
    for (double rate : modeRates) offered = offered || truncToInt32(rate) == truncToInt32(info.sampleRate);
    if (offered) return {};
    platform::hostLog(
        "[device-setup] rejecting mode switch to %s: current rate %.0f not supported \u2014 restart required\n",
        platform::ClientText(mode).c_str(), info.sampleRate);
    return "device requires different sample rate \u2014 restart required";
  }

  // Opens the default devices under the device mutex and publishes what
  // they run at. A failed open restarts the audio source.
  Outcome openSystemDefault(OpenedDefault& opened) {
    std::unique_lock<std::recursive_mutex> lock;
    if (!mSession.tryLockDevice(lock, kModeLockTries, kModeLockRetryMs)) {
      platform::hostLog("[device-setup] system mode init refused: %s\n", kSwapBusyError);
      return {false, kSwapBusyError, false};
    }
    // The inputs the World has are asked of the default devices too: the
    // client asked for another output, not for its inputs to go.
    opened.world = engine_world() != nullptr;
    opened.worldInputs = opened.world ? static_cast<int32_t>(engine_num_inputs()) : mSession.mLive.numInputs;
    const std::string error = mSession.useSystemDefault(opened.worldInputs);
    if (!error.empty()) {
      mSession.publishSnapshot();
      platform::hostLog("[device-setup] system mode init failed: %s\n", error.c_str());
      if (mSession.mHost.audioSourceKind() != AudioSourceKind::None) {
        mSession.mHost.stopAudioSource();
        mSession.mHost.startAudioSource();
      }
      return {false, error, false};
    }
    if (juce::AudioIODevice* device = mSession.mDeviceManager->getCurrentAudioDevice()) {
      mSession.mLive.numOutputs = mSession.mOpenedChannels.count(*device, false);
      mSession.mLive.numInputs = mSession.mOpenedChannels.count(*device, true);
      opened.rate = device->getCurrentSampleRate();
      opened.name = device->getName().toStdString();
    }
    mSession.publishSnapshot();
    return {};
  }

  // The World's input buses are the device's inputs: another count (the
  // default input device has fewer, or none) rebuilds the World for it, as
  // any change of the input count does; another rate rebuilds it too.
  Outcome settleSystemDefault(const OpenedDefault& opened) {
    const LiveDeviceSettings& live = mSession.mLive;
    const bool otherRate = opened.rate > 0.0 && truncToInt32(opened.rate) != live.sampleRate;
    const bool otherInputs = opened.world && !opened.name.empty() && live.numInputs != opened.worldInputs;
    if (!otherRate && !otherInputs) return {};
    if (otherRate)
      platform::hostLog(
          "[device-setup] system default has different rate (%d -> %.0f Hz) \u2014 performing cold swap\n",
          live.sampleRate, opened.rate);
    else
      platform::hostLog(
          "[device-setup] system default opens %d inputs (the World has %d) \u2014 performing cold swap\n",
          live.numInputs, opened.worldInputs);
    // Only the rate is the client's to remember: the inputs were the
    // World's already.
    const SwapResult result = mSession.switchDevice({.output = opened.name,
                                                     .sampleRate = opened.rate,
                                                     .forceCold = true,
                                                     .origin = otherRate ? SwapOrigin::User : SwapOrigin::Automatic});
    return {result.success, result.success ? std::string() : result.error, false};
  }

  DeviceSession& mSession;
};

std::string DeviceSession::switchToSystemMode(const std::string& mode) {
  if (!MessageThread::isCurrent())
    return onDeviceThread(std::string("engine shutting down"), [&] { return switchToSystemMode(mode); });
  const bool system = mode.empty() || mode == kSystemMode;
  std::string pinnedBefore;
  {
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    pinnedBefore = mLive.pinnedDevice;
    mLive.pinnedDevice = system ? std::string() : mode;
    mRequests.outputDevice = mLive.pinnedDevice;
    publishSnapshot();
  }
  if (!mHost.initialised()) return {};
  ModeSwitch steps(*this);
  const ModeSwitch::Outcome outcome = system ? steps.followSystemDefault() : steps.openNamedDevice(mode);
  // A named device refused or not opened leaves the one pinned before.
  if (!system && !outcome.success) setPinnedDevice(pinnedBefore);
  if (outcome.listDevices) printDeviceListMachine();
  return outcome.error;
}

}  // namespace orvane
