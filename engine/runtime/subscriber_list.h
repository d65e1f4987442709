// The subscribers of one topic, oldest first, each at most once, and the
// lists of every topic a transport keeps. A transport picks what it knows its
// clients by (an address, a connection id, a port) and whether a list is
// bounded: a bounded list that is full drops its oldest entry for a new one.
// Which entries can be subscribed at all (not client 0, not an address nobody
// can send to) is the transport's to check before it adds.
//
// Guarded: subscriptions change on whichever thread handles a control command
// while the gateway thread walks the list to broadcast and any thread may ask
// whether it is empty, so every access takes the list's mutex, except empty()
// and size(), which read an atomic count and may be asked from anywhere. A
// broadcast copies the entries out (snapshot) and sends without the mutex.
//
//   SubscriberLists<UdpEndpoint, 32> lists;
//   if (lists[Topic::Clock].add(address)) ...  // new subscriber
//   for (const UdpEndpoint& to : lists[Topic::Clock].snapshot()) send(to, ...);
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "engine/runtime/osc_transport.h"

namespace orvane {

inline constexpr size_t kUnboundedSubscribers = std::numeric_limits<size_t>::max();

template <typename Entry, size_t MaxEntries = kUnboundedSubscribers>
class SubscriberList {
 public:
  static constexpr size_t kMaxEntries = MaxEntries;

  SubscriberList() = default;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  // Appends the entry, dropping the oldest when the list is full; false (and
  // unchanged) when the entry is on the list already.
  bool add(const Entry& entry) {
    const std::lock_guard lock(mMutex);
    if (std::find(mEntries.begin(), mEntries.end(), entry) != mEntries.end()) return false;
    if (mEntries.size() >= kMaxEntries) mEntries.erase(mEntries.begin());
    mEntries.push_back(entry);
    mCount.store(mEntries.size(), std::memory_order_release);
    return true;
  }
  // Removes every entry equal to the given one.
  void remove(const Entry& entry) {
    const std::lock_guard lock(mMutex);
    std::erase(mEntries, entry);
    mCount.store(mEntries.size(), std::memory_order_release);
  }
  void clear() {
    const std::lock_guard lock(mMutex);
    mEntries.clear();
    mCount.store(0, std::memory_order_release);
  }

  [[nodiscard]] std::vector<Entry> snapshot() const {
    const std::lock_guard lock(mMutex);
    return mEntries;
  }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] size_t size() const { return mCount.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mMutex;
  std::vector<Entry> mEntries;
  std::atomic<size_t> mCount{0};
};

// One list per topic.
template <typename Entry, size_t MaxEntries = kUnboundedSubscribers>
class SubscriberLists {
 public:
  using List = SubscriberList<Entry, MaxEntries>;

  List& operator[](Topic topic) { return mLists[static_cast<size_t>(topic)]; }
  const List& operator[](Topic topic) const { return mLists[static_cast<size_t>(topic)]; }

  // Removes the entry from every topic (a client that went away).
  void removeEverywhere(const Entry& entry) {
    for (List& list : mLists) list.remove(entry);
  }

 private:
  std::array<List, kTopicCount> mLists;
};

}  // namespace orvane
