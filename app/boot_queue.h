// The boot queue: UDP command packets that arrive while the engine is still
// booting wait here, at most 1024 of them, and are handed to the engine in
// arrival order once it runs. The UDP listener starts before the boot so
// that a client which sends at once loses nothing, within that bound.
//
// queuePacket runs on the listener's receive threads (two at once with an
// empty bind address); flush runs once, on the main thread, after the boot.
// bootDone is atomic and read without the mutex first; a reader that sees it
// false reads it again under the mutex, so every packet is either queued
// before the flush or delivered after it, in order, never lost between.
//
// The deliver callable is the engine's intake. The owner stops the listener
// before the queue or the engine goes, on every path out, so no receive
// thread can reach a destroyed queue.
//
//   BootQueue queue([&](const uint8_t* p, uint32_t n, uint32_t id) { engine.deliverPacket(p, n, id); });
//   udp.setPacketHandler([&](const uint8_t* p, uint32_t n, uint32_t id) { queue.queuePacket(p, n, id); });
//   engine.init(config);
//   queue.flush();  // "[orvane] flushed N command packet(s) queued during boot"
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace orvane {

class BootQueue {
 public:
  using Deliver = std::function<void(const uint8_t* data, uint32_t length, uint32_t clientId)>;

  static constexpr size_t kCapacity = 1024;

  explicit BootQueue(Deliver deliver) : mDeliver(std::move(deliver)) {}
  BootQueue(const BootQueue&) = delete;
  BootQueue& operator=(const BootQueue&) = delete;

  // Before the flush: keeps a copy of the packet, or drops it when 1024 are
  // waiting (the first drop prints "[orvane] boot command queue full —
  // dropping further packets until init completes"). After the flush:
  // delivers it at once.
  void queuePacket(const uint8_t* data, uint32_t length, uint32_t clientId);

  // Delivers every waiting packet, oldest first, each with its own client id;
  // prints "[orvane] flushed N command packet(s) queued during boot" when
  // there were any; from now on packets go straight through. Returns N.
  size_t flush();

  [[nodiscard]] bool bootDone() const { return mBootDone.load(std::memory_order_acquire); }
  [[nodiscard]] size_t waiting() const;

 private:
  struct BootPacket {
    std::vector<uint8_t> bytes;
    uint32_t clientId;
  };

  Deliver mDeliver;
  mutable std::mutex mMutex;
  std::vector<BootPacket> mPackets;
  std::atomic<bool> mBootDone{false};
  bool mOverflowReported = false;
};

}  // namespace orvane
