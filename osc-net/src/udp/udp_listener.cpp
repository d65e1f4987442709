#include "osc-net/src/udp/udp_listener.h"

#include <string>
#include <string_view>
#include <vector>

#include "osc-net/src/udp/udp_bind.h"
#include "osc/src/osc/utf8.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"
#include "platform/socket_address.h"

namespace orvane::osc_net {
namespace {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::UdpSocket;

constexpr const char* kIngressThreadName = "ov-osc-ingress";
// The room the command socket asks for its waiting datagrams (the system
// doubles it; without the privilege to pass net.core.rmem_max, that caps it).
constexpr int kCommandReceiveBufferBytes = 4 << 20;

std::string bindFailedLine(std::string_view address, uint32_t port, const std::string& error) {
  return "[osc] ingress bind " + std::string(platform::ClientText(address).c_str()) + ":" + std::to_string(port) +
         " failed: " + error + "\n";
}

// The sockets for a non-empty address: one, or none after the failure line.
std::vector<UdpSocket> bindNamed(std::string_view address, uint16_t port) {
  std::string error;
  UdpSocket socket;
  const auto literal = platform::parseIpLiteral(address, port);
  if (literal && literal->family == AddressFamily::IPv6) {
    socket = bind_udp_v6_only(*literal, &error);
  } else {
    socket = bind_udp_host(address, port, &error);
  }
  std::vector<UdpSocket> sockets;
  if (socket.isOpen()) {
    sockets.push_back(std::move(socket));
  } else {
    platform::hostLogText(bindFailedLine(address, port, error));
  }
  return sockets;
}

// The sockets for the empty address: 0.0.0.0 and the IPv6 unspecified
// address on the same port, IPv4 first; each failure has its own line.
std::vector<UdpSocket> bindEveryInterface(uint16_t port) {
  std::vector<UdpSocket> sockets;
  std::string error;
  UdpSocket v4 = UdpSocket::bind(platform::ipv4Any(port), false, &error);
  if (v4.isOpen()) {
    sockets.push_back(std::move(v4));
  } else {
    platform::hostLogText("[osc] ingress IPv4 bind on port " + std::to_string(port) + " failed: " + error + "\n");
  }
  UdpSocket v6 = bind_udp_v6_only(platform::ipv6Any(port), &error);
  if (v6.isOpen()) {
    sockets.push_back(std::move(v6));
  } else {
    platform::hostLogText("[osc] ingress IPv6 bind on port " + std::to_string(port) + " failed: " + error + "\n");
  }
  return sockets;
}

}  // namespace

std::unique_ptr<UdpListener> UdpListener::start(uint32_t port, std::string_view address, Handler handler) {
  if (port < 1 || port > 65535) return nullptr;
  const auto port16 = static_cast<uint16_t>(port);
  if (!osc_codec::utf8_is_valid(address)) {
    // Taking broken text for the empty address would open the command port
    // on every interface when the caller asked for one address.
    platform::hostLogText(bindFailedLine(address, port, "the address is not valid UTF-8"));
    return nullptr;
  }

  std::vector<UdpSocket> sockets = address.empty() ? bindEveryInterface(port16) : bindNamed(address, port16);
  if (sockets.empty()) return nullptr;

  std::unique_ptr<UdpListener> listener(new UdpListener);
  // Each thread holds its own copy of the handler. A socket the system gives
  // no thread is closed, as one that could not be bound: the listener goes
  // on with the other, and with none the command port is not served.
  for (UdpSocket& socket : sockets) {
    // A burst of small datagrams (a client's thousands of "/c_set") must
    // wait in the socket while the thread hands the ones before it on: the
    // system's default room (about 200 KiB, a few hundred datagrams) loses
    // the rest of the burst before the server sees it.
    (void)socket.setReceiveBufferBytes(kCommandReceiveBufferBytes);
    const SocketAddress local = socket.localAddress().value_or(SocketAddress{});
    const std::string where = platform::ipText(local) + " port " + std::to_string(port);
    const platform::ThreadStart started = listener->mThreads.start(
        std::move(socket), kIngressThreadName, [handler](const UdpSocket& s, const std::atomic<bool>& stop) {
          receive_datagrams(s, stop, [&](std::span<const uint8_t> data, const SocketAddress& from) {
            const std::string host = platform::ipText(from);
            if (handler) handler(host, from.port, data);
          });
        });
    if (!started)
      platform::hostLogText("[osc] ingress on " + where + ": no thread to receive: " + started.reason() + "\n");
  }
  if (listener->threadCount() == 0) return nullptr;
  return listener;
}

}  // namespace orvane::osc_net
