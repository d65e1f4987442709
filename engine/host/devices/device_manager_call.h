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

// Hands over a manager that a call left once it returned, to be closed
// (within a bound) and deleted on the message thread, posted by road: a
// device a late open left running does not stay open. One the message
// thread does not get to waits for the shutdown.
void disposeOfManager(juce::AudioDeviceManager* manager, const MessageThread& road);

// Closes, within the limit, and deletes the managers handed over that are
// still waiting. The shutdown calls it once the abandoned calls have
// returned (platform::awaitAbandonedCalls); a close abandoned again hands
// its manager over again.
void disposeOfLeftManagers(platform::DeviceCallLimit limit, const MessageThread& road);

// callDeviceServer on the manager the caller owns (not empty). When the
// call is abandoned the manager goes with it: owner is emptied, and once the
// call has returned the manager is closed (within the limit) and deleted on
// the message thread (disposeOfManager). Refused leaves owner as it was.
platform::DeviceCall callDeviceManager(const char* what, std::unique_ptr<juce::AudioDeviceManager>& owner,
                                       std::function<void(juce::AudioDeviceManager&)> call,
                                       platform::DeviceCallLimit limit, const MessageThread& road);

}  // namespace orvane
