/*
 * Carries registered clients and their numbers from one World to another: saving copies them out
 * of the current World, restoring registers them in whichever is current then.
 */
#include "engine/runtime/notify_clients.h"

#include <vector>

#include "engine/runtime/engine_world.h"
#include "engine/runtime/router.h"
#include "server/reply_route.h"
#include "server/world.h"

namespace orvane {
namespace {

struct SavedClient {
  uint32_t sourceId;
  int32_t number;
};

std::vector<SavedClient> gSaved;

}  // namespace

void save_notify_clients() {
  // Cleared before the World check, so saving without a World leaves an empty list.
  gSaved.clear();
  World* world = engine_world();
  if (!world || !world->mPrivate) return;
  const NotifyClients& clients = world->mPrivate->mClients;
  for (uint32_t i = 0; i < clients.mCount; ++i)
    gSaved.push_back(SavedClient{static_cast<uint32_t>(clients.mRoutes[i].mReplyData), clients.mIds[i]});
}

void restore_notify_clients() {
  World* world = engine_world();
  if (!world || !world->mPrivate) return;
  // The list is kept, so another restore registers the same clients again.
  for (const SavedClient& c : gSaved) {
    const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, c.sourceId);
    World_RegisterClient(world, route, c.number);
  }
}

void clear_saved_notify_clients() { gSaved.clear(); }

// Changes the saved list alone; a registration in the current World stays.
void forget_saved_notify_client(uint32_t sourceId) {
  std::erase_if(gSaved, [sourceId](const SavedClient& c) { return c.sourceId == sourceId; });
}

}  // namespace orvane
