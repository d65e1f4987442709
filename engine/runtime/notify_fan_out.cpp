#include "engine/runtime/notify_fan_out.h"

#include <algorithm>
#include <atomic>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/engine_world.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "server/notify_channel.h"
#include "server/world.h"

namespace orvane {
namespace {

// Set by a change of the clients (or a bring-up), cleared by the audio
// thread once the list is in the ring.
std::atomic<bool> gListChanged{false};

// Within the share of the ring notifications may fill, and not while a
// command waits for room for its answers (answer_room.h): when they keep
// coming, the oldest go.
bool notification_fits(uint32_t bytes) {
  if (uint64_t{kEgressRingHeaderBytes} + bytes > engine_out_ring_room().notificationAllowance()) return false;
  return engine_out_ring_fits(bytes);
}

bool write_list() {
  const World* world = engine_world();
  uint32_t words[1 + kNotifyListMaxClients];
  uint32_t count = 0;
  if (world && world->mPrivate) {
    const NotifyClients& clients = world->mPrivate->mClients;
    count = std::min(clients.size(), kNotifyListMaxClients);
    for (uint32_t i = 0; i < count; ++i) words[1 + i] = static_cast<uint32_t>(clients.mRoutes[i].mReplyData);
  }
  words[0] = count;
  const uint32_t bytes = 4 * (1 + count);
  if (!engine_out_ring_fits(bytes)) return false;
  return write_engine_out_ring(kOutKindNotifyList, 0, words, bytes);
}

class EngineNotifyChannel final : public NotifyChannel {
 public:
  bool sendToClients(const char* msg, int32_t length) override {
    if (length < 1 || !notify_fan_out_flush()) return false;
    const auto bytes = static_cast<uint32_t>(length);
    return notification_fits(bytes) && write_engine_out_ring(kOutKindNotifyClients, 0, msg, bytes);
  }
  void clientsChanged() override { gListChanged.store(true, std::memory_order_release); }
};

EngineNotifyChannel gChannel;

}  // namespace

NotifyChannel& engine_notify_channel() { return gChannel; }

void notify_fan_out_resend_list() { gListChanged.store(true, std::memory_order_release); }

bool notify_fan_out_flush() {
  // Taken before the list is read: a change that lands meanwhile marks it
  // again, and it is written once more next time.
  if (!gListChanged.exchange(false, std::memory_order_acq_rel)) return true;
  if (write_list()) return true;
  gListChanged.store(true, std::memory_order_relaxed);
  return false;
}

}  // namespace orvane
