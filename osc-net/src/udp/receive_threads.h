// Receive threads of the UDP services (the command listener and the cue
// server): one thread per bound socket, all ended by one stop flag.
//
// Why a stop always comes back: every receive waits at most kReceiveWait
// (a poll, which cannot be lost the way a socket time-out can), so a thread
// sees the flag within that time plus whatever its handler is doing.
// Destroying the group stops it, so no thread outlives the record that owns
// it, whether or not the owner called stop().
//
// Usage:
//   ReceiveThreads threads;
//   threads.start(std::move(socket), "ov-osc-ingress",
//                 [](const platform::UdpSocket& s, const std::atomic<bool>& stop) {
//                   receive_datagrams(s, stop, [](std::span<const uint8_t> data, const platform::SocketAddress& from) {
//                     ...
//                   });
//                 });
//   threads.stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "platform/socket_address.h"
#include "platform/thread_start.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net {

// The longest a receive waits before looking at the stop flag again.
inline constexpr std::chrono::milliseconds kReceiveWait{100};

// One receive buffer per thread, for its whole life: the largest UDP payload
// fits, so no datagram is ever cut.
inline constexpr size_t kReceiveBufferBytes = 65536;

class ReceiveThreads {
 public:
  // The body of one thread: receives on the socket until stop is set or the
  // socket fails for good.
  using Body = std::function<void(const platform::UdpSocket& socket, const std::atomic<bool>& stop)>;

  ReceiveThreads() = default;
  ReceiveThreads(const ReceiveThreads&) = delete;
  ReceiveThreads& operator=(const ReceiveThreads&) = delete;
  ~ReceiveThreads() { stop(); }

  // Starts a thread with the given name running body on socket; the thread
  // owns the socket and closes it when the body returns. When the thread
  // cannot be started the socket is closed at once and the result says why.
  // Not to be called after stop().
  [[nodiscard]] platform::ThreadStart start(platform::UdpSocket socket, const char* name, Body body);

  // Sets the stop flag and waits for every thread in turn. Returns at once
  // when they have all ended already; a second call does nothing.
  void stop();

  // Threads started (running or ended on a socket error).
  size_t size() const { return mThreads.size(); }
  // The address each started thread's socket was bound to, in start order.
  const std::vector<platform::SocketAddress>& boundAddresses() const { return mBound; }

 private:
  std::atomic<bool> mStop{false};
  std::vector<std::thread> mThreads;
  std::vector<platform::SocketAddress> mBound;
};

// The loop of one receive thread: hands every datagram, with its sender, to
// onDatagram(std::span<const uint8_t>, const platform::SocketAddress&) until
// stop is set or the socket fails for good. The bytes are valid only during
// the call. Errors that any peer can provoke (ICMP reports, for one) and
// waits that time out go round again, so no datagram or report ends the loop.
template <class OnDatagram>
void receive_datagrams(const platform::UdpSocket& socket, const std::atomic<bool>& stop, OnDatagram&& onDatagram) {
  std::vector<uint8_t> buffer(kReceiveBufferBytes);
  while (!stop.load(std::memory_order_acquire)) {
    const auto r = socket.receiveFrom(buffer, kReceiveWait);
    if (r.status == platform::UdpSocket::ReceiveStatus::Failed) break;
    if (r.status == platform::UdpSocket::ReceiveStatus::Again) continue;
    // Cannot happen with a 64 KiB buffer; were it to, a cut datagram is not
    // passed off as a whole one.
    if (r.truncated) continue;
    onDatagram(std::span<const uint8_t>(buffer.data(), r.size), r.from);
  }
}

}  // namespace orvane::osc_net
