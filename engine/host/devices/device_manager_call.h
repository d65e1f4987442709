// A call on JUCE's device manager that may wait on the device's server,
// made with a bound (platform/device_server_call.h).
//
//   if (callDeviceManager("close", manager, [](auto& m) { m.closeAudioDevice(); }, platform::kDeviceCallLimit,
//                         messageThread) == platform::DeviceCall::Abandoned)
//     ...;  // manager is empty: the engine goes on as if the device had gone
#pragma once

#include <functional>
#include <memory>

#include "engine/host/message_thread.h"
#include "platform/device_server_call.h"

namespace juce {
class AudioDeviceManager;
}

namespace orvane {

// callDeviceServer on the manager the caller owns (not empty). When the
// call is abandoned the manager goes with it: owner is emptied, and once the
// call has returned the manager is closed (within the limit) and deleted on
// the message thread (posted by road), so that a device a late open left
// running does not stay open. Refused leaves owner as it was.
platform::DeviceCall callDeviceManager(const char* what, std::unique_ptr<juce::AudioDeviceManager>& owner,
                                       std::function<void(juce::AudioDeviceManager&)> call,
                                       platform::DeviceCallLimit limit, const MessageThread& road);

}  // namespace orvane
