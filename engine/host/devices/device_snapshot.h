// DeviceSnapshot: the audio devices as the threads that answer clients see
// them. Those threads must not wait for the device mutex: a cold switch holds
// it while it waits for the gateway to park, and a recovery replaces the
// device manager under it. So whoever changes the devices (under the device
// mutex) builds a new snapshot when the change is done and publishes it; a
// reader takes the current one under a lock held only to copy a pointer, and
// reads a value that nobody changes after it was published. The session's
// live settings (the rate, buffer size and channel counts the device runs
// at, and the pinned device) travel in it.
//
//   PublishedDeviceSnapshot published;
//   published.publish(snapshot);                    // device thread, mutex held
//   const auto now = published.read();              // gateway, never waits long
//   reply(now->open.name, now->open.sampleRate, now->live.pinnedDevice);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/devices/device_entry.h"
#include "engine/host/devices/live_device_settings.h"

namespace orvane {

struct DeviceSnapshot {
  DeviceInfo open;                   // the open device; empty texts and zeros when none
  std::string driver;                // the open device's type, else the manager's; empty without one
  LiveDeviceSettings live;           // what the device runs at, as the change left it
  std::vector<DeviceEntry> devices;  // every device of every driver, as last listed
  std::vector<std::string> drivers;  // the driver types that offer an output device
};

class PublishedDeviceSnapshot {
 public:
  PublishedDeviceSnapshot() = default;
  PublishedDeviceSnapshot(const PublishedDeviceSnapshot&) = delete;
  PublishedDeviceSnapshot& operator=(const PublishedDeviceSnapshot&) = delete;

  // The last snapshot published; an empty one (no device, no driver) before
  // the first. Never null.
  [[nodiscard]] std::shared_ptr<const DeviceSnapshot> read() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrent;
  }

  void publish(DeviceSnapshot snapshot) {
    auto next = std::make_shared<const DeviceSnapshot>(std::move(snapshot));
    std::lock_guard<std::mutex> lock(mMutex);
    // The previous one goes outside the lock, here or with its last reader.
    mCurrent.swap(next);
  }

 private:
  mutable std::mutex mMutex;
  std::shared_ptr<const DeviceSnapshot> mCurrent = std::make_shared<const DeviceSnapshot>();
};

}  // namespace orvane
