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
    threads_.emplace_back(
        [this, socket = std::move(socket), name = std::string(name), body = std::move(body)]() mutable {
          platform::installThreadCrashStack();
          platform::setCurrentThreadName(name);
          body(socket, stop_);
          socket.close();
        });
  } catch (const std::system_error&) {
    // The thread's state, and the socket moved into it, are gone with the
    // failed start.
    return false;
  }
  bound_.push_back(local.value_or(platform::SocketAddress{}));
  return true;
}

void ReceiveThreads::stop() {
  stop_.store(true, std::memory_order_release);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace orvane::osc_net
