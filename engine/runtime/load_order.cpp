#include "engine/runtime/load_order.h"

#include <cstring>
#include <vector>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/router.h"
#include "engine/services/sample_loader.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/commands/buffer_command_scope.h"
#include "server/perform_osc.h"

namespace orvane {
namespace {

// One waiting packet; its bytes follow, the whole padded to 8.
struct alignas(8) Waiter {
  uint32_t bytes;  // the record with its packet and padding
  uint32_t length;
  uint32_t sourceId;
  bool timed;
  BufferScope touches;

  const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(Waiter); }
};

// Sized at bring-up; the audio thread only reads and writes within it.
std::vector<uint8_t> gRoom;
uint32_t gUsed = 0;
uint32_t gCount = 0;

constexpr BufferScope every_buffer() {
  BufferScope s;
  s.everyBuffer = true;
  return s;
}

uint32_t record_bytes(uint32_t length) { return (static_cast<uint32_t>(sizeof(Waiter)) + length + 7u) & ~7u; }

Waiter* waiter_at(uint32_t offset) { return reinterpret_cast<Waiter*>(gRoom.data() + offset); }

// Whether a packet of sourceId's touching s must wait: for a load that
// touches what it touches, or for one of the packets kept in the first
// `earlier` bytes that touches it too or, for a "/sync", came from the same
// client (what another client sent is not before it in any order its client
// could see).
bool must_wait(const BufferScope& s, uint32_t sourceId, uint32_t earlier) {
  if (s.afterEarlierPackets) {
    for (uint32_t at = 0; at < earlier; at += waiter_at(at)->bytes)
      if (waiter_at(at)->sourceId == sourceId) return true;
  }
  if (!s.touchesAny()) return false;
  if (SampleLoader::pendingLoadsMeet(s)) return true;
  for (uint32_t at = 0; at < earlier; at += waiter_at(at)->bytes)
    if (waiter_at(at)->touches.meets(s)) return true;
  return false;
}

// A packet of one message whose arguments hold no blob: it performs one
// command, with no completion message, so nothing in it can start a load and
// go on with the loaded buffer.
bool one_command(const uint8_t* payload, uint32_t length) {
  if (osc_codec::begins_with_bundle_tag(payload, length)) return false;
  const int64_t address = osc_codec::address_length(payload, length);
  const uint64_t tagsAt =
      payload[0] == 0 ? 4 : (address < 0 ? length : osc_codec::padded4(static_cast<uint64_t>(address) + 1));
  // Without type tags no argument is a blob.
  if (tagsAt >= length || payload[tagsAt] != ',') return true;
  const uint8_t* tags = payload + tagsAt;
  const size_t room = length - tagsAt;
  const void* end = std::memchr(tags, 0, room);
  const size_t count = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - tags) : room;
  return std::memchr(tags, 'b', count) == nullptr;
}

void perform(const uint8_t* payload, uint32_t length, const RouteCallCtx& call, const BufferScope& touches) {
  const bool before = SampleLoader::keepLoadsInPlace(touches.loadsInPlace);
  route_message(payload, length, call);
  SampleLoader::keepLoadsInPlace(before);
}

}  // namespace

namespace {

// How a packet goes: at once, or to wait (with what it touches).
struct Placement {
  bool now = true;
  BufferScope touches;
};

Placement place(World* world, const uint8_t* payload, uint32_t length, uint32_t sourceId) {
  Placement p;
  // Nothing waits and nothing is loading (nearly always): a lone command
  // cannot meet a load.
  const bool quiet = gCount == 0 && !SampleLoader::pendingLoadsMeet(every_buffer());
  if (!world || gRoom.empty() || !payload || length > static_cast<uint32_t>(kMaxOscPacketBytes) ||
      (quiet && one_command(payload, length)))
    return p;
  p.touches = BufferScope_OfPacket(world, reinterpret_cast<const char*>(payload), static_cast<int32_t>(length));
  p.now = !must_wait(p.touches, sourceId, gUsed);
  return p;
}

bool room_for(uint32_t length) { return gCount < kLoadWaitPackets && gRoom.size() - gUsed >= record_bytes(length); }

}  // namespace

bool load_order_admits(const uint8_t* payload, uint32_t length, uint32_t sourceId) {
  return place(engine_world(), payload, length, sourceId).now || room_for(length);
}

bool route_in_load_order(const uint8_t* payload, uint32_t length, const RouteCallCtx& call) {
  const Placement p = place(engine_world(), payload, length, call.sourceId);
  if (p.now) {
    perform(payload, length, call, p.touches);
    return true;
  }
  if (!room_for(length)) return false;
  Waiter* w = waiter_at(gUsed);
  w->bytes = record_bytes(length);
  w->length = length;
  w->sourceId = call.sourceId;
  w->timed = !call.time.immediate();
  w->touches = p.touches;
  std::memcpy(gRoom.data() + gUsed + sizeof(Waiter), payload, length);
  gUsed += w->bytes;
  ++gCount;
  return true;
}

void release_load_waiters() {
  if (gCount == 0) return;
  // One pass in order: a packet still waiting moves down behind the ones
  // kept before it, which are all it may wait for besides the loads. The
  // first whose answers the OUT ring has no room for stays, and so does
  // everything after it, until a later block finds room.
  const uint32_t end = gUsed;
  uint32_t kept = 0;
  uint32_t keptCount = 0;
  bool noRoom = false;
  for (uint32_t at = 0; at < end;) {
    Waiter* w = waiter_at(at);
    const uint32_t bytes = w->bytes;
    bool stays = noRoom || must_wait(w->touches, w->sourceId, kept);
    if (!stays && !engine_out_ring_room().admits(w->payload(), w->length)) stays = noRoom = true;
    if (stays) {
      if (at != kept) std::memmove(gRoom.data() + kept, w, bytes);
      kept += bytes;
      ++keptCount;
    } else {
      perform(w->payload(), w->length, RouteCallCtx{.sourceId = w->sourceId}, w->touches);
    }
    at += bytes;
  }
  gUsed = kept;
  gCount = keptCount;
}

uint32_t load_waiters() { return gCount; }

void load_order_reset() {
  if (gRoom.empty()) gRoom.assign(kLoadWaitBytes, 0);
  gUsed = 0;
  gCount = 0;
}

void load_order_discard(const LoadWaiterSink& sink) {
  for (uint32_t at = 0; at < gUsed; at += waiter_at(at)->bytes) {
    const Waiter* w = waiter_at(at);
    if (sink) sink(w->sourceId, w->payload(), w->length, w->timed);
  }
  gUsed = 0;
  gCount = 0;
}

}  // namespace orvane
