#include "engine/host/control/peer_look.h"

#include <thread>
#include <utility>

#include "engine/host/control/peer_command_drain.h"

namespace orvane {

PeerLook::PeerLook(const uint8_t* plane, const std::atomic<uint32_t>& blocks, std::function<void()> readRing)
    : mPlane(plane), mBlocks(blocks), mReadRing(std::move(readRing)) {}

PeerLook::~PeerLook() { stop(); }

platform::ThreadStart PeerLook::start() {
  if (mThread.joinable()) return {};
  mStop.store(false, std::memory_order_release);
  return platform::startThread(mThread, "ov-peer-look", [this] { run(); });
}

void PeerLook::stop() {
  if (!mThread.joinable()) return;
  mStop.store(true, std::memory_order_release);
  mWake.signal();
  mThread.join();
}

void PeerLook::read() {
  std::lock_guard lock(mReading);
  mReadRing();
}

bool PeerLook::park(std::chrono::milliseconds limit) {
  mParked.store(true, std::memory_order_release);
  // A read the thread began before the park ends first; the gateway's own
  // is over, since it is parked before this is asked.
  // Asked by polling, not by a timed lock: a timed lock's wait is one the
  // thread sanitizer cannot follow, and a park waits at most a read.
  for (const auto giveUp = std::chrono::steady_clock::now() + limit;;) {
    if (mReading.try_lock()) {
      mReading.unlock();
      return true;
    }
    if (std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(kParkPoll);
  }
  unpark();
  return false;
}

void PeerLook::run() {
  uint32_t seen = mBlocks.load(std::memory_order_acquire);
  bool blocksRan = true;
  while (!mStop.load(std::memory_order_acquire)) {
    (void)mWake.waitUntil(std::chrono::steady_clock::now() + (blocksRan ? kRunningLook : kHeldLook));
    if (mStop.load(std::memory_order_acquire)) break;
    const uint32_t count = mBlocks.load(std::memory_order_acquire);
    blocksRan = count != seen;
    seen = count;
    // While blocks run, the gateway reads after each of them.
    if (blocksRan || mParked.load(std::memory_order_acquire) || !peerCommandsPending(mPlane)) continue;
    std::unique_lock lock(mReading, std::try_to_lock);
    // The gateway reads now (a pass not woken by a block): nothing to add.
    if (!lock.owns_lock() || mParked.load(std::memory_order_acquire)) continue;
    mReadRing();
  }
}

}  // namespace orvane
