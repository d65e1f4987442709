#include "engine/host/devices/device_manager_call.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <mutex>
#include <utility>
#include <vector>

#include "engine/host/devices/jack_device_opens.h"
#include "platform/process_signals.h"

namespace orvane {
namespace {

// Managers that abandoned calls left, until they are closed and deleted:
// on the message thread while the program runs, by the shutdown at the
// latest (the message loop has ended by then). Never destroyed: a call's
// thread may hand one over while the process's statics go.
struct LeftManagers {
  std::mutex mutex;
  std::vector<juce::AudioDeviceManager*> managers;
};
LeftManagers& leftManagers() {
  static LeftManagers* const left = new LeftManagers;
  return *left;
}

std::vector<juce::AudioDeviceManager*> takeLeftManagers() {
  LeftManagers& left = leftManagers();
  const std::lock_guard<std::mutex> lock(left.mutex);
  return std::exchange(left.managers, {});
}

}  // namespace

void disposeOfManager(juce::AudioDeviceManager* manager, const MessageThread& road) {
  {
    LeftManagers& left = leftManagers();
    const std::lock_guard<std::mutex> lock(left.mutex);
    left.managers.push_back(manager);
  }
  (void)road.post([road] {
    // Once a quit is requested a device change's call is refused, and the
    // close is the shutdown's.
    disposeOfLeftManagers(platform::quitRequested() ? platform::kShutdownCallLimit : platform::kDeviceCallLimit, road);
  });
}

void disposeOfLeftManagers(platform::DeviceCallLimit limit, const MessageThread& road) {
  for (juce::AudioDeviceManager* manager : takeLeftManagers()) {
    std::unique_ptr<juce::AudioDeviceManager> owner(manager);
    const platform::DeviceCall closed = callDeviceManager(
        "close", owner, [](juce::AudioDeviceManager& m) { closeManagerDevice(m); }, limit, road);
    // A close that never ran leaves the device open: deleting the manager
    // here would close it without a bound. It waits for the next disposal.
    if (platform::neverRan(closed)) {
      const std::lock_guard<std::mutex> lock(leftManagers().mutex);
      leftManagers().managers.push_back(owner.release());
    }
  }
}

platform::DeviceCall callDeviceManager(const char* what, std::unique_ptr<juce::AudioDeviceManager>& owner,
                                       std::function<void(juce::AudioDeviceManager&)> call,
                                       platform::DeviceCallLimit limit, const MessageThread& road) {
  juce::AudioDeviceManager* manager = owner.get();
  if (manager == nullptr) return platform::DeviceCall::Refused;
  const platform::DeviceCall outcome = platform::callDeviceServer(
      what,
      [manager, call = std::move(call)] {
        const JackOpensHeld held(manager->getCurrentAudioDevice());
        call(*manager);
      },
      limit, [manager, road] { disposeOfManager(manager, road); });
  if (outcome == platform::DeviceCall::Abandoned) (void)owner.release();
  return outcome;
}

}  // namespace orvane
