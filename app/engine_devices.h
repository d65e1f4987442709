// The engine's device records as the program prints them: the open device
// for the banner, and the devices and drivers the machine offers, which the
// program reads before any engine runs.
//
// The open device is read through a DeviceCatalog of its own over the
// session's device manager and device mutex (the read leaves the session's
// cache as it was) and with the running World's block size, where the
// session's own reads use the configuration's. The listing and the driver
// names come from a device manager of their own that opens no device: an
// engine booted only to list would open the default device and run its
// World on it (on a device that does not pace itself, a real-time core for
// nothing).
#pragma once

#include <string>
#include <vector>

#include "engine/host/devices/device_entry.h"

namespace orvane {

class OrvaneEngine;

// The open device; empty without a device manager or an open device.
[[nodiscard]] DeviceInfo engineDeviceInfo(OrvaneEngine& engine);
// Every device of every driver, each driver scanned first; no device is
// opened. On the message thread.
[[nodiscard]] std::vector<DeviceEntry> machineDeviceList();
// The names of the drivers this build's device layer offers ("ALSA",
// "JACK"), whether or not any device of theirs is there. On the message
// thread.
[[nodiscard]] std::vector<std::string> audioDriverNames();

}  // namespace orvane
