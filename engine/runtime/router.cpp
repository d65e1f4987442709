#include "engine/runtime/router.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/runtime/answer_room.h"
#include "engine/runtime/client_closed.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/engine_world.h"
#include "engine/services/atomic_peak.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "platform/float_to_int.h"
#include "platform/printable_text.h"
#include "server/command_library.h"
#include "server/perform_osc.h"
#include "server/reply_route.h"
#include "server/world.h"

namespace orvane {
namespace {

constexpr uint32_t kUnroutedLogLimit = 16;
constexpr uint32_t kLateLogEvery = 100;
constexpr uint32_t kLatenessCapMs = 10'000;

std::atomic<uint32_t> gUnrouted{0};
std::atomic<uint32_t> gLate{0};
// Block start of the last "LATE" line (audio thread only).
NtpTime gLastLateLogBlock{};

// The most of an address a "/fail" of an unrouted message echoes.
constexpr size_t kUnroutedNameBytes = 255;

// Why no route took a packet, in the words of its "/fail".
const char* unrouted_reason(const PrefixRouteTable* table, const uint8_t* payload, uint32_t length, bool routed) {
  if (!table) return "no route: the engine is not running";
  if (routed) return "no route serves this address now";
  if (payload[0] == '\0') return "no such command: no command has this number";
  if (osc_codec::address_length(payload, length) < 0) return "no such command: the address does not end";
  return "no such command";
}

// The bytes of a message's address before its end (or its first zero).
size_t address_bytes(const uint8_t* payload, uint32_t length) {
  if (!payload) return 0;
  const int64_t a = osc_codec::address_length(payload, length);
  return strnlen(reinterpret_cast<const char*>(payload), a < 0 ? length : static_cast<size_t>(a));
}

// A message that named no command: its sender is answered "/fail" <address,
// or the number a numbered address gives> <why>, for it waits for an answer
// as from any command.
void answer_no_command(const uint8_t* payload, uint32_t length, uint32_t sourceId, const char* why) {
  if (!payload || length <= 3 || sourceId == 0) return;
  char name[kUnroutedNameBytes + 1];
  if (payload[0] == '\0') {
    std::snprintf(name, sizeof name, "%d", static_cast<int32_t>(osc_codec::read_be32(payload)));
  } else {
    const size_t shown = std::min(address_bytes(payload, length), kUnroutedNameBytes);
    std::memcpy(name, payload, shown);
    name[shown] = '\0';
  }
  const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, sourceId);
  (void)Reply_SendFail(&route, name, why);
}

// A packet no route took: answered as above; the first 16 in the life of
// the process are logged.
void unrouted(const PrefixRouteTable* table, const uint8_t* payload, uint32_t length, const RouteCallCtx& call,
              bool routed) {
  const size_t n = address_bytes(payload, length);
  answer_no_command(payload, length, call.sourceId, unrouted_reason(table, payload, length, routed));
  const uint32_t before = gUnrouted.fetch_add(1, std::memory_order_relaxed);
  if (before >= kUnroutedLogLimit) return;
  ring_log("ERROR: no backend for OSC %s \u2014 dropped",
           platform::ClientText(std::string_view(payload ? reinterpret_cast<const char*>(payload) : "", n)).c_str());
}

// The route of a packet: by its address's prefix in the table; or, for a
// message whose address the table cannot read but the World's command
// table knows (a command's bare name, "sync", or its number, the address
// 0 0 0 n), the default one, as the same message reaches the World inside a
// bundle. False for a packet no route takes.
bool find_route(const PrefixRouteTable* table, const uint8_t* payload, uint32_t length, RouteTarget* target) {
  if (!table || !payload || length <= 3) return false;
  if (table->lookup(payload, length, target)) return true;
  if (!CommandLibrary_FindForMessage(payload, length).command) return false;
  *target = table->defaultRoute();
  return true;
}

// Lateness of a timed packet whose time lies d units after its block start.
void account_lateness(int64_t d, const EngineTiming& timing, NtpTime blockStart) {
  EngineMetrics* m = engine_metrics();
  if (!m) return;
  const double ms = static_cast<double>(d) * (1.0 / 4294967296.0) * 1000.0;
  const double oneBlockMs = static_cast<double>(timing.blockSize) * 1000.0 / timing.sampleRate;
  if (ms >= -oneBlockMs) return;
  const double late = -ms;
  const uint32_t capped = late > kLatenessCapMs ? kLatenessCapMs : static_cast<uint32_t>(truncToInt64(late));
  const uint32_t count = gLate.fetch_add(1, std::memory_order_relaxed) + 1;
  m->lateMessages.fetch_add(1, std::memory_order_relaxed);
  raise_peak(m->maxLatenessMs, capped);
  m->lastLatenessMs.store(capped, std::memory_order_relaxed);
  m->lastLateBlock.store(m->blocksProcessed.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (count == 1 || count % kLateLogEvery == 0 ||
      blockStart.minus(gLastLateLogBlock) >= static_cast<int64_t>(NtpTime::kUnitsPerSecond)) {
    ring_log("LATE: %.1fms (count=%d)", late, static_cast<int>(count));
    gLastLateLogBlock = blockStart;
  }
}

// Sample offset of a timed packet within its block, and its fraction.
void set_sample_offset(World* world, int64_t d, const EngineTiming& timing) {
  const float e = static_cast<float>(static_cast<double>(static_cast<float>(d)) * timing.samplesPerNtpUnit + 0.5);
  const double whole = std::floor(static_cast<double>(e));
  int32_t offset = floorToInt32(static_cast<double>(e));
  world->mSubsampleOffset = static_cast<float>(static_cast<double>(e) - whole);
  if (offset < 0) offset = 0;
  if (offset >= timing.blockSize) offset = timing.blockSize - 1;
  world->mSampleOffset = offset;
}

// The scheduler's flush and a client's end answer nothing.
uint32_t answers_nothing(void*, const uint8_t*, uint32_t) { return 0; }

// Without the control side's own bound: the most one record of the notify
// ring, through which it answers, holds.
uint32_t answers_of_the_control_side(void*, const uint8_t*, uint32_t) { return kNotifyPayloadMax; }

}  // namespace

void register_rt_routes(PrefixRouteTable& table, const ControlRoute& control) {
  table.setDefault(route_to_world, nullptr);
  const RouteAnswers answers =
      control.answers.bytes ? control.answers : RouteAnswers{answers_of_the_control_side, nullptr};
  for (const char* prefix : {"/orvane/", "/clock/", "/midi/", "/gamepad/", "/osc/"})
    table.add(prefix, control.handler, control.context, control.room, answers);
  table.add("/sched/flush", handle_sched_flush, nullptr, nullptr, {answers_nothing, nullptr});
  table.add(kClientClosedAddress, handle_client_closed, nullptr, nullptr, {answers_nothing, nullptr});
}

void route_message(const uint8_t* payload, uint32_t length, const RouteCallCtx& call) {
  const PrefixRouteTable* table = engine_rt_route_table();
  RouteTarget target;
  const bool routed = find_route(table, payload, length, &target);
  if (routed && target.handler && target.handler(target.context, &call, payload, length)) return;
  unrouted(table, payload, length, call, routed);
}

bool route_bypasses_world(const uint8_t* payload, uint32_t length) {
  RouteTarget target;
  return find_route(engine_rt_route_table(), payload, length, &target) && target.handler &&
         target.handler != &route_to_world;
}

bool route_has_room(const uint8_t* payload, uint32_t length) {
  RouteTarget target;
  if (!find_route(engine_rt_route_table(), payload, length, &target) || !target.room) return true;
  return target.room(target.context, length);
}

bool route_to_world(void* /*context*/, const RouteCallCtx* call, const uint8_t* payload, uint32_t length) {
  World* world = engine_world();
  if (!world || !call) return true;
  const ReplyRoute route = ReplyRoute_ForClient(reply_to_out_ring, call->sourceId);
  if (call->time.immediate()) {
    // At the block's first sample, whatever a timed packet before it in the
    // block set.
    world->mSampleOffset = 0;
    world->mSubsampleOffset = 0.f;
  } else {
    const EngineTiming& timing = engine_timing();
    const int64_t d = call->time.minus(call->blockStart);
    set_sample_offset(world, d, timing);
    account_lateness(d, timing, call->blockStart);
  }
  const char* data = reinterpret_cast<const char*>(payload);
  const int32_t size = length > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
  if (!osc_codec::begins_with_bundle_name(payload, length, osc_codec::kBundleHeaderBytes)) {
    // A command mistyped with its "/" ("/s_nwe") is answered as its bare
    // name is; the World has logged it.
    if (PerformOSCMessage(world, size, data, &route) == kErr_NoSuchCommand)
      answer_no_command(payload, length, call->sourceId, "no such command");
  } else {
    const OscPacket packet{data, size, route};
    PerformOSCBundleTop(world, &packet);
  }
  return true;
}

void reply_to_out_ring(const ReplyRoute* route, const char* data, int32_t length) {
  if (!route || !data || length < 1) return;
  const uint32_t client = static_cast<uint32_t>(route->mReplyData);
  const uint32_t kind = client == 0 ? kOutKindNoSource : kOutKindReply;
  if (!write_engine_out_ring(kind, client, data, static_cast<uint32_t>(length)) && engine_ring_control()) {
    engine_out_ring_room().replyLost(client);
  }
}

uint32_t route_unrouted_count() { return gUnrouted.load(std::memory_order_relaxed); }
void route_reset_late_count() { gLate.store(0, std::memory_order_relaxed); }

}  // namespace orvane
