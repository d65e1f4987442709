/*
 * Resolves each accepted datagram's host on a detached thread, then sends or drops the datagram
 * under a mutex that the destructor also takes. The threads share ownership of the callbacks, the
 * closed flag and the running count, so they can finish after the owner is gone. Resolving stays
 * outside the mutex, so a slow name holds up neither submit nor the destructor.
 */
#include "osc-net/src/udp/name_lookups.h"

#include <mutex>
#include <thread>

#include "platform/host_log.h"
#include "platform/printable_text.h"
#include "platform/thread_start.h"

namespace orvane::osc_net {

// Outlives the owner while lookups still run: they hold it too.
struct NameLookups::Shared {
  std::mutex mutex;
  bool closed = false;  // the owner is gone: nothing is sent any more
  int running = 0;
  Send send;
  Resolver resolver;
};

namespace {

void dropLine(std::string_view host, uint16_t port, const std::string& why) {
  platform::hostLogText("[osc] datagram to " + std::string(platform::ClientText(host).c_str()) + ":" +
                        std::to_string(port) + " dropped: " + why + "\n");
}

}  // namespace

NameLookups::NameLookups(Send send, Resolver resolver) : mSend(std::move(send)), mResolver(std::move(resolver)) {}

NameLookups::~NameLookups() {
  if (!mShared) return;
  std::lock_guard<std::mutex> lock(mShared->mutex);
  // Taking the mutex waits for a send in progress; a lookup that locks it later finds closed set
  // and sends nothing.
  mShared->closed = true;
}

void NameLookups::submit(std::string host, uint16_t port, std::vector<uint8_t> data) {
  // Made with the first lookup: a handle that only ever sends to addresses
  // (most of them) allocates nothing for lookups.
  std::call_once(mMade, [this] {
    mShared = std::make_shared<Shared>();
    mShared->send = std::move(mSend);
    mShared->resolver = std::move(mResolver);
  });
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->running >= kMaxRunning) {
      dropLine(host, port, std::to_string(kMaxRunning) + " name lookups already running");
      return;
    }
    // Counted before the thread exists and under the lock of the check, so simultaneous calls
    // cannot both take the last slot.
    ++mShared->running;
  }
  const auto started = std::chrono::steady_clock::now();
  std::thread lookup;
  const platform::ThreadStart start =
      platform::startThread(lookup, "ov-osc-lookup", [shared = mShared, host, port, data = std::move(data), started] {
        const platform::ResolvedAddresses resolved = shared->resolver(host, port);
        const auto took = std::chrono::steady_clock::now() - started;
        // Held through the send, so sends never overlap, and the send callback must not call
        // submit, which takes this mutex.
        std::lock_guard<std::mutex> lock(shared->mutex);
        --shared->running;
        if (shared->closed) return;
        if (took > kTimeLimit)
          dropLine(host, port, "name lookup took longer than " + std::to_string(kTimeLimit.count()) + " s");
        else if (resolved.addresses.empty())
          dropLine(host, port, "cannot resolve: " + resolved.error);
        else
          shared->send(resolved.addresses, data);
      });
  if (start) {
    lookup.detach();
    return;
  }
  std::lock_guard<std::mutex> lock(mShared->mutex);
  // The lookup never ran, so its slot is given back here.
  --mShared->running;
  dropLine(host, port, "no thread for the name lookup: " + start.reason());
}

}  // namespace orvane::osc_net
