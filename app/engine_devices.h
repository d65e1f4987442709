// The engine's device records as the program prints them: the open device
// for the banner and the device list for "--list-devices".
//
// They are made through a DeviceCatalog of their own over the session's
// device manager and device mutex (their listing leaves the session's cache
// as it was) and with the running World's block size, where the session's
// own reads use the configuration's.
#pragma once

#include <vector>

#include "engine/host/devices/device_entry.h"

namespace orvane {

class OrvaneEngine;

// The open device; empty without a device manager or an open device.
[[nodiscard]] DeviceInfo engineDeviceInfo(OrvaneEngine& engine);
// Every device of every driver, each driver rescanned first.
[[nodiscard]] std::vector<DeviceEntry> engineDeviceList(OrvaneEngine& engine);

}  // namespace orvane
