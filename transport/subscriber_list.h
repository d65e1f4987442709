// One list of subscribed UDP addresses (notify, clock, MIDI, gamepad or OSC
// bridge), oldest first, at most 32 entries: a new address beyond that pushes
// the oldest out, and an address already on the list is not added twice.
//
// Guarded: subscriptions change on whichever thread handles a control command
// while the gateway thread walks the list to broadcast and any thread may ask
// whether it is empty, so every access takes the list's mutex, except empty(),
// which reads an atomic count and may be asked from anywhere. A broadcast
// copies the entries out (snapshot) and sends without the mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "transport/udp_endpoint.h"

namespace orvane {

class SubscriberList {
 public:
  static constexpr size_t kMaxEntries = 32;

  SubscriberList() = default;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  enum class AddResult {
    Added,
    Present,  // already on the list: unchanged
    Refused,  // empty host or a port below 1: unchanged
  };
  // Appends the address, dropping the oldest entry when the list is full.
  AddResult add(const UdpEndpoint& address);
  // Removes every entry equal to the address.
  void remove(const UdpEndpoint& address);
  void clear();

  [[nodiscard]] std::vector<UdpEndpoint> snapshot() const;
  [[nodiscard]] bool empty() const { return mCount.load(std::memory_order_acquire) == 0; }
  [[nodiscard]] size_t size() const { return mCount.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mMutex;
  std::vector<UdpEndpoint> mEntries;
  std::atomic<size_t> mCount{0};
};

}  // namespace orvane
