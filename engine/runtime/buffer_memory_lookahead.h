// Looking ahead at the buffer memory a packet will ask for.
//
// A "b_alloc" of tens of megabytes needs memory that the system must map and
// zero first, which takes many blocks. The IN reader looks at each packet
// before it runs it: when a "b_alloc" in it (in a bundle or a completion
// message too) needs a large block that the engine heap's keeper has not
// mapped yet, the keeper is asked for it and the packet waits in the IN ring,
// with everything behind it, until the memory is there; the audio keeps
// running meanwhile. Commands thus run in the order they came and answer as
// before, only later. A timed bundle asks
// ahead when it arrives, so its memory is mapped while it waits for its time;
// one that falls due before then waits in the scheduler the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// Sizes (bytes) of the large blocks (kEngineHeapLargeBytes or more) that the
// "b_alloc" messages of a packet ask for, at most `max` of them; bundles and
// completion messages (a message's last argument, when it is a blob) are
// looked into as deep as they are performed (server/packet_walk.h). Returns
// how many were written.
int32_t buffer_memory_requests(const uint8_t* packet, uint32_t length, size_t* sizes, int32_t max);

// Audio thread: whether the packet may run now (all its large blocks are
// mapped, however many, or it needs none); when not, the keeper has been
// asked for them.
bool buffer_memory_ready(const uint8_t* packet, uint32_t length);

// Asks the keeper for the packet's large blocks without waiting for them.
void buffer_memory_ask_ahead(const uint8_t* packet, uint32_t length);

}  // namespace orvane
