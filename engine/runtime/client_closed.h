// The end of a stream client, as the World hears of it.
//
// A client that registered with "notify" and then hangs up (closes, resets,
// or is dropped by the server) would keep its slot for ever, and once every
// slot is held "/notify 1" fails for everyone. So the transport that sees a
// connection end writes this message into the IN ring under the
// connection's client id, from the thread that wrote its commands, after the
// last of them: the engine performs it in order, and the client's
// registration ends before any later command (no answer; no line). A cold
// switch does not bring the client back (see notify_clients.h). A client that sends the message itself only ends its
// own registration.
#pragma once

#include <cstdint>
#include <span>

#include "engine/runtime/prefix_route_table.h"

namespace orvane {

inline constexpr char kClientClosedAddress[] = "/orvane/client/closed";

// The message: the address and an empty type-tag string.
[[nodiscard]] std::span<const uint8_t> client_closed_message();
[[nodiscard]] bool is_client_closed_message(const uint8_t* packet, uint32_t length);

// Its real-time route (register_rt_routes): unregisters call->sourceId from
// the engine's World. Audio thread; always true.
bool handle_client_closed(void* context, const RouteCallCtx* call, const uint8_t* packet, uint32_t length);

}  // namespace orvane
