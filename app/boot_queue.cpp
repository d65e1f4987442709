#include "app/boot_queue.h"

#include "platform/host_log.h"

namespace orvane {

void BootQueue::queuePacket(const uint8_t* data, uint32_t length, uint32_t clientId) {
  if (mBootDone.load(std::memory_order_acquire)) {
    mDeliver(data, length, clientId);
    return;
  }
  std::unique_lock<std::mutex> lock(mMutex);
  if (mBootDone.load(std::memory_order_acquire)) {
    // The flush finished while this thread waited for the mutex: the packet
    // follows the flushed ones.
    lock.unlock();
    mDeliver(data, length, clientId);
    return;
  }
  if (mPackets.size() >= kCapacity) {
    if (!mOverflowReported) {
      mOverflowReported = true;
      platform::hostLogText("[orvane] boot command queue full \u2014 dropping further packets until init completes\n");
    }
    return;
  }
  mPackets.push_back(BootPacket{std::vector<uint8_t>(data, data + length), clientId});
}

size_t BootQueue::flush() {
  std::lock_guard<std::mutex> lock(mMutex);
  const size_t n = mPackets.size();
  // Delivered under the mutex: a packet arriving meanwhile waits and then
  // goes after these.
  for (const BootPacket& p : mPackets) mDeliver(p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), p.clientId);
  if (n > 0) {
    platform::hostLog("[orvane] flushed %zu command packet(s) queued during boot\n", n);
  }
  mPackets.clear();
  mPackets.shrink_to_fit();
  mBootDone.store(true, std::memory_order_release);
  return n;
}

size_t BootQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPackets.size();
}

}  // namespace orvane
