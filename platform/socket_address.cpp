/*
 * Converts IPv4 and IPv6 addresses between plain values, the system's socket records and text, and
 * resolves host names into such values. Ports are in host order in the values and swapped only
 * when a record is read or filled, while address bytes stay in network order throughout. Host
 * resolution tries the text as a literal first and asks the system only when that fails, then
 * turns each resolver record into a value through the same conversion the socket code uses.
 */
#include "platform/socket_address.h"

#include "platform/socket_address_native.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace orvane::platform {
namespace {

SocketAddress make(AddressFamily family, std::initializer_list<uint8_t> ip, uint16_t port) {
  SocketAddress a;
  a.family = family;
  // Bytes not given stay zero, which is what makes an empty list the "any" address. The list must
  // not exceed 16 bytes, as the copy has no bound of its own.
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

}  // namespace

std::optional<SocketAddress> fromSockaddr(const sockaddr* sa) {
  SocketAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = AddressFamily::IPv4;
    std::memcpy(a.ip.data(), &in->sin_addr, 4);
    a.port = ntohs(in->sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AddressFamily::IPv6;
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
    a.scopeId = in6->sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  // Clearing first leaves zero in the fields not set below, such as the IPv6 flow information.
  storage = {};
  if (address.family == AddressFamily::IPv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port);
  std::memcpy(&in6->sin6_addr, address.ip.data(), 16);
  in6->sin6_scope_id = address.scopeId;
  return sizeof(sockaddr_in6);
}

SocketAddress ipv4Any(uint16_t port) { return make(AddressFamily::IPv4, {}, port); }
SocketAddress ipv4Loopback(uint16_t port) { return make(AddressFamily::IPv4, {127, 0, 0, 1}, port); }
SocketAddress ipv6Any(uint16_t port) { return make(AddressFamily::IPv6, {}, port); }
SocketAddress ipv6Loopback(uint16_t port) {
  return make(AddressFamily::IPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port);
}

std::optional<SocketAddress> parseIpLiteral(std::string_view text, uint16_t port) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  SocketAddress a;
  a.port = port;
  // inet_pton is strict: four decimal parts for IPv4, no brackets, no zone.
  if (inet_pton(AF_INET, s.c_str(), a.ip.data()) == 1) {
    a.family = AddressFamily::IPv4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.ip.data()) == 1) {
    a.family = AddressFamily::IPv6;
    return a;
  }
  return std::nullopt;
}

std::string ipText(const SocketAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = address.family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
  if (!inet_ntop(af, address.ip.data(), buf, sizeof buf)) return {};
  return buf;
}

ResolvedAddresses resolveHost(std::string_view host, uint16_t port) {
  ResolvedAddresses out;
  if (auto literal = parseIpLiteral(host, port)) {
    out.addresses.push_back(*literal);
    return out;
  }
  const std::string name(host);
  if (name.find('\0') != std::string::npos) {
    out.error = "host text contains a NUL";
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  // No service is passed, so the port is filled in for each result below. The return value is
  // getaddrinfo's own kind of code, hence gai_strerror and not strerror.
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.error = gai_strerror(rc);
    return out;
  }
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (auto a = fromSockaddr(ai->ai_addr)) {
      a->port = port;
      out.addresses.push_back(*a);
    }
  }
  freeaddrinfo(list);
  // Reached when the lookup succeeded but no entry was IPv4 or IPv6; an empty list thus comes with
  // an error text.
  if (out.addresses.empty()) out.error = "could not resolve to any addresses";
  return out;
}

}  // namespace orvane::platform
