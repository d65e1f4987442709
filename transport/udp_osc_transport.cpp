/*
 * Received datagrams get their sender's id from mClients and go to the handler; a reply takes the
 * way back, from id to address. Replies and broadcasts meet in sendTo, which checks the size and
 * hands the bytes to mSender. The subscriber lists store addresses, not ids, so broadcast needs
 * the client table only to find the one client to leave out.
 */
#include "transport/udp_osc_transport.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osc-net/src/udp/osc_sender.h"
#include "osc-net/src/udp/udp_listener.h"
#include "platform/host_log.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "server/command_outcome.h"
#include "server/packet_writer.h"

namespace orvane {

namespace {

constexpr platform::DropLineText kOversizedText{"[osc] ", "UDP: ", "message", "messages",
                                                " larger than a datagram not sent"};

// The OSC address a message begins with (its text up to the first zero);
// empty when it has none.
std::string_view addressOf(const uint8_t* data, uint32_t length) {
  // Without a zero, find gives npos and the address is as long as the data, so the size test
  // yields an empty view; "/sync" in a 12-byte message gives 5 < 12 and passes.
  const auto* text = reinterpret_cast<const char*>(data);
  const std::string_view all(text, length);
  const std::string_view address = all.substr(0, all.find('\0'));
  return address.size() < all.size() && address.starts_with('/') ? address : std::string_view{};
}

}  // namespace

UdpOscTransport::UdpOscTransport() : mSender(std::make_unique<osc_net::OscSender>()), mOversized(kOversizedText) {}

UdpOscTransport::~UdpOscTransport() {
  // mClients is declared after mListener and so is destroyed before it: without this stop, a
  // receive thread could still call lookup on a table already gone.
  stop();
  mOversized.flushNow();
}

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

bool UdpOscTransport::sendTo(const UdpEndpoint& to, const uint8_t* data, uint32_t length) {
  // Nothing to send counts as done. False is kept for an oversized message, because sendReply
  // answers it with a "/fail".
  if (!data || to.host.empty() || to.port < 1) return true;
  // A host that is no address literal is sent to over IPv4 or IPv6: the
  // smaller bound holds for both.
  const std::optional<platform::SocketAddress> literal =
      platform::parseIpLiteral(to.host, static_cast<uint16_t>(std::min(to.port, 65535)));
  const size_t most = platform::udpPayloadMax(literal ? literal->family : platform::AddressFamily::IPv4);
  mOversized.flush();
  if (length > most) {
    mOversized.report();
    return false;
  }
  mSender->sendTo(to.host, static_cast<uint32_t>(to.port), std::span(data, length));
  return true;
}

bool UdpOscTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) {
  // The address is copied out of the table so that the send runs without
  // the table's mutex.
  const std::optional<UdpEndpoint> to = mClients.find(clientId);
  if (!to) return false;
  // A notification that is too large gets no "/fail", since nobody waits for it; true then means
  // only that the id was known.
  if (sendTo(*to, data, length) || notification) return true;
  // The client waits for this reply: it hears why none comes.
  const std::string reason = "reply of " + std::to_string(length) + " bytes is larger than a UDP datagram";
  const std::string_view address = addressOf(data, length);
  // OSC ends a string with one to four zeros, so the two texts grow by at most 8 bytes; "/fail"
  // padded to 8 and the type tags ",ss" padded to 4 bring that to 20, within the 32 spare bytes.
  std::vector<char> fail(address.size() + reason.size() + 32);
  PacketWriter w(fail.data(), fail.size());
  write_fail(w, address, reason.c_str());
  (void)sendTo(*to, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size()));
  return true;
}

void UdpOscTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  const EndpointSubscribers::List& list = mLists[topic];
  if (list.empty()) return;
  // An empty optional differs from every endpoint, so with kNoClient or an id no longer in the
  // table nobody is left out.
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
