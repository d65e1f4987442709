// Test ends of the UDP services: a peer socket that sends and receives
// datagrams, and an inbox that collects what a service hands to its
// callbacks. Loopback addresses only.
//
// Usage:
//   UdpPeer peer(platform::ipv4Loopback(0));
//   Inbox inbox;
//   UdpListenerHandle* l = osc_udp_listener_start(&inbox, &Inbox::onIngress, port, "127.0.0.1", 9);
//   peer.send(platform::ipv4Loopback(port), bytes);
//   auto got = inbox.waitFor(1);
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net::test_support {

using Bytes = std::vector<uint8_t>;

// Long enough for a datagram that was sent to arrive on a loaded machine;
// the short wait only backs up checks that something was not delivered.
constexpr std::chrono::milliseconds kArrive{5000};
constexpr std::chrono::milliseconds kAbsent{200};

struct Datagram {
  Bytes bytes;
  platform::SocketAddress from;
};

class UdpPeer {
 public:
  explicit UdpPeer(const platform::SocketAddress& at) : socket_(platform::UdpSocket::bind(at, true)) {}

  bool ok() const { return socket_.isOpen(); }
  platform::SocketAddress address() const { return socket_.localAddress().value(); }
  uint16_t port() const { return address().port; }

  bool send(const platform::SocketAddress& to, const Bytes& data) const { return socket_.sendTo(to, data); }

  std::optional<Datagram> next(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes buffer(65536);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = socket_.receiveFrom(buffer, std::chrono::milliseconds(50));
      if (r.status == platform::UdpSocket::ReceiveStatus::Datagram) {
        buffer.resize(r.size);
        return Datagram{buffer, r.from};
      }
      if (r.status == platform::UdpSocket::ReceiveStatus::Failed) break;
    }
    return std::nullopt;
  }

 private:
  platform::UdpSocket socket_;
};

// A port that was free on `at` a moment ago (the system picked it). Another
// program may take it before the caller binds it; callers that must bind it
// retry with a new one.
inline uint16_t pickPort(const platform::SocketAddress& at) {
  const auto s = platform::UdpSocket::bind(at, true);
  return s.isOpen() ? s.localAddress()->port : 0;
}

// How often what occurs in text (the service's lines in captured output).
inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a service handed to its callback, and on which thread.
struct Delivery {
  std::string host;  // the listener's callback only
  uint16_t port = 0;
  uint32_t kind = 0;  // the packet callback only
  Bytes bytes;
  std::string thread;
};

class Inbox {
 public:
  // The listener's UdpIngressCallback, with an Inbox as context.
  static void onIngress(void* context, const char* host, uint32_t hostLength, uint16_t port, const uint8_t* data,
                        uint32_t length) {
    static_cast<Inbox*>(context)->add(
        {std::string(host, hostLength), port, 0, Bytes(data, data + length), threadName()});
  }

  // An OscNetHandle's OscPacketCallback, with an Inbox as context.
  static void onPacket(void* context, uint32_t kind, const uint8_t* data, uint32_t length) {
    static_cast<Inbox*>(context)->add({{}, 0, kind, Bytes(data, data + length), threadName()});
  }

  // The first count deliveries once that many have come, or nothing when the
  // time-out passes first.
  std::optional<std::vector<Delivery>> waitFor(size_t count, std::chrono::milliseconds timeout = kArrive) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return all_.size() >= count; })) return std::nullopt;
    return std::vector<Delivery>(all_.begin(), all_.begin() + static_cast<ptrdiff_t>(count));
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return all_.size();
  }

  std::vector<Delivery> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(all_, {});
  }

 private:
  static std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }

  void add(Delivery d) {
    {
      std::lock_guard lock(mutex_);
      all_.push_back(std::move(d));
    }
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Delivery> all_;
};

}  // namespace orvane::osc_net::test_support
