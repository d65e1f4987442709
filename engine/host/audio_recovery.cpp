// Audio recovery: one at a time, with a cooldown, on the worker; and opening
// the system default devices, which recovery falls back on.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/host/device_vocabulary.h"
#include "engine/host/message_thread_call.h"
#include "engine/host/orvane_engine.h"
#include "engine/host/swap_guards.h"
#include "engine/services/engine_log.h"
#include "platform/default_audio_driver.h"
#include "server/packet_writer.h"

namespace orvane {
namespace {

constexpr int64_t kRecoveryCooldownMs = 3000;
constexpr int kDeviceLockTries = 20;
constexpr int kDeviceLockRetryMs = 50;
constexpr int kMessageThreadWaitMs = 4000;
constexpr size_t kReopenDoneBytes = 1024;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// True means only that the job was handed to the worker; how the recovery went is broadcast later
// by sendReopenDone.
bool OrvaneEngine::requestAudioRecovery(std::string* reason) {
  auto say = [reason](std::string text) {
    if (reason) *reason = std::move(text);
  };
  bool expected = false;
  // The flag is claimed before the cooldown is read, so two simultaneous callers cannot both get
  // through. A refusal or a failed post must give it back.
  if (!mRecoveryInProgress.compare_exchange_strong(expected, true)) {
    say("already in progress");
    return false;
  }
  const int64_t now = steadyMs();
  const int64_t last = mLastRecoveryMs.load();
  // Zero means no run has stamped its end yet, so there is nothing to wait for. With a stamp of
  // 10000 ms, a request at 12000 is refused as 2000 ms since last; one at 13000 passes.
  if (last != 0 && now - last < kRecoveryCooldownMs) {
    mRecoveryInProgress.store(false);
    char text[96];
    std::snprintf(text, sizeof text, "cooldown (%lld ms since last)", static_cast<long long>(now - last));
    say(text);
    return false;
  }
  try {
    mWorker.post([this] { runRecovery(); });
  } catch (...) {
    // No job will run to clear the flag, and leaving it set would refuse every later request as
    // already in progress.
    mRecoveryInProgress.store(false);
    throw;
  }
  say("started");
  return true;
}

// Stops the audio source, rebuilds the device manager, opens the system default, starts a source
// again and broadcasts the outcome. Failed steps leave their reason in error instead of returning,
// so the restart and the report still happen.
void OrvaneEngine::runRecovery() {
  FlagRelease inFlight(&mRecoveryInProgress);
  if (!mInitialised.load()) return;
  const int32_t savedSwap = mSwapInProgress.exchange(2);
  // Puts the earlier swap state back on each way out, including the busy return. It is declared
  // before the lock, so the mutex is released first.
  struct SwapRestore {
    std::atomic<int32_t>& flag;
    int32_t value;
    ~SwapRestore() { flag.store(value); }
  } swapRestore{mSwapInProgress, savedSwap};

  std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::defer_lock);
  // Waits about a second at most: 20 tries with 50 ms after each failed one.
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
  try {
    stopAudioSource();
    // The device manager is rebuilt on the message thread, which owns the
    // device layer's objects; this thread holds the device mutex for it.
    if (!runOnMessageThread([this] { rebuildDeviceManager(); }, kMessageThreadWaitMs))
      engine_log(
          "[recover] message thread unresponsive \u2014 device manager rebuilt on the recovery worker (hidden-window "
          "ownership degraded)");
    if (!mDeviceManager) {
      error = "recreate: device manager rebuild failed";
    } else {
      // Takes mDeviceMutex again on this thread, which works only because the mutex is recursive.
      error = useSystemDefault();
      if (error.empty() && mDeviceManager->getCurrentAudioDevice() == nullptr) error = "recreate: opened no device";
    }
    // TODO(devices): reopen the device the user wanted (a forced cold swap)
    // once device switching exists; until then the system default stays.
  } catch (const std::exception& e) {
    error = std::string("recovery exception: ") + e.what();
  } catch (...) {
    error = "recovery exception (unknown)";
  }
  // Runs even when the reopen failed, since the source was stopped above. An exception here adds
  // no error text; the source kind tested next decides the result.
  if (audioSourceKind() == AudioSourceKind::None) {
    try {
      startAudioSource();
    } catch (...) {}
  }
  const bool restored = error.empty() && audioSourceKind() == AudioSourceKind::RealCallback;
  std::string output;
  double rate = 0.0;
  int32_t bufferSize = 0;
  if (restored && mDeviceManager) {
    if (juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice()) {
      output = device->getName().toStdString();
      rate = device->getCurrentSampleRate();
      bufferSize = device->getCurrentBufferSizeSamples();
    }
  }
  // The device details are copied by now, so logging and broadcasting need not hold up other users
  // of the mutex.
  lock.unlock();

  engine_log("[recover] %s (err='%s')", restored ? "restored real audio" : "device down \u2014 watchdog will retry",
             error.c_str());
  if (restored) {
    sendReopenDone(true, output, rate, bufferSize, "");
    // TODO(devices): send the device report here.
  } else {
    sendReopenDone(false, "", 0.0, 0, error.empty() ? "audio device not yet recovered" : error);
  }
  // Stamped after failures too, so the cooldown runs from the end of the attempt.
  mLastRecoveryMs.store(steadyMs());
}

std::string OrvaneEngine::useSystemDefault() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (!mDeviceManager) return "no audio device manager";
  juce::AudioDeviceManager& manager = *mDeviceManager;
  const int32_t savedRate = mConfig.sampleRate;
  // Read before the driver switch and the default open, both of which can replace the setup.
  const int savedBuffer = manager.getAudioDeviceSetup().bufferSize;

  if (manager.getCurrentAudioDeviceType() == kAsioDriver) {
    // ASIO has no default device: back to a driver that has one first.
    const std::string target = (!mCurrentDriverName.empty() && mCurrentDriverName != kAsioDriver)
                                   ? mCurrentDriverName
                                   : std::string(platform::kDefaultAudioDriver);
    std::fprintf(stderr, "[device-setup] system default requested from ASIO \u2014 returning to %s first\n",
                 target.c_str());
    std::fflush(stderr);
    stampSwapTime(mLastDeviceChangeNs);
    manager.setCurrentAudioDeviceType(target, true);
  }
  stampSwapTime(mLastDeviceChangeNs);
  juce::String error = manager.initialiseWithDefaultDevices(0, 2);
  if (error.isNotEmpty()) {
    stampSwapTime(mLastDeviceChangeNs);
    // Opening with two outputs failed, so a second try asks for no channels; only its error is
    // returned.
    error = manager.initialiseWithDefaultDevices(0, 0);
    if (error.isNotEmpty()) return error.toStdString();
  }
  if (manager.getCurrentAudioDevice() == nullptr) return "system default init opened no device";
  juce::AudioDeviceManager::AudioDeviceSetup setup = manager.getAudioDeviceSetup();
  setup.sampleRate = savedRate;
  setup.bufferSize = savedBuffer;
  // The result of applying the setup is dropped, so a refused rate or buffer size does not make
  // this function return an error.
  stampSwapTime(mLastDeviceChangeNs);
  (void)manager.setAudioDeviceSetup(setup, true);
  return {};
}

void OrvaneEngine::sendReopenDone(bool restored, const std::string& output, double rate, int32_t bufferSize,
                                  const std::string& error) {
  char buffer[kReopenDoneBytes];
  try {
    PacketWriter w(buffer, sizeof buffer);
    w.addString("/orvane/devices/reopen.done");
    // The five arguments must be added in exactly this order: int, string, float, int, string.
    w.addString(",isfis");
    w.addInt32(restored ? 1 : 0);
    w.addString(output.c_str());
    w.addFloat(static_cast<float>(rate));
    w.addInt32(bufferSize);
    w.addString(error.c_str());
    mEgress.broadcast(reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size()));
  } catch (const std::exception&) {
    // Names too long for the message: nothing is sent.
  }
}

}  // namespace orvane
