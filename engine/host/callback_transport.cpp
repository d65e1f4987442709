/*
 * Passes outgoing packets to the sink through deliver, while the subscriber lists are kept apart
 * from delivery.
 */
#include "engine/host/callback_transport.h"

namespace orvane {

bool CallbackTransport::deliver(const uint8_t* data, uint32_t length) const {
  // Two cases: no sink was given, or the function it points to is empty and would throw when
  // called.
  if (!mSink || !*mSink) return false;
  (*mSink)(data, length);
  return true;
}

bool CallbackTransport::sendReply(uint32_t /*clientId*/, const uint8_t* data, uint32_t length, bool notification) {
  if (notification) return false;
  return deliver(data, length);
}

void CallbackTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  if (topic == Topic::Clock || exceptClient != kNoClient) return;
  deliver(data, length);
}

bool CallbackTransport::subscribe(Topic topic, uint32_t clientId) {
  return topic != Topic::Clock && mIds[topic].add(clientId);
}

void CallbackTransport::subscribePort(Topic topic, int32_t port) {
  if (topic != Topic::Clock) (void)mPorts[topic].add(port);
}

// Ports go too, since hasSubscribers counts a port alone as a subscriber.
void CallbackTransport::unsubscribeAll(Topic topic) {
  mIds[topic].clear();
  mPorts[topic].clear();
}

CallbackTransport::Counts CallbackTransport::counts() const {
  // Filled by position, so the order must match the fields of Counts.
  return Counts{mIds[Topic::Notify].size(), mPorts[Topic::Notify].size(), mIds[Topic::Midi].size(),
                mIds[Topic::Gamepad].size(), mIds[Topic::Osc].size()};
}

}  // namespace orvane
