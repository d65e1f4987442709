/*
 * Turns messages under one prefix into subscription changes or onCommand calls, and sends the
 * service's packets back through the egress. handleOsc stores the sender that deliver later reads
 * for Requester packets, while deliverTo takes its client explicitly.
 */
#include "engine/runtime/control_bridge.h"

#include <cstring>

#include "engine/runtime/subscribe_reply.h"
#include "osc/src/osc/wire_predicates.h"

namespace orvane {
// The reply address is built from mSubscribeAddress, so that member must stay declared before it:
// "/midi/" gives "/midi/notify/subscribe.reply".
ControlBridge::ControlBridge(const Settings& settings)
    : mSettings(settings),
      mSubscribeAddress(std::string(settings.prefix) + "notify/subscribe"),
      mUnsubscribeAddress(std::string(settings.prefix) + "notify/unsubscribe"),
      mSubscribeReplyAddress(mSubscribeAddress + ".reply") {}

// The view points into the packet and is valid only as long as its bytes.
std::string_view ControlBridge::addressOf(const uint8_t* packet, uint32_t size) {
  const char* text = reinterpret_cast<const char*>(packet);
  return std::string_view(text, ::strnlen(text, size));
}

bool ControlBridge::handleOsc(const DrainCallCtx& call, const uint8_t* packet, uint32_t size) {
  // The size test must come first and shortestCommand be no less than the prefix length, since
  // memcmp reads that many bytes.
  if (!packet || size < mSettings.shortestCommand ||
      std::memcmp(packet, mSettings.prefix.data(), mSettings.prefix.size()) != 0)
    return false;
  // Before anything is answered: the service's replies go to this client.
  mLastRequester.store(call.sourceId);
  // Loaded once, so the null checks and the calls below use the same pointer even if setEgress
  // runs meanwhile.
  OscEgress* out = mEgress.load();
  const std::string_view address = addressOf(packet, size);
  if (address == mSubscribeAddress) {
    const bool added = out && out->subscribe(mSettings.topic, call.sourceId);
    if (added) onSubscribed();
    sendSubscribeReply(out, call.sourceId, packet, size, mSubscribeReplyAddress.c_str());
  } else if (address == mUnsubscribeAddress) {
    if (out) out->unsubscribe(mSettings.topic, call.sourceId);
  } else {
    onCommand(address, packet, size);
  }
  return true;
}

void ControlBridge::deliver(Destination to, std::span<const uint8_t> bytes) {
  OscEgress* out = mEgress.load();
  if (!out || bytes.data() == nullptr) return;
  const auto length = static_cast<uint32_t>(bytes.size());
  if (to == Destination::Requester) {
    (void)out->reply(mLastRequester.load(), bytes.data(), length);
    return;
  }
  onBroadcast(bytes);
  (void)(out->*mSettings.broadcast)(bytes.data(), length);
}

void ControlBridge::deliverTo(uint32_t sourceId, std::span<const uint8_t> bytes) {
  OscEgress* out = mEgress.load();
  if (!out || bytes.data() == nullptr) return;
  (void)out->reply(sourceId, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool ControlBridge::loggable(const uint8_t* packet, uint32_t size) {
  // Zero needs its own test because 0 % 4 is 0; a size of 6 fails the modulo.
  return packet && size != 0 && size % 4 == 0 && size <= osc_codec::kLargestPacket;
}

}  // namespace orvane
