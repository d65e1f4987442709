// Which source renders blocks, and starting and stopping it.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/host/devices/device_session.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/services/ring_log.h"
#include "platform/host_log.h"
#include "platform/thread_start.h"

namespace orvane {
namespace {

// How long a start waits for the first processed block.
constexpr int kFirstBlockWaitMs = 5000;

}  // namespace

// Leaves by one of four ways: a source is already active, the caller pumps blocks itself, no
// source could be started, or a source is running and its first block has been waited for. Only
// the last stores a new kind, so after a failed start the kind is still None and a later call may
// try again. The caller can be held here for about kFirstBlockWaitMs.
void OrvaneEngine::startAudioSource() {
  const AudioSourceKind running = audioSourceKind();
  if (running != AudioSourceKind::None) {
    platform::hostLog("[orvane] BUG: startAudioSource called while %s already active\n",
                      running == AudioSourceKind::RealCallback ? "RealCallback" : "Headless");
    return;
  }
  if (mConfig.manualPump) {
    platform::hostLog("[orvane] manual audio pump \u2014 no audio source started; caller drives process_audio()\n");
    return;
  }

  // Taken before a source is attached, so a block rendered before the wait loop begins already
  // ends the wait. Read after the attach, the count could include that block and the loop would
  // wait for another.
  const uint32_t before = processCount();
  {
    // Held from the lookup of the device until the kind is stored, so code that takes the same
    // mutex cannot change the device between the two.
    std::lock_guard<std::recursive_mutex> lock(mDevices->deviceMutex());
    juce::AudioDeviceManager* manager = mDevices->deviceManager();
    juce::AudioIODevice* device = manager ? manager->getCurrentAudioDevice() : nullptr;
    if (device != nullptr) {
      platform::hostLog("[orvane] attaching audio callback to device '%s'\n", device->getName().toRawUTF8());
      manager->addAudioCallback(mCallback.get());
      platform::hostLog("[orvane] audio callback attached \u2014 waiting for first tick\n");
      // Hot-plug: the manager's change messages.
      manager->addChangeListener(mDevices.get());
      mAudioSource.store(static_cast<int32_t>(AudioSourceKind::RealCallback));
      // Lets the message about a missing device be said again the next time none is found.
      mNoDeviceSaid.store(false);
    } else if (!mHeadless) {
      // Said once while no device is found: the watchdog's retries every
      // few seconds end here too, and say themselves once a minute.
      if (!mNoDeviceSaid.exchange(true))
        ring_log("[orvane] no audio device available \u2014 engine is idle and will recover when one appears");
      // Runs on every attempt that finds no device, also when the line above was held back.
      mDevices->reportDevices();
      return;
    } else {
      const LiveDeviceSettings& live = mDevices->liveSettings();
      // The driver gets the same callback a device would get. Settings and clock are handed over
      // before start(), which launches the thread that uses them.
      mHeadlessDriver.configure(mCallback.get(), static_cast<double>(live.sampleRate), live.bufferSize, live.numOutputs,
                                live.numInputs);
      mHeadlessDriver.setClock(&mClock);
      if (const platform::ThreadStart started = mHeadlessDriver.start(); !started) {
        platform::hostLog("[orvane] no thread for the headless driver: %s \u2014 engine is idle\n",
                          started.reason().c_str());
        return;
      }
      mAudioSource.store(static_cast<int32_t>(AudioSourceKind::Headless));
    }
  }

  // Not under the device mutex: a recovery or switch may proceed meanwhile.
  const auto started = std::chrono::steady_clock::now();
  auto elapsedMs = [&started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  // Compares for a difference, not for a larger count, so the test also holds when the 32-bit
  // count wraps: from 4294967295 the next block gives 0, which ends the wait.
  while (processCount() == before && elapsedMs() < kFirstBlockWaitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asks the count again instead of the time, so a block that arrives just at the deadline still
  // counts as a start. A timeout only warns: the source stays attached and its kind stays stored.
  if (processCount() != before) {
    platform::hostLogUnlessQuiet("[orvane] audio callbacks started (%lld ms)\n", static_cast<long long>(elapsedMs()));
  } else {
    platform::hostLog(
        "[orvane] WARNING: audio callbacks not firing after %d ms, engine is alive but the audio thread has "
        "not started\n",
        kFirstBlockWaitMs);
  }
}

// Undoes whichever source the stored kind names. With None it returns at once, so a second stop
// does nothing.
void OrvaneEngine::stopAudioSource() {
  switch (audioSourceKind()) {
    case AudioSourceKind::None: return;
    case AudioSourceKind::RealCallback: {
      // Once it returns, the callback is out and called no more.
      std::lock_guard<std::recursive_mutex> lock(mDevices->deviceMutex());
      if (juce::AudioDeviceManager* manager = mDevices->deviceManager()) manager->removeAudioCallback(mCallback.get());
      break;
    }
    case AudioSourceKind::Headless: mHeadlessDriver.stop(); break;
  }
  // Stored only after the callback is removed or the driver stopped, because startAudioSource
  // refuses to run while the kind is anything but None.
  mAudioSource.store(static_cast<int32_t>(AudioSourceKind::None));
}

}  // namespace orvane
