// The audio thread's router: every packet that leaves the IN reader or the
// scheduler is handed, by the longest matching address prefix of the
// real-time route table, to its handler; by default to the World. A message
// whose address the table cannot read (no "/") goes to the World when the
// World's command table knows it: a command's bare name ("sync") or its
// number (the address 0 0 0 n), as inside a bundle.
//
// Packets nobody takes (no table, an address no route and no command takes,
// a route without a handler, a handler that declines) are not performed:
// their sender is answered "/fail" <address, or the number> <why>, and they
// are counted; the first 16 in the life of the process are logged.
//
// Everything here runs on the audio thread, except installing the table
// (boot and shutdown, while no block runs).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/runtime/ntp_time.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/rt_route_table.h"

namespace orvane {

struct ReplyRoute;

// Where the control prefixes go: the writer of the control ring (none while
// there is no control side), whether the ring has room for a message, and
// the bound of what the control component that will answer a message may
// answer (none: the most one record of the notify ring, through which the
// control side answers, holds).
struct ControlRoute {
  RouteHandler handler = nullptr;
  void* context = nullptr;
  RouteRoom room = nullptr;
  RouteAnswers answers{};
};

// The routes the engine registers for the real-time side, in their order:
// default route_to_world; "/orvane/", "/clock/", "/midi/", "/gamepad/" and
// "/osc/" to the control route; "/sched/flush" to handle_sched_flush;
// "/orvane/client/closed" to handle_client_closed (client_closed.h); the
// last two answer nothing. While there is no control handler the control
// prefixes are registered without one, so their packets are dropped as
// unrouted instead of reaching the World.
void register_rt_routes(PrefixRouteTable& table, const ControlRoute& control);

// Whether the route of the packet can take it now (its room, or true for a
// route without one): a caller that would route the packet at once keeps it,
// with what is behind it, while not, as it does for the OUT ring's room.
[[nodiscard]] bool route_has_room(const uint8_t* payload, uint32_t length);

// Routes one packet to its handler with the call: its client, its time (0
// for an immediate packet), the start of the block that performs it (0 for
// an immediate packet) and its IN record, if any.
void route_message(const uint8_t* payload, uint32_t length, const RouteCallCtx& call);

// Whether the installed table hands the packet to one of the engine's own
// routes (a control prefix, "/sched/flush", a closed client), none of which
// needs a World: false for a bundle, a message for the World and a packet
// that has no route.
bool route_bypasses_world(const uint8_t* payload, uint32_t length);

// The default handler: performs the packet in the World with a sample offset
// from its time, counting late packets; replies go to the OUT ring for the
// caller's client id. Without a World the packet is dropped. Always true.
bool route_to_world(void* context, const RouteCallCtx* call, const uint8_t* payload, uint32_t length);

// The reply function of every route the engine builds: one OUT record for
// the route's client id (kind 0, or 2 for client 0). Nothing before bring-up;
// a full ring drops the reply and counts it (OutRingRoom::replyLost).
void reply_to_out_ring(const ReplyRoute* route, const char* data, int32_t length);

// Packets dropped as unrouted in the life of the process (never reset).
uint32_t route_unrouted_count();
// Restarts the count of late packets (restart_engine_statistics); their log
// lines are rated by it.
void route_reset_late_count();

}  // namespace orvane
