// OscSender: outbound OSC datagrams, for replies, broadcasts and "/osc/send".
//
// It owns one IPv4 and one IPv6 UDP socket on ports the system picks (replies
// therefore leave from those ports, not from the port a command came in on)
// and the name lookups for sends to host names. Failures are silent or
// "[osc] " lines on the standard error stream; nothing throws past a send.
//
// Usage:
//   OscSender sender;
//   sender.sendTo("127.0.0.1", 57120, bytes);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "osc-net/src/udp/name_lookups.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net {

class OscSender {
 public:
  // Always gives a sender, also when no socket could be opened (then "[osc]
  // failed to open any outbound socket" is printed and every send does
  // nothing). Tests give a resolver of their own (one that blocks).
  explicit OscSender(NameLookups::Resolver resolver = &platform::resolveHost);
  // Ends the lookups first: none sends through the sockets afterwards.
  ~OscSender();
  OscSender(const OscSender&) = delete;
  OscSender& operator=(const OscSender&) = delete;

  // Sends data as one datagram to (host, port). host is an IPv4 or IPv6
  // literal (no brackets), sent at once, or a name for the system's resolver,
  // looked up on a thread of its own (name_lookups.h) so that the caller
  // never waits for a name server; the call then returns before the datagram
  // leaves. The first resolved address of a family with a socket gets the
  // datagram, once, and later addresses are not tried. Silent failures: a
  // port outside 1 to 65535, host text that is not UTF-8, a failed send. A
  // name that cannot be resolved (or not within 5 s) drops the datagram with
  // an "[osc] " line. Safe to call from several threads at once.
  void sendTo(std::string_view host, uint32_t port, std::span<const uint8_t> data);

  // The last step of a send: the first address whose family has a socket
  // gets the datagram, once. Gives the index of that address (whether or not
  // the send succeeded), or nothing when no address had a socket.
  std::optional<size_t> sendToFirstUsable(std::span<const platform::SocketAddress> addresses,
                                          std::span<const uint8_t> data) const;

  // The socket of a family; not open when it could not be opened.
  [[nodiscard]] const platform::UdpSocket& socket(platform::AddressFamily family) const;
  // Closes a family's socket, as if it could not be opened (tests of one
  // family). Must not overlap a send.
  void closeSocket(platform::AddressFamily family);

 private:
  platform::UdpSocket mV4;
  platform::UdpSocket mV6;
  // Sends to host names, after a lookup on a thread of its own; ended first.
  std::unique_ptr<NameLookups> mLookups;
};

}  // namespace orvane::osc_net
