#include "transport/udp_osc_transport.h"

#include <optional>
#include <string>
#include <string_view>

#include "osc-net/src/udp/osc_sender.h"
#include "osc-net/src/udp/udp_listener.h"
#include "platform/host_log.h"

namespace orvane {

UdpOscTransport::UdpOscTransport() : mSender(std::make_unique<osc_net::OscSender>()) {}

UdpOscTransport::~UdpOscTransport() { stop(); }

void UdpOscTransport::start() {
  if (mListener) return;
  mListener = osc_net::UdpListener::start(
      static_cast<uint32_t>(mPort), mBindAddress,
      [this](std::string_view host, uint16_t port, std::span<const uint8_t> data) { onUdpPacket(host, port, data); });
  if (!mListener) platform::hostLogText("[osc] failed to bind control port " + std::to_string(mPort) + "\n");
}

void UdpOscTransport::stop() { mListener.reset(); }

void UdpOscTransport::onUdpPacket(std::string_view host, uint16_t port, std::span<const uint8_t> data) {
  const uint32_t id = mClients.lookup(host, port);
  if (mHandler) mHandler(data.data(), static_cast<uint32_t>(data.size()), id);
}

void UdpOscTransport::sendTo(const UdpEndpoint& to, const uint8_t* data, uint32_t length) const {
  if (!data || to.host.empty() || to.port < 1) return;
  mSender->sendTo(to.host, static_cast<uint32_t>(to.port), std::span(data, length));
}

bool UdpOscTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool /*notification*/) {
  // The address is copied out of the table so that the send runs without
  // the table's mutex.
  const std::optional<UdpEndpoint> to = mClients.find(clientId);
  if (!to) return false;
  sendTo(*to, data, length);
  return true;
}

void UdpOscTransport::broadcastTo(const SubscriberList& list, const uint8_t* data, uint32_t length,
                                  uint32_t exceptClient) const {
  if (list.empty()) return;
  const std::optional<UdpEndpoint> except = exceptClient != 0 ? mClients.find(exceptClient) : std::nullopt;
  for (const UdpEndpoint& to : list.snapshot()) {
    if (to != except) sendTo(to, data, length);
  }
}

void UdpOscTransport::subscribeNotifyPort(int32_t port) { (void)mNotify.add(UdpEndpoint{"127.0.0.1", port}); }

bool UdpOscTransport::subscribeById(SubscriberList& list, uint32_t clientId) {
  const std::optional<UdpEndpoint> address = mClients.find(clientId);
  if (!address) return false;
  // True only for a new subscriber: the bridges send their lists to those.
  return list.add(*address) == SubscriberList::AddResult::Added;
}

void UdpOscTransport::unsubscribeById(SubscriberList& list, uint32_t clientId) {
  if (const std::optional<UdpEndpoint> address = mClients.find(clientId)) list.remove(*address);
}

}  // namespace orvane
