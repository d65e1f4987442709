// Which buffers a packet's commands touch, read without performing it.
//
// The engine keeps the commands on one buffer in the order they were sent
// while "b_allocRead" loads that buffer in the background: a packet that
// touches a buffer with a load under way waits for it (engine/runtime/
// load_order.h). These functions tell which buffers that is.
//
// A packet touches the buffers its buffer commands ("b_...") name, as each
// command's row in the command table says (command_table.h): the first
// argument of each, every argument of "b_query", and the source of
// "b_gen ... copy". Bundles and completion messages (a message's last
// argument, when it is a blob) are looked into, in the order and as deep as
// they are performed (server/packet_walk.h); a packet that holds deeper
// levels touches every buffer and comes after every earlier packet that
// waits. A "b_allocRead" that the loader may take touches its buffer and
// what its completion message touches, which is performed when the load is
// installed. "/sync" touches no buffer but comes after every earlier packet
// that waits. Other commands ("n_set", "s_new") touch none, so they never
// wait for a load.
#pragma once

#include <cstdint>

#include "engine/services/buffer_scope.h"

namespace orvane {

struct World;

// What the packet (a message or a bundle, size bytes) touches. Audio thread
// or any thread that owns the World; reads only within the bytes.
BufferScope BufferScope_OfPacket(const World* world, const char* data, int32_t size);

// What a background "b_allocRead" of the buffer touches: the buffer and what
// its completion message (none when completionSize < 1) touches.
BufferScope BufferScope_OfLoad(const World* world, int32_t bufferNumber, const char* completion,
                               int32_t completionSize);

}  // namespace orvane
