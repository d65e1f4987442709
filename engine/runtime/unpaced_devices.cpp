#include "engine/runtime/unpaced_devices.h"

#include <algorithm>

namespace orvane {

bool UnpacedDevices::starting(const DeviceIdentity& device) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStarted = device;
  mAnyStarted = true;
  return knownLocked(device);
}

bool UnpacedDevices::found(const DeviceIdentity& device) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!keptForGood(device)) return mAnyStarted && mStarted == device;
  if (!knownLocked(device)) mFound.push_back(device);
  return mAnyStarted && mStarted == device;
}

bool UnpacedDevices::keptForGood(const DeviceIdentity& device) {
  // A JACK device keeps its server's time and races only while the server
  // freewheels (an export, say), which ends by itself: its pacing lasts
  // until its next start, where it is judged afresh, so that a live
  // session's JACK thread is never held at normal priority for good.
  return device.driver != "JACK";
}

bool UnpacedDevices::knownLocked(const DeviceIdentity& device) const {
  return std::find(mFound.begin(), mFound.end(), device) != mFound.end();
}

}  // namespace orvane
