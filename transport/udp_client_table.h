// The UDP transport's table of known senders: every sender address gets a
// 32-bit client id, the handle by which the engine later addresses its
// replies.
//
// The table has 1024 slots. A new address takes the next free slot, and once
// all are taken, the slot looked up longest ago (the lowest index among equals)
// among those not held. A client registered for notifications only listens, so
// its slot ages while others speak; the engine's notify list holds it (hold),
// so that it keeps its id, and with it its notifications and the registration
// its "notify 0" ends, however many other addresses come and go. (The list
// reaches the table a block or so after the registration, while the client's
// own lookup is the newest: a thousand new senders within that moment would be
// needed to evict it first.) Every new or reused slot gets a new id from a
// counter that only grows, so an id is never handed to a second address: a
// reply meant for an evicted sender finds no slot and goes nowhere, never to
// the address that took its slot. After 2^32 - 1 ids the counter wraps and
// skips 0, which names no client.
//
// Thread-safe: one mutex guards the table. lookup runs on the listener's
// receive threads for every datagram, find on the gateway thread for every
// reply; both are a linear scan of at most 1024 slots. hold runs on the
// gateway thread when the notify list changes.
//
//   UdpClientTable table;
//   uint32_t id = table.lookup("127.0.0.1", 57120);   // 1 for the first sender
//   std::optional<UdpEndpoint> to = table.find(id);
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/udp_endpoint.h"

namespace orvane {

class UdpClientTable {
 public:
  static constexpr uint32_t kSlots = 1024;

  UdpClientTable();
  UdpClientTable(const UdpClientTable&) = delete;
  UdpClientTable& operator=(const UdpClientTable&) = delete;

  // The id of (host, port), compared byte for byte; a new id in a free or
  // evicted slot when the address is not known. Marks the slot as just used.
  [[nodiscard]] uint32_t lookup(std::string_view host, int32_t port);
  // The address an id names now; nothing for 0, an unknown or an evicted id.
  [[nodiscard]] std::optional<UdpEndpoint> find(uint32_t clientId) const;
  // The id of (host, port) when the address is known; no slot is taken or
  // marked as used.
  [[nodiscard]] std::optional<uint32_t> idOf(std::string_view host, int32_t port) const;
  // Slots in use.
  [[nodiscard]] uint32_t size() const;
  // The ids whose slots are not evicted, replacing those held before; ids
  // not in the table are passed over. Were every slot held, the one looked
  // up longest ago would still go.
  void hold(std::span<const uint32_t> clientIds);

  // For tests: the next id to hand out follows `last` (the counter's wrap).
  void setLastIdForTest(uint32_t last);

 private:
  struct Slot {
    uint32_t id = 0;
    uint64_t lastUse = 0;
    bool held = false;
    UdpEndpoint address;
  };

  mutable std::mutex mMutex;
  std::vector<Slot> mSlots;  // kSlots entries, the first mUsed in use
  uint32_t mUsed = 0;
  uint32_t mLastId = 0;
  uint64_t mUseCounter = 0;
};

}  // namespace orvane
