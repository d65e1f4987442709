#include "osc-net/src/ffi/osc_net.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "osc-net/src/ffi/osc_net_handle.h"
#include "osc/src/osc/utf8.h"
#include "platform/host_log.h"

namespace orvane::osc_net {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::UdpSocket;

OscNetHandle* osc_net_create(void* context, OscPacketCallback callback) {
  auto* handle = new OscNetHandle;
  handle->callback = callback;
  handle->context = context;
  handle->v4 = UdpSocket::bind(platform::ipv4Any(0), false);
  handle->v6 = UdpSocket::bind(platform::ipv6Any(0), true);
  if (!handle->v4.isOpen() && !handle->v6.isOpen()) {
    platform::hostLogText("[osc] failed to open any outbound socket\n");
  }
  handle->lookups = make_name_lookups(*handle);
  return handle;
}

void osc_net_destroy(OscNetHandle* handle) {
  if (!handle) return;
  // No lookup sends through the sockets from here on.
  handle->lookups.reset();
  // The cue server goes next: its threads hold the handle's callback and
  // cues-on flag until they have been joined.
  handle->cueServer.reset();
  delete handle;
}

std::unique_ptr<NameLookups> make_name_lookups(OscNetHandle& handle, NameLookups::Resolver resolver) {
  return std::make_unique<NameLookups>(
      [&handle](std::span<const SocketAddress> addresses, std::span<const uint8_t> data) {
        (void)send_to_first_usable(handle, addresses, data);
      },
      std::move(resolver));
}

std::optional<size_t> send_to_first_usable(const OscNetHandle& handle, std::span<const SocketAddress> addresses,
                                           std::span<const uint8_t> data) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    const UdpSocket& socket = addresses[i].family == AddressFamily::IPv4 ? handle.v4 : handle.v6;
    if (!socket.isOpen()) continue;
    // Failure is the caller's to ignore: a datagram is sent once, never
    // retried to another address.
    socket.sendTo(addresses[i], data);
    return i;
  }
  return std::nullopt;
}

void osc_net_send_to(OscNetHandle* handle, const char* host, uint32_t hostLength, uint32_t port, const uint8_t* data,
                     uint32_t dataLength) {
  if (!handle || !host || !data || port < 1 || port > 65535) return;
  const std::string_view hostText(host, hostLength);
  if (!osc::utf8_is_valid(hostText)) return;
  const size_t length = std::min<size_t>(dataLength, std::numeric_limits<int32_t>::max());
  // An address literal is sent at once; a name is looked up off the
  // caller's thread, which may be the one that answers every client.
  if (const auto literal = platform::parseIpLiteral(hostText, static_cast<uint16_t>(port))) {
    send_to_first_usable(*handle, std::span(&*literal, 1), {data, length});
    return;
  }
  if (hostText.find('\0') != std::string_view::npos) return;
  if (handle->lookups)
    handle->lookups->submit(std::string(hostText), static_cast<uint16_t>(port),
                            std::vector<uint8_t>(data, data + length));
}

}  // namespace orvane::osc_net
