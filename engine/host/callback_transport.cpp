#include "engine/host/callback_transport.h"

namespace orvane {

bool CallbackTransport::deliver(const uint8_t* data, uint32_t length) const {
  if (!mSink || !*mSink) return false;
  (*mSink)(data, length);
  return true;
}

bool CallbackTransport::insert(std::set<uint32_t>& ids, uint32_t id) {
  std::lock_guard<std::mutex> lock(mMutex);
  const bool added = ids.insert(id).second;
  recountNotify();
  return added;
}

void CallbackTransport::erase(std::set<uint32_t>& ids, uint32_t id) {
  std::lock_guard<std::mutex> lock(mMutex);
  ids.erase(id);
  recountNotify();
}

void CallbackTransport::recountNotify() { mNotifyCount.store(mNotifyIds.size() + mNotifyPorts.size()); }

bool CallbackTransport::sendReply(uint32_t /*clientId*/, const uint8_t* data, uint32_t length, bool notification) {
  if (notification) return false;
  return deliver(data, length);
}

void CallbackTransport::broadcastNotify(const uint8_t* data, uint32_t length) { deliver(data, length); }
void CallbackTransport::broadcastNotifyExcept(uint32_t clientId, const uint8_t* data, uint32_t length) {
  if (clientId == 0) deliver(data, length);
}
void CallbackTransport::broadcastClock(const uint8_t*, uint32_t) {}
bool CallbackTransport::hasNotifySubscribers() { return mNotifyCount.load() != 0; }
bool CallbackTransport::subscribeNotify(uint32_t id) { return insert(mNotifyIds, id); }

void CallbackTransport::subscribeNotifyPort(int32_t port) {
  std::lock_guard<std::mutex> lock(mMutex);
  mNotifyPorts.insert(port);
  recountNotify();
}

void CallbackTransport::unsubscribeNotify(uint32_t id) { erase(mNotifyIds, id); }

void CallbackTransport::clearNotifySubscribers() {
  std::lock_guard<std::mutex> lock(mMutex);
  mNotifyIds.clear();
  mNotifyPorts.clear();
  recountNotify();
}

bool CallbackTransport::subscribeClock(uint32_t) { return false; }
void CallbackTransport::unsubscribeClock(uint32_t) {}
void CallbackTransport::broadcastMidi(const uint8_t* data, uint32_t length) { deliver(data, length); }
bool CallbackTransport::subscribeMidi(uint32_t id) { return insert(mMidiIds, id); }
void CallbackTransport::unsubscribeMidi(uint32_t id) { erase(mMidiIds, id); }
void CallbackTransport::broadcastGamepad(const uint8_t* data, uint32_t length) { deliver(data, length); }
bool CallbackTransport::subscribeGamepad(uint32_t id) { return insert(mGamepadIds, id); }
void CallbackTransport::unsubscribeGamepad(uint32_t id) { erase(mGamepadIds, id); }
void CallbackTransport::broadcastOsc(const uint8_t* data, uint32_t length) { deliver(data, length); }
bool CallbackTransport::subscribeOsc(uint32_t id) { return insert(mOscIds, id); }
void CallbackTransport::unsubscribeOsc(uint32_t id) { erase(mOscIds, id); }

CallbackTransport::Counts CallbackTransport::counts() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return Counts{mNotifyIds.size(), mNotifyPorts.size(), mMidiIds.size(), mGamepadIds.size(), mOscIds.size()};
}

}  // namespace orvane
