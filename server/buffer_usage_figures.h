// The figures of what the World's buffers hold, kept in the World's private
// part (server/world.h) and kept up to date by server/buffer_usage.h: a
// file of its own so that the World holds them without reaching up to the
// functions that keep them.
#pragma once

#include <cstdint>

namespace orvane {

struct BufferUsage {
  uint32_t buffers;  // records with data and at least one sample
  uint32_t bytes;    // their samples' bytes, wrapping as the other counters do
};

}  // namespace orvane
