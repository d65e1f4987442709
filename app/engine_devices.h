// The engine's device records as the program prints them: the open device
// for the banner and the device list for "--list-devices".
//
// The engine object does not offer these two reads itself yet; until it does
// they are made through a DeviceCatalog over the engine's own device manager
// and device mutex, which is what the engine's reads will do. Replace both
// with OrvaneEngine::getDeviceInfo and OrvaneEngine::listDevices when those
// exist.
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
