// Room in the OUT ring for what a packet may answer, asked before the packet
// is performed.
//
// A reply that finds the OUT ring full is lost, and a client that pipelines
// requests with large answers ("b_getn" of thousands of values) would lose
// some while "/sync" still came: the ring holds 128 KiB, a block's commands
// may answer far more. So the IN reader and the scheduler perform a packet
// only when the ring has room for the most its messages may answer; otherwise
// it waits for a later block, where the gateway will have drained the ring,
// with everything behind it (the IN ring keeps their order; the stream
// transports then slow their clients down). A bundle that may answer more
// than the whole ring comes cut into parts that fit it, and what cannot be
// cut is refused whole (answer_parts.h).
//
// The most a message may answer (one reply each, as every handler gives) is
// what its command's row in the command table says (server/commands/
// command_table.h), so a command cannot be added without it:
//  - a short answer ("/synced", "/status.reply", the "/fail" of an "n_set"
//    that found no node; nothing at all while it succeeds): a few hundred
//    bytes and what its text may echo of the request;
//  - a "/done" or "/fail" with a text from a file or a definition: the
//    8,192-byte reply buffer;
//  - "b_getn", "c_getn", "s_getn": their values, 4 bytes and a type tag each
//    for the counts asked, with what they echo of the request;
//  - "b_get", "c_get", "s_get", "b_query": four times the request;
//  - "g_queryTree": the largest reply a handler builds (65,516 bytes);
// plus what its completion message may answer, in turn, through bundles and
// completion messages as deep as they are performed (server/packet_walk.h);
// a packet that holds deeper levels is given what an empty ring holds. A message that
// no command takes is given the reply buffer's room. Notifications are not
// counted: the World keeps them until there is room (server/node_fifos.h),
// and a packet that waits holds them back (notify_fan_out.h).
#pragma once

#include <cstdint>

namespace orvane {

// Bytes of the OUT ring the answers of one packet may take, their record
// headers and the room a wrap of the ring may leave unused included. Above
// the ring's size for a packet that may answer more than the whole ring.
uint64_t answer_room_needed(const uint8_t* packet, uint32_t length);

// Audio thread: whether the OUT ring has that room now (an empty ring always
// has). True before bring-up.
bool out_ring_room_for(const uint8_t* packet, uint32_t length);

// Audio thread: whether the OUT ring has room now for answers that may take
// that many bytes (answer_room_needed's sum of them), as out_ring_room_for
// asks for a packet. For what runs later on a command's behalf.
bool out_ring_room_for_bytes(uint64_t bytes);

}  // namespace orvane
