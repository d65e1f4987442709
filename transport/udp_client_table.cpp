/*
 * Gives UDP addresses numeric client ids and finds either from the other by scanning the slots in
 * use, under one mutex. Only lookup enters addresses: a known one keeps its id, a new one takes a
 * free slot or, once all are used, replaces an entry under a new id. hold marks the clients to be
 * replaced last.
 */
#include "transport/udp_client_table.h"

#include <algorithm>

namespace orvane {

UdpClientTable::UdpClientTable() : mSlots(kSlots) {}

uint32_t UdpClientTable::lookup(std::string_view host, int32_t port) {
  std::lock_guard<std::mutex> lock(mMutex);
  const uint64_t now = ++mUseCounter;
  for (uint32_t i = 0; i < mUsed; ++i) {
    Slot& s = mSlots[i];
    if (s.address.port == port && s.address.host == host) {
      s.lastUse = now;
      return s.id;
    }
  }
  uint32_t chosen = 0;
  if (mUsed < kSlots) {
    chosen = mUsed++;
  } else {
    // Held slots lose only to other held ones, which happens only when all
    // are held.
    const auto older = [](const Slot& a, const Slot& b) { return a.held != b.held ? !a.held : a.lastUse < b.lastUse; };
    // Ends at the least recently used slot that is not held: with last uses 5, 3 and 9, and the 3
    // held, the 5 is replaced.
    for (uint32_t i = 1; i < kSlots; ++i)
      if (older(mSlots[i], mSlots[chosen])) chosen = i;
  }
  // 0 names no client: after a wrap the counter steps over it.
  if (++mLastId == 0) ++mLastId;
  Slot& s = mSlots[chosen];
  s.id = mLastId;
  s.lastUse = now;
  s.held = false;
  s.address.host.assign(host);
  s.address.port = port;
  return s.id;
}

std::optional<UdpEndpoint> UdpClientTable::find(uint32_t clientId) const {
  if (clientId == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(mMutex);
  for (uint32_t i = 0; i < mUsed; ++i)
    if (mSlots[i].id == clientId) return mSlots[i].address;
  return std::nullopt;
}

// Leaves lastUse alone, as find does, so that asking does not keep a client from being replaced.
std::optional<uint32_t> UdpClientTable::idOf(std::string_view host, int32_t port) const {
  std::lock_guard<std::mutex> lock(mMutex);
  for (uint32_t i = 0; i < mUsed; ++i)
    if (mSlots[i].address.port == port && mSlots[i].address.host == host) return mSlots[i].id;
  return std::nullopt;
}

uint32_t UdpClientTable::size() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mUsed;
}

void UdpClientTable::hold(std::span<const uint32_t> clientIds) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Each call sets the whole group anew: a client not listed loses its hold, and an empty list
  // releases all.
  for (uint32_t i = 0; i < mUsed; ++i)
    mSlots[i].held = std::find(clientIds.begin(), clientIds.end(), mSlots[i].id) != clientIds.end();
}

void UdpClientTable::setLastIdForTest(uint32_t last) {
  std::lock_guard<std::mutex> lock(mMutex);
  mLastId = last;
}

}  // namespace orvane
