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
  if (!knownLocked(device)) mFound.push_back(device);
  return mAnyStarted && mStarted == device;
}

bool UnpacedDevices::knownLocked(const DeviceIdentity& device) const {
  return std::find(mFound.begin(), mFound.end(), device) != mFound.end();
}

}  // namespace orvane
