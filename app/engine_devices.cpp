/*
 * Answers device questions through catalogs and device managers that last for one call; just the
 * open-device query touches the engine, taking its mutex and manager.
 */
#include "app/engine_devices.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <mutex>

#include "engine/host/devices/device_catalog.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/server_device_types.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/engine_world.h"

namespace orvane {

DeviceInfo engineDeviceInfo(OrvaneEngine& engine) {
  DeviceCatalog catalog(engine.devices().deviceMutex());
  return catalog.getDeviceInfo(engine.devices().deviceManager(), engine_timing().blockSize);
}

std::vector<DeviceEntry> machineDeviceList() {
  const std::unique_ptr<juce::AudioDeviceManager> manager = makeDeviceManager();
  // Nothing else uses this manager, so a mutex local to the call is enough.
  std::recursive_mutex listing;
  DeviceCatalog catalog(listing);
  return catalog.listDevices(manager.get(), true);
}

std::vector<std::string> audioDriverNames() {
  juce::OwnedArray<juce::AudioIODeviceType> types;
  // The temporary manager ends with this statement; the array owns the types and deletes them on
  // return.
  juce::AudioDeviceManager().createAudioDeviceTypes(types);
  std::vector<std::string> names;
  for (const juce::AudioIODeviceType* type : types) names.push_back(type->getTypeName().toStdString());
  return names;
}

}  // namespace orvane
