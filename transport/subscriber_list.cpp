/*
 * Keeps the subscribed addresses in order of arrival under one mutex, and stores their number in
 * an atomic after each change, so that empty and size need no lock.
 */
#include "transport/subscriber_list.h"

#include <algorithm>

namespace orvane {

SubscriberList::AddResult SubscriberList::add(const UdpEndpoint& address) {
  if (address.host.empty() || address.port < 1) return AddResult::Refused;
  std::lock_guard<std::mutex> lock(mMutex);
  // Checked before the eviction, so that a repeated address pushes nothing out of a full list; it
  // keeps its old place in the order.
  if (std::find(mEntries.begin(), mEntries.end(), address) != mEntries.end()) return AddResult::Present;
  if (mEntries.size() >= kMaxEntries) mEntries.erase(mEntries.begin());
  mEntries.push_back(address);
  mCount.store(mEntries.size(), std::memory_order_release);
  return AddResult::Added;
}

void SubscriberList::remove(const UdpEndpoint& address) {
  std::lock_guard<std::mutex> lock(mMutex);
  std::erase(mEntries, address);
  mCount.store(mEntries.size(), std::memory_order_release);
}

void SubscriberList::clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mEntries.clear();
  mCount.store(0, std::memory_order_release);
}

std::vector<UdpEndpoint> SubscriberList::snapshot() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEntries;
}

}  // namespace orvane
