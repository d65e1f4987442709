// Audio input on or off under a running engine. The World's input bus
// count changes with it, so every change is a forced cold switch; asking
// for the count in force, or for more than the device has when it already
// runs with all of them, changes nothing.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_switch_planning.h"
#include "engine/host/devices/device_vocabulary.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"

namespace orvane {

std::string DeviceSession::enableInputs(int32_t count, int32_t* inForce) {
  if (!MessageThread::isCurrent())
    return onDeviceThread(std::string("engine shutting down"), [&] { return enableInputs(count, inForce); });
  std::string input;
  const char* source = "disable";
  std::string openType;
  // Held to the end: the configured counts are the device's, and every
  // write of them (here, in the switch, on its rollback) is under it.
  std::unique_lock<std::recursive_mutex> lock;
  if (!tryLockDevice(lock, 1, 0)) return kSwapBusyError;
  if (juce::AudioIODevice* device = mDeviceManager ? mDeviceManager->getCurrentAudioDevice() : nullptr)
    openType = device->getTypeName().toStdString();
  if (count != 0) {
    input = mLastInputDeviceName;
    source = input.empty() ? "none" : "mLastInputDeviceName";
    // The device the switch pairs caps the count: a count it cannot open
    // would rebuild the World for the inputs already in force.
    std::string paired = input;
    if (paired.empty() && mDeviceManager) {
      paired = mDeviceManager->getAudioDeviceSetup().inputDeviceName.toStdString();
      if (juce::AudioIODeviceType* type = mDeviceManager->getCurrentDeviceTypeObject(); paired.empty() && type) {
        const juce::StringArray inputs = type->getDeviceNames(true);
        if (!inputs.isEmpty()) paired = inputs[0].toStdString();
      }
    }
    int32_t probed = -1;
    if (mDeviceManager && !paired.empty()) {
      const std::string driver =
          openType.empty() ? mDeviceManager->getCurrentAudioDeviceType().toStdString() : openType;
      probed = probeChannelCount(paired, true, driver);
    }
    count = inputChannelCount(count, mRequests.inputCount, probed);
    // The World's inputs take the audio buses after its outputs: asking
    // for more than are left would leave no World at all.
    const int32_t room = std::max(0, mHost.options().numAudioBuses - std::max(0, mLive.numOutputs));
    if (count > room) {
      platform::hostLog("[enable-inputs] %d input channels capped to %d (audio buses less outputs)\n", count, room);
      count = room;
    }
  }
  // Whatever the outcome, the caller learns the count in force.
  struct TellCount {
    int32_t* out;
    const int32_t& count;
    ~TellCount() {
      if (out) *out = count;
    }
  } tell{inForce, mLive.numInputs};
  if (count == mLive.numInputs) return {};
  if (count == 0 && openType == kAsioDriver) {
    platform::hostLog("[enable-inputs] refusing disable on ASIO (would crash the driver)\n");
    return "Cannot disable input on ASIO \u2014 ASIO drivers are full-duplex by spec. Switch driver to Windows Audio "
           "/ DirectSound to run output-only.";
  }

  const int32_t savedInputs = mLive.numInputs;
  mLive.numInputs = count;
  platform::hostLog("[enable-inputs] resolved input='%s' (source=%s) channels=%d\n",
                    platform::ClientText(input).c_str(), source, count);

  const SwapResult result = switchDevice({.input = count < 1 ? std::string(kNoInputDevice) : input, .forceCold = true});
  if (result.success && result.error.empty()) return {};
  // A rebuild that fell back to safe defaults put the counts it runs with in
  // place; the client is told why its count is not the one in force.
  if (result.success) return result.error;
  mLive.numInputs = savedInputs;
  return result.error;
}

}  // namespace orvane
