#include "transport/udp_osc_transport.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "osc-net/src/ffi/osc_net.h"
#include "osc-net/src/ffi/udp_listener.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

// The sender is made for replies only; nothing ever arrives on it.
void ignorePacket(void* /*context*/, uint32_t /*kind*/, const uint8_t* /*bytes*/, uint32_t /*length*/) {}

}  // namespace

UdpOscTransport::UdpOscTransport() : mSender(osc_net::osc_net_create(nullptr, &ignorePacket)) {}

UdpOscTransport::~UdpOscTransport() {
  stop();
  osc_net::osc_net_destroy(mSender);
}

void UdpOscTransport::start() {
  if (mListener) return;
  mListener = osc_net::osc_udp_listener_start(this, &UdpOscTransport::onUdpPacket, static_cast<uint32_t>(mPort),
                                              mBindAddress.data(), static_cast<uint32_t>(mBindAddress.size()));
  if (!mListener) platform::hostLogText("[osc] failed to bind control port " + std::to_string(mPort) + "\n");
}

void UdpOscTransport::stop() {
  if (!mListener) return;
  osc_net::osc_udp_listener_stop(mListener);
  mListener = nullptr;
}

void UdpOscTransport::onUdpPacket(void* context, const char* host, uint32_t hostLength, uint16_t port,
                                  const uint8_t* data, uint32_t length) {
  auto* self = static_cast<UdpOscTransport*>(context);
  const uint32_t id = self->mClients.lookup(std::string_view(host, hostLength), port);
  if (self->mHandler) self->mHandler(data, length, id);
}

void UdpOscTransport::sendTo(const UdpEndpoint& to, const uint8_t* data, uint32_t length) const {
  if (!mSender || to.host.empty() || to.port < 1) return;
  osc_net::osc_net_send_to(mSender, to.host.data(), static_cast<uint32_t>(to.host.size()),
                           static_cast<uint32_t>(to.port), data, length);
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
