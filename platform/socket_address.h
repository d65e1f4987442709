// IP socket addresses as plain values: the network layer passes, compares and
// prints them without touching the system's sockaddr records, which stay
// inside platform/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

enum class AddressFamily : uint8_t { IPv4, IPv6 };

struct SocketAddress {
  AddressFamily family = AddressFamily::IPv4;
  std::array<uint8_t, 16> ip{};  // network order; IPv4 uses the first 4 bytes
  uint16_t port = 0;
  uint32_t scopeId = 0;  // IPv6 zone; 0 for none

  bool operator==(const SocketAddress&) const = default;
};

SocketAddress ipv4Any(uint16_t port);       // 0.0.0.0
SocketAddress ipv4Loopback(uint16_t port);  // 127.0.0.1
SocketAddress ipv6Any(uint16_t port);       // ::
SocketAddress ipv6Loopback(uint16_t port);  // ::1

// A dotted-decimal IPv4 address or an IPv6 address without brackets, port or
// zone, read completely; anything else gives nothing.
std::optional<SocketAddress> parseIpLiteral(std::string_view text, uint16_t port);

// The address as text without port or brackets: dotted decimal for IPv4, the
// RFC 5952 form for IPv6 (an IPv4-mapped address as "::ffff:" and dotted
// decimal).
std::string ipText(const SocketAddress& address);

struct ResolvedAddresses {
  std::vector<SocketAddress> addresses;  // in the resolver's order
  std::string error;                     // the system's text when empty
};

// An IP literal gives itself; any other text goes to the system's resolver,
// which may give several addresses (and may ask a name server). Text with a
// NUL inside gives no address.
ResolvedAddresses resolveHost(std::string_view host, uint16_t port);

}  // namespace orvane::platform
