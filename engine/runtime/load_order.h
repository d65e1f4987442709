// Packets that wait for background loads.
//
// "b_allocRead" hands its file to the background loader and the buffer is
// installed blocks later. A command sent after it on that buffer must meet
// the loaded buffer, as it would had the file been read in place; so a packet
// that touches a buffer an unanswered load touches, or a buffer that a packet
// already waiting touches (BufferScope, server/commands/buffer_command_scope.h),
// is not performed yet: it is copied here and performed, in the order it
// came, right after the loads it waits for have been answered (the loader
// calls release_load_waiters after every answer, "/done" or "/fail"). A
// "/sync" waits while a packet its own client sent before it waits, never
// for another client's. Every other packet, "n_set" and commands on other
// buffers among them, is performed at once: a musician's commands do not
// wait for a big file.
//
// The room is fixed at bring-up (kLoadWaitBytes, kLoadWaitPackets). A packet
// that must wait and finds no room is not performed: route_in_load_order
// answers false and its caller keeps it where it was (the IN ring, with
// everything behind it, or the scheduler) and offers it again next block.
// Nothing is lost or reordered; only then does everything behind it wait.
//
// A packet that waited is performed as an immediate one: its time, if it had
// one, has passed.
//
// Threads: route_in_load_order and release_load_waiters on the audio thread,
// neither locking nor allocating; load_order_reset and load_order_discard on
// the thread that brings the World up or tears it down, while no block runs.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/runtime/ntp_time.h"
#include "engine/runtime/prefix_route_table.h"

namespace orvane {

// Bytes and packets that may wait at a time.
inline constexpr uint32_t kLoadWaitBytes = 512 * 1024;
inline constexpr uint32_t kLoadWaitPackets = 256;

// Audio thread: routes the packet (route_message) now, or keeps it until the
// loads it waits for are answered. False when it must wait and there is no
// room: nothing was done, and the caller offers it again later.
// A packet that waits is performed with its client alone in the call.
bool route_in_load_order(const uint8_t* payload, uint32_t length, const RouteCallCtx& call);

// Audio thread: false when route_in_load_order would refuse the packet now
// (it must wait and there is no room), so a caller that must take a packet
// out of its store first can leave it there.
bool load_order_admits(const uint8_t* payload, uint32_t length, uint32_t sourceId);

// Audio thread, after the loader has answered a load and at the start of
// every block: performs, in order, every waiting packet that no longer waits
// for a load or for a packet before it, as long as the OUT ring has room for
// its answers (answer_room.h); the rest waits for a later block.
void release_load_waiters();

// Packets waiting now.
uint32_t load_waiters();

// Bring-up: the room, taken once, and none waiting.
void load_order_reset();

// Teardown: hands every waiting packet to sink (its client, bytes and whether
// it had a time), in order, and forgets them; the bytes are valid for the
// call only.
using LoadWaiterSink = std::function<void(uint32_t sourceId, const uint8_t* payload, uint32_t length, bool timed)>;
void load_order_discard(const LoadWaiterSink& sink);

}  // namespace orvane
