#include "engine/host/devices/device_manager_call.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace orvane {
namespace {

// Closes and deletes, on the message thread, a manager whose abandoned call
// has returned.
void disposeOfManager(juce::AudioDeviceManager* manager, const MessageThread& road) {
  (void)road.post([manager, road] {
    std::unique_ptr<juce::AudioDeviceManager> owner(manager);
    const platform::DeviceCall closed = callDeviceManager(
        "close", owner, [](juce::AudioDeviceManager& m) { m.closeAudioDevice(); }, platform::kDeviceCallLimit, road);
    // A close that never ran leaves the device open: deleting the manager
    // here would close it without a bound.
    if (platform::neverRan(closed)) (void)owner.release();
  });
}

}  // namespace

platform::DeviceCall callDeviceManager(const char* what, std::unique_ptr<juce::AudioDeviceManager>& owner,
                                       std::function<void(juce::AudioDeviceManager&)> call,
                                       platform::DeviceCallLimit limit, const MessageThread& road) {
  juce::AudioDeviceManager* manager = owner.get();
  if (manager == nullptr) return platform::DeviceCall::Refused;
  const platform::DeviceCall outcome = platform::callDeviceServer(
      what, [manager, call = std::move(call)] { call(*manager); }, limit,
      [manager, road] { disposeOfManager(manager, road); });
  if (outcome == platform::DeviceCall::Abandoned) (void)owner.release();
  return outcome;
}

}  // namespace orvane
