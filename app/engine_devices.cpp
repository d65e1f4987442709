#include "app/engine_devices.h"

#include "engine/host/devices/device_catalog.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/engine_world.h"

namespace orvane {

DeviceInfo engineDeviceInfo(OrvaneEngine& engine) {
  DeviceCatalog catalog(engine.devices().deviceMutex());
  return catalog.getDeviceInfo(engine.devices().deviceManager(), engine_timing().blockSize);
}

std::vector<DeviceEntry> engineDeviceList(OrvaneEngine& engine) {
  DeviceCatalog catalog(engine.devices().deviceMutex());
  return catalog.listDevices(engine.devices().deviceManager(), true);
}

}  // namespace orvane
