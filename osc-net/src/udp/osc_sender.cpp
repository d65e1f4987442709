#include "osc-net/src/udp/osc_sender.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "osc/src/osc/utf8.h"
#include "platform/host_log.h"

namespace orvane::osc_net {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::UdpSocket;

OscSender::OscSender(NameLookups::Resolver resolver)
    : mV4(UdpSocket::bind(platform::ipv4Any(0), false)), mV6(UdpSocket::bind(platform::ipv6Any(0), true)) {
  if (!mV4.isOpen() && !mV6.isOpen()) platform::hostLogText("[osc] failed to open any outbound socket\n");
  mLookups =
      std::make_unique<NameLookups>([this](std::span<const SocketAddress> addresses,
                                           std::span<const uint8_t> data) { (void)sendToFirstUsable(addresses, data); },
                                    std::move(resolver));
}

OscSender::~OscSender() {
  // No lookup sends through the sockets from here on.
  mLookups.reset();
}

const UdpSocket& OscSender::socket(AddressFamily family) const { return family == AddressFamily::IPv4 ? mV4 : mV6; }

void OscSender::closeSocket(AddressFamily family) { (family == AddressFamily::IPv4 ? mV4 : mV6).close(); }

std::optional<size_t> OscSender::sendToFirstUsable(std::span<const SocketAddress> addresses,
                                                   std::span<const uint8_t> data) const {
  for (size_t i = 0; i < addresses.size(); ++i) {
    const UdpSocket& s = socket(addresses[i].family);
    if (!s.isOpen()) continue;
    // Failure is the caller's to ignore: a datagram is sent once, never
    // retried to another address.
    s.sendTo(addresses[i], data);
    return i;
  }
  return std::nullopt;
}

void OscSender::sendTo(std::string_view host, uint32_t port, std::span<const uint8_t> data) {
  if (port < 1 || port > 65535) return;
  if (!osc_codec::utf8_is_valid(host)) return;
  data = data.first(std::min<size_t>(data.size(), std::numeric_limits<int32_t>::max()));
  // An address literal is sent at once; a name is looked up off the
  // caller's thread, which may be the one that answers every client.
  if (const auto literal = platform::parseIpLiteral(host, static_cast<uint16_t>(port))) {
    (void)sendToFirstUsable(std::span(&*literal, 1), data);
    return;
  }
  if (host.find('\0') != std::string_view::npos) return;
  mLookups->submit(std::string(host), static_cast<uint16_t>(port), std::vector<uint8_t>(data.begin(), data.end()));
}

}  // namespace orvane::osc_net
