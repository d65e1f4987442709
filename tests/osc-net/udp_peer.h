// Test ends of the UDP services: a peer socket that sends and receives
// datagrams, and an inbox that collects what a service hands to its
// callbacks. Loopback addresses only.
//
// Usage:
//   UdpPeer peer(platform::ipv4Loopback(0));
//   Inbox inbox;
//   auto listener = UdpListener::start(port, "127.0.0.1", inbox.ingress());
//   peer.send(platform::ipv4Loopback(port), bytes);
//   auto got = inbox.waitFor(1);
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osc-net/src/udp/cue_server.h"
#include "osc-net/src/udp/udp_listener.h"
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
  explicit UdpPeer(const platform::SocketAddress& at) : mSocket(platform::UdpSocket::bind(at, true)) {}

  bool ok() const { return mSocket.isOpen(); }
  platform::SocketAddress address() const { return mSocket.localAddress().value(); }
  uint16_t port() const { return address().port; }

  bool send(const platform::SocketAddress& to, const Bytes& data) const { return mSocket.sendTo(to, data); }

  std::optional<Datagram> next(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes buffer(65536);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = mSocket.receiveFrom(buffer, std::chrono::milliseconds(50));
      if (r.status == platform::UdpSocket::ReceiveStatus::Datagram) {
        buffer.resize(r.size);
        return Datagram{buffer, r.from};
      }
      if (r.status == platform::UdpSocket::ReceiveStatus::Failed) break;
    }
    return std::nullopt;
  }

 private:
  platform::UdpSocket mSocket;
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

// What a service handed to its handler, and on which thread.
struct Delivery {
  std::string host;  // the listener's handler only
  uint16_t port = 0;
  Bytes bytes;
  std::string thread;
};

// Collects deliveries; must outlive the services whose handlers it gave.
class Inbox {
 public:
  // A handler for a UdpListener.
  UdpListener::Handler ingress() {
    return [this](std::string_view host, uint16_t port, std::span<const uint8_t> data) {
      add({std::string(host), port, Bytes(data.begin(), data.end()), threadName()});
    };
  }

  // A handler for a CueServer.
  CueServer::CueHandler cues() {
    return [this](std::span<const uint8_t> data) { add({{}, 0, Bytes(data.begin(), data.end()), threadName()}); };
  }

  // The first count deliveries once that many have come, or nothing when the
  // time-out passes first.
  std::optional<std::vector<Delivery>> waitFor(size_t count, std::chrono::milliseconds timeout = kArrive) {
    std::unique_lock lock(mMutex);
    if (!mArrived.wait_for(lock, timeout, [&] { return mAll.size() >= count; })) return std::nullopt;
    return std::vector<Delivery>(mAll.begin(), mAll.begin() + static_cast<ptrdiff_t>(count));
  }

  size_t size() {
    std::lock_guard lock(mMutex);
    return mAll.size();
  }

  std::vector<Delivery> take() {
    std::lock_guard lock(mMutex);
    return std::exchange(mAll, {});
  }

 private:
  static std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }

  void add(Delivery d) {
    {
      std::lock_guard lock(mMutex);
      mAll.push_back(std::move(d));
    }
    mArrived.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<Delivery> mAll;
};

}  // namespace orvane::osc_net::test_support
