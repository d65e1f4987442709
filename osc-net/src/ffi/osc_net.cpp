#include "osc-net/src/ffi/osc_net.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "osc-net/src/ffi/osc_log.h"
#include "osc-net/src/ffi/osc_net_handle.h"
#include "osc/src/osc/utf8.h"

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
    osc_log_line("[osc] failed to open any outbound socket\n");
  }
  return handle;
}

void osc_net_destroy(OscNetHandle* handle) {
  // The cue server goes first: its threads hold the handle's callback and
  // cues-on flag until they have been joined.
  if (handle) handle->cueServer.reset();
  delete handle;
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
  const auto resolved = platform::resolveHost(hostText, static_cast<uint16_t>(port));
  if (resolved.addresses.empty()) return;
  const size_t length = std::min<size_t>(dataLength, std::numeric_limits<int32_t>::max());
  send_to_first_usable(*handle, resolved.addresses, {data, length});
}

}  // namespace orvane::osc_net
