// Audio recovery: one at a time, with a cooldown, on the worker: the device
// manager rebuilt, the system default devices opened, then the device the
// user wanted reopened with a forced cold switch.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/host/devices/device_lookup.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_thread.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/jack_device_opens.h"
#include "engine/host/devices/swap_guards.h"
#include "engine/host/notice_writer.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/osc_egress.h"
#include "engine/services/ring_log.h"
#include "platform/default_audio_driver.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

constexpr int64_t kRecoveryCooldownMs = 3000;
constexpr int kDeviceLockTries = 20;
constexpr int kDeviceLockRetryMs = 50;
constexpr size_t kReopenDoneBytes = 1024;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool DeviceSession::requestAudioRecovery(std::string* reason, bool quietFailure, bool byWatchdog) {
  auto say = [reason](std::string text) {
    if (reason) *reason = std::move(text);
  };
  // A headless engine has no device layer to rebuild: a recovery would
  // build a device manager and could move the server onto a sound card.
  if (mHost.isHeadless()) {
    say("no audio device manager (headless)");
    return false;
  }
  bool expected = false;
  if (!mRecoveryInProgress.compare_exchange_strong(expected, true)) {
    say("already in progress");
    return false;
  }
  const int64_t now = steadyMs();
  const int64_t last = mLastRecoveryMs.load();
  if (last != 0 && now - last < kRecoveryCooldownMs) {
    mRecoveryInProgress.store(false);
    char text[96];
    std::snprintf(text, sizeof text, "cooldown (%lld ms since last)", static_cast<long long>(now - last));
    say(text);
    return false;
  }
  if (const platform::ThreadStart posted =
          mHost.postToWorker([this, quietFailure, byWatchdog] { runRecovery(quietFailure, byWatchdog); });
      !posted) {
    mRecoveryInProgress.store(false);
    say("no thread for the recovery: " + posted.reason());
    return false;
  }
  say("started");
  return true;
}

void DeviceSession::runRecovery(bool quietFailure, bool byWatchdog) {
  // The whole recovery is a device change: the worker hands it over.
  if (!MessageThread::isCurrent()) {
    if (!mHost.deviceThread().call([this, quietFailure, byWatchdog] { runRecovery(quietFailure, byWatchdog); }))
      mRecoveryInProgress.store(false);
    return;
  }
  FlagRelease inFlight(&mRecoveryInProgress);
  if (!mHost.initialised()) return;
  // Marked before the swap flag and cleared after it is put back: a client's
  // change that sees the flag set by this recovery also sees the mark.
  if (byWatchdog) mWatchdogRecoveryRunning.store(true);
  FlagRelease watchdogRecovery(byWatchdog ? &mWatchdogRecoveryRunning : nullptr);
  const int32_t savedSwap = mSwapInProgress.exchange(2);
  struct SwapRestore {
    std::atomic<int32_t>& flag;
    int32_t value;
    ~SwapRestore() { flag.store(value); }
  } swapRestore{mSwapInProgress, savedSwap};

  std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::defer_lock);
  for (int attempt = 0; attempt < kDeviceLockTries && !lock.owns_lock(); ++attempt) {
    if (lock.try_lock()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kDeviceLockRetryMs));
  }
  if (!lock.owns_lock()) {
    // The cooldown is not started: the device was never ours.
    sendReopenDone(false, "", 0.0, 0, "device busy \u2014 another swap in progress");
    return;
  }

  std::string error;
  SwapResult reopened;
  try {
    mHost.stopAudioSource();
    if (!platform::deviceServerAnswering()) {
      // An earlier device call still waits on its server: as for a device
      // that went away, the engine waits without one and the watchdog tries
      // again until that call has returned.
      error = platform::deviceCallError(platform::DeviceCall::Refused);
    } else {
      // This is the message thread, which owns the device layer's objects.
      rebuildDeviceManager();
      if (!platform::deviceServerAnswering()) {
        error = "the audio device did not answer: given up";
      } else if (!mDeviceManager) {
        error = "recreate: device manager rebuild failed";
      } else {
        error = useSystemDefault();
        if (error.empty() && (!mDeviceManager || mDeviceManager->getCurrentAudioDevice() == nullptr))
          error = "recreate: opened no device";
      }
    }
    if (error.empty()) reopened = reopenDevice();
  } catch (const std::exception& e) {
    error = std::string("recovery exception: ") + e.what();
  } catch (...) {
    error = "recovery exception (unknown)";
  }
  const bool restored = error.empty() && reopened.success && mHost.audioSourceKind() == AudioSourceKind::RealCallback;
  if (mHost.audioSourceKind() == AudioSourceKind::None) {
    try {
      mHost.startAudioSource();
    } catch (...) {}
  }
  // The device manager was replaced: what clients read of it is published
  // afresh, whatever the recovery reached.
  publishSnapshot();
  lock.unlock();

  if (restored || !quietFailure)
    ring_log("[recover] %s (err='%s')", restored ? "restored real audio" : "device down \u2014 watchdog will retry",
             error.c_str());
  if (restored) {
    // Restored, but maybe not whole: the reopen tells what it lacks.
    sendReopenDone(true, reopened.outputDevice, reopened.sampleRate, reopened.bufferSize, reopened.error);
    reportDevices();
  } else {
    sendReopenDone(false, "", 0.0, 0, error.empty() ? "audio device not yet recovered" : error);
  }
  wakeGatewayWhenIdle();
  mLastRecoveryMs.store(steadyMs());
}

SwapResult DeviceSession::reopenDevice() {
  SwapResult result;
  std::string output;
  std::string mode;
  int32_t wantedInputs = 0;
  int32_t wantedOutputs = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    if (!mDeviceManager) {
      result.error = "no audio device manager (headless)";
      return result;
    }
    // The device is reopened with the channels it was opened with, which the
    // running World was built with. The configured counts may no longer say
    // so: a hot-plug pass over a device whose server went away counts none,
    // and the recovery's system default opened no input.
    const bool world = engine_world() != nullptr;
    wantedInputs = world ? static_cast<int32_t>(engine_num_inputs()) : mLive.numInputs;
    wantedOutputs = world ? static_cast<int32_t>(engine_num_outputs()) : mLive.numOutputs;
    mLive.numInputs = wantedInputs;
    juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice();
    const std::string current = device ? device->getName().toStdString() : std::string();
    if (!mRequests.outputDevice.empty()) {
      std::vector<std::string> outputs;
      for (const DeviceEntry& e : listDevices(false))
        if (e.numOutputs > 0) outputs.push_back(e.name);
      output = canonicalDeviceNameOrEmpty(mRequests.outputDevice, outputs);
      if (!output.empty() && device != nullptr && output != current) {
        platform::hostLog("[reopen] retargeting pinned device '%s' (current is '%s')\n", output.c_str(),
                          current.c_str());
      }
    }
    if (output.empty()) output = current;
    mode = mLive.pinnedDevice.empty() ? std::string("system") : mLive.pinnedDevice;
  }
  if (output.empty()) {
    result.error = "no current output device to reopen";
    return result;
  }
  platform::hostLog("[reopen] forceCold switch out='%s' in='%s' mode='%s' inputs=%d\n", output.c_str(), "",
                    mode.c_str(), wantedInputs);
  result = switchDevice({.output = output, .forceCold = true, .origin = SwapOrigin::Automatic});
  if (!result.success) return result;
  std::string fewer;
  {
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    auto lacks = [&fewer](int32_t now, int32_t wanted, const char* what) {
      if (now >= wanted) return;
      fewer += (fewer.empty() ? "" : "; ") + std::string("the device came back with ") + std::to_string(now) +
               " of the " + std::to_string(wanted) + " " + what + " it was opened with";
    };
    lacks(mLive.numOutputs, wantedOutputs, "outputs");
    lacks(mLive.numInputs, wantedInputs, "inputs");
  }
  if (!fewer.empty()) {
    platform::hostLog("[reopen] %s\n", fewer.c_str());
    result.error = result.error.empty() ? fewer : result.error + "; " + fewer;
  }
  return result;
}

std::string DeviceSession::useSystemDefault(int32_t inputs) {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (!mDeviceManager) return "no audio device manager";
  juce::AudioDeviceManager& manager = *mDeviceManager;
  const int32_t savedRate = mLive.sampleRate;
  const int savedBuffer = manager.getAudioDeviceSetup().bufferSize;

  if (manager.getCurrentAudioDeviceType() == kAsioDriver) {
    // ASIO has no default device: back to a driver that has one first.
    const std::string target = (!mCurrentDriverName.empty() && mCurrentDriverName != kAsioDriver)
                                   ? mCurrentDriverName
                                   : std::string(platform::kDefaultAudioDriver);
    platform::hostLog("[device-setup] system default requested from ASIO \u2014 returning to %s first\n",
                      target.c_str());
    stampSwapTime(mLastDeviceChangeNs);
    changeDeviceType(manager, target, true);
  }
  stampSwapTime(mLastDeviceChangeNs);
  juce::String error = openWithBound(
      [inputs](OpenedChannels& channels, juce::AudioDeviceManager& m) { return channels.openDefaults(m, inputs, 2); });
  // An open left to a device that does not answer took the manager with it.
  if (error.isNotEmpty() && mDeviceManager) {
    stampSwapTime(mLastDeviceChangeNs);
    error = openWithBound(
        [](OpenedChannels& channels, juce::AudioDeviceManager& m) { return channels.openDefaults(m, 0, 0); });
  }
  if (error.isNotEmpty()) return error.toStdString();
  if (mDeviceManager->getCurrentAudioDevice() == nullptr) return "system default init opened no device";
  juce::AudioDeviceManager::AudioDeviceSetup setup = mOpenedChannels.setupOf(*mDeviceManager);
  setup.sampleRate = savedRate;
  setup.bufferSize = savedBuffer;
  stampSwapTime(mLastDeviceChangeNs);
  const juce::String reset =
      openWithBound([setup](OpenedChannels& channels, juce::AudioDeviceManager& m) { return channels.open(m, setup); });
  if (!mDeviceManager) return reset.toStdString();
  return {};
}

void DeviceSession::sendReopenDone(bool restored, const std::string& output, double rate, int32_t bufferSize,
                                   const std::string& error) {
  NoticeWriter n;
  n.i(restored ? 1 : 0).s(output).f(static_cast<float>(rate)).i(bufferSize).s(error);
  char buffer[kReopenDoneBytes];
  // Names too long for the message: nothing is sent.
  if (const size_t size = n.write("/orvane/devices/reopen.done", buffer, sizeof buffer))
    mHost.egress().broadcast(reinterpret_cast<const uint8_t*>(buffer), static_cast<uint32_t>(size));
}

}  // namespace orvane
