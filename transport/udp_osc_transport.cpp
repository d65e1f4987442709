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

bool UdpOscTransport::startBeforeBoot() {
  if (mPort < 1) return true;
  start();
  return listening();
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

void UdpOscTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  const EndpointSubscribers::List& list = mLists[topic];
  if (list.empty()) return;
  const std::optional<UdpEndpoint> except = exceptClient != kNoClient ? mClients.find(exceptClient) : std::nullopt;
  for (const UdpEndpoint& to : list.snapshot()) {
    if (to != except) sendTo(to, data, length);
  }
}

void UdpOscTransport::subscribePort(Topic topic, int32_t port) {
  const UdpEndpoint local{"127.0.0.1", port};
  if (local.addressable()) (void)mLists[topic].add(local);
}

bool UdpOscTransport::subscribe(Topic topic, uint32_t clientId) {
  const std::optional<UdpEndpoint> address = mClients.find(clientId);
  return address && address->addressable() && mLists[topic].add(*address);
}

void UdpOscTransport::unsubscribe(Topic topic, uint32_t clientId) {
  if (const std::optional<UdpEndpoint> address = mClients.find(clientId)) mLists[topic].remove(*address);
}

}  // namespace orvane
