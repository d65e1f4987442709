#include "osc-net/src/udp/receive_threads.h"

#include <cerrno>
#include <new>
#include <utility>

namespace orvane::osc_net {

platform::ThreadStart ReceiveThreads::start(platform::UdpSocket socket, const char* name, Body body) {
  const auto local = socket.localAddress();
  try {
    // Room first: once the thread runs, keeping it must not fail.
    mThreads.reserve(mThreads.size() + 1);
    mBound.reserve(mBound.size() + 1);
  } catch (const std::bad_alloc&) {
    return platform::ThreadStart::refused(ENOMEM);
  }
  std::thread thread;
  // A refused start destroys the body, and with it the socket moved into it.
  const platform::ThreadStart started =
      platform::startThread(thread, name, [this, socket = std::move(socket), body = std::move(body)]() mutable {
        body(socket, mStop);
        socket.close();
      });
  if (!started) return started;
  mThreads.push_back(std::move(thread));
  mBound.push_back(local.value_or(platform::SocketAddress{}));
  return started;
}

void ReceiveThreads::stop() {
  mStop.store(true, std::memory_order_release);
  for (std::thread& t : mThreads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace orvane::osc_net
