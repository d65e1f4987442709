#include "osc-net/src/udp/receive_threads.h"

#include <string>
#include <system_error>
#include <utility>

#include "platform/process_signals.h"
#include "platform/thread_name.h"

namespace orvane::osc_net {

bool ReceiveThreads::start(platform::UdpSocket socket, const char* name, Body body) {
  const auto local = socket.localAddress();
  try {
    mThreads.emplace_back(
        [this, socket = std::move(socket), name = std::string(name), body = std::move(body)]() mutable {
          platform::installThreadCrashStack();
          platform::setCurrentThreadName(name);
          body(socket, mStop);
          socket.close();
        });
  } catch (const std::system_error&) {
    // The thread's state, and the socket moved into it, are gone with the
    // failed start.
    return false;
  }
  mBound.push_back(local.value_or(platform::SocketAddress{}));
  return true;
}

void ReceiveThreads::stop() {
  mStop.store(true, std::memory_order_release);
  for (std::thread& t : mThreads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace orvane::osc_net
