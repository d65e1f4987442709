// The engine's filter on everything that leaves for a client: it takes out
// the server's notice "/orvane/buffer/freed" <buffer> <address>, which no
// client is meant to see, and releases the sample memory the notice names.
//
// The memory is released only when the server handed exactly that address
// over for release and it has not been released since (see
// engine/services/buffer_blocks.h). Any other address, forged into a packet
// or named a second time, is logged and left alone: releasing it would hand
// memory in use, or memory that is not the heap's, back to the heap.
#pragma once

#include <cstdint>

namespace orvane {

struct BufferFreedNotice {
  int32_t bufferNumber = 0;  // 0 when the notice has no arguments
  uint64_t address = 0;      // 0: nothing to release
};

// True when the packet is the notice: longer than 27 bytes, beginning with
// '/', a well-formed message (address and type tags terminated within the
// packet, the data of each argument read present) whose address is
// "/orvane/buffer/freed" and whose first two arguments, where present, are
// an int32 and an int64. Arguments after the second are not looked at.
[[nodiscard]] bool parseBufferFreedNotice(const uint8_t* packet, uint32_t length, BufferFreedNotice* notice);

// The outbound path's interceptor. False (deliver as usual) for anything but
// the notice. For the notice: releases the named memory when it was handed
// over (else logs the refusal), and answers true, so that no client receives
// it.
bool interceptEgressPacket(const uint8_t* packet, uint32_t length);

}  // namespace orvane
