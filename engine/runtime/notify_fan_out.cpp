#include "engine/runtime/notify_fan_out.h"

#include <algorithm>
#include <atomic>

#include "engine/runtime/engine_world.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "server/notify_channel.h"
#include "server/world.h"

namespace orvane {
namespace {

// Set by a change of the clients (or a bring-up), cleared by the audio
// thread once the list is in the ring.
std::atomic<bool> gListChanged{false};

// The most of the OUT ring notifications may fill: the rest stays for the
// answers of commands, which wait for room (answer_room.h). What waits beyond
// it waits in the World, where it keeps no answer behind it.
constexpr uint32_t kNotificationShareBytes = kOutRingSize / 4;

// One more than the block in which a command last found no room for its
// answers (0: none yet). Audio thread only; atomic for the count's sake.
std::atomic<uint32_t> gCommandWaitedAfter{0};

uint32_t current_block() {
  const EngineMetrics* m = engine_metrics();
  return m ? m->blocksProcessed.load(std::memory_order_relaxed) : 0;
}

// Whether a command waited for answer room in this block or the one before:
// its room comes before any notification's, even where it needs the whole
// ring, so notifications wait (and, when they keep coming, the oldest go).
bool command_waits() {
  const uint32_t after = gCommandWaitedAfter.load(std::memory_order_relaxed);
  return after != 0 && current_block() - (after - 1) <= 1;
}

bool notification_fits(uint32_t bytes) {
  if (command_waits()) return false;
  const uint32_t used = kOutRingSize - engine_out_ring_free_bytes();
  if (uint64_t{used} + kEgressRingHeaderBytes + bytes > kNotificationShareBytes) return false;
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

void notify_fan_out_yield_to_commands() { gCommandWaitedAfter.store(current_block() + 1, std::memory_order_relaxed); }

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
