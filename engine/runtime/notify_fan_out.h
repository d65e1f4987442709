// The engine's notify channel (server/notify_channel.h): every notification
// for the clients registered with "notify" becomes one OUT-ring record
// (kOutKindNotifyClients), which the gateway hands to each client on its own
// copy of the list (OscEgress). That copy is fed through the same ring: once
// the World's clients have changed, a record with the whole list
// (kOutKindNotifyList) goes into the ring before the next notification, so a
// client hears exactly the notifications made after it registered and before
// it unregistered, and a notification costs the ring one copy however many
// clients listen.
//
// Notifications never take the room commands wait for: they fill at most a
// quarter of the ring, and none is written in a block in which (or after one in which) a
// command found no room for its answers. A notification that finds no room is
// not written: the World keeps it (server/node_fifos.h) and offers it again
// next block, and drops the oldest it keeps, with a count, when they come
// faster than they leave.
//
// The channel runs on the audio thread, the ring's only writer; a change
// made while no block runs (a bring-up that restores the clients) only marks
// the list for the next block.
#pragma once

#include <cstdint>

namespace orvane {

class NotifyChannel;

// Most clients a list record names; the World's list holds 64.
inline constexpr uint32_t kNotifyListMaxClients = 1024;

// The channel the engine's World is created with.
NotifyChannel& engine_notify_channel();

// The list goes into the ring again before the next notification (bring-up:
// the ring was laid out anew and the gateway's copy is the old World's).
// Any thread.
void notify_fan_out_resend_list();

// Audio thread, at the start of a block: writes the list when it changed
// since the last one written and the ring has room. False while a changed
// list still waits for room.
bool notify_fan_out_flush();

}  // namespace orvane
