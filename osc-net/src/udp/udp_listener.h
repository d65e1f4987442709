// The UDP command listener: receives the command datagrams of the default
// transport on its own threads ("ov-osc-ingress", one per bound socket) and
// hands each one, with its sender, to a handler. It does not decode OSC and
// sends nothing; replies leave through an OscSender (osc_sender.h).
//
// Failures are "[osc] " lines on the standard error stream and no listener.
//
// Usage:
//   auto listener = UdpListener::start(57110, "127.0.0.1", [&](std::string_view host, uint16_t port,
//                                                              std::span<const uint8_t> data) { ... });
//   if (!listener) ...;  // nothing could be bound
//   listener.reset();    // stops it
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "osc-net/src/udp/receive_threads.h"
#include "platform/socket_address.h"

namespace orvane::osc_net {

class UdpListener {
 public:
  // Called for every datagram. host is the sender's IP address as text
  // without brackets, port or zone: dotted decimal for IPv4, the RFC 5952
  // form for IPv6 ("::ffff:" and dotted decimal for an IPv4-mapped one). Both
  // are valid only during the call. With an empty bind address two threads
  // call it, possibly at the same time, so it must be safe for that.
  using Handler = std::function<void(std::string_view host, uint16_t port, std::span<const uint8_t> data)>;

  // Binds the port and starts the receive threads. The bind address:
  // - an IPv6 literal without brackets: one IPv6-only socket on it;
  // - any other non-empty text: an IPv4 literal or a host name, resolved, the
  //   first address that binds winning;
  // - empty: two sockets, 0.0.0.0 and the IPv6 unspecified address (IPv6
  //   only), on the same port; either may fail alone, and the listener goes
  //   on with the other.
  // A socket the system gives no receive thread is closed with a line that
  // says why ("[osc] ingress on ADDRESS port N: no thread to receive:
  // REASON"), as one that could not be bound.
  // Gives none, having printed why, when nothing could be bound or no thread
  // started; none without
  // a line for a port outside 1 to 65535; none with the "[osc] ingress bind"
  // line for an address that is not valid UTF-8 (it is not taken for the
  // empty address, which would listen on every interface).
  [[nodiscard]] static std::unique_ptr<UdpListener> start(uint32_t port, std::string_view bindAddress, Handler handler);

  // Stops the threads, waiting for each (about 100 ms at most, plus a
  // handler call in progress), and closes the sockets.
  ~UdpListener() = default;
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Receive threads started (IPv4 first when both families are bound).
  [[nodiscard]] size_t threadCount() const { return mThreads.size(); }
  // The address each thread's socket was bound to, in start order.
  [[nodiscard]] const std::vector<platform::SocketAddress>& boundAddresses() const { return mThreads.boundAddresses(); }

 private:
  UdpListener() = default;

  ReceiveThreads mThreads;
};

}  // namespace orvane::osc_net
