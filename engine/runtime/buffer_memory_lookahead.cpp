#include "engine/runtime/buffer_memory_lookahead.h"

#include <cstddef>

#include "engine/runtime/prefix_route_table.h"
#include "engine/services/engine_heap.h"
#include "server/commands/buffer_commands.h"

namespace orvane {
namespace {

// Large blocks one packet may have looked ahead for; more are mapped where
// they are needed.
constexpr int32_t kMaxRequests = 8;
// Bundle levels looked into.
constexpr int32_t kMaxDepth = 4;
constexpr uint32_t kBundleHeaderBytes = 16;  // "#bundle", zero byte, time tag

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void collect(const uint8_t* packet, uint32_t length, size_t* sizes, int32_t max, int32_t* count, int32_t depth) {
  if (*count >= max || !packet) return;
  if (osc_is_bundle(packet, length)) {
    if (depth >= kMaxDepth || length < kBundleHeaderBytes) return;
    uint32_t at = kBundleHeaderBytes;
    // Every turn steps over at least the size word.
    while (length - at >= 4 && *count < max) {
      const uint32_t elementSize = read_be32(packet + at);
      at += 4;
      if (elementSize > length - at) return;
      collect(packet + at, elementSize, sizes, max, count, depth + 1);
      at += elementSize;
    }
    return;
  }
  if (length > INT32_MAX) return;
  const size_t bytes = Cmd_b_alloc_RequestBytes(reinterpret_cast<const char*>(packet), static_cast<int32_t>(length));
  if (bytes >= kEngineHeapLargeBytes) sizes[(*count)++] = bytes;
}

}  // namespace

int32_t buffer_memory_requests(const uint8_t* packet, uint32_t length, size_t* sizes, int32_t max) {
  int32_t count = 0;
  if (sizes && max > 0) collect(packet, length, sizes, max, &count, 0);
  return count;
}

bool buffer_memory_ready(const uint8_t* packet, uint32_t length) {
  size_t sizes[kMaxRequests];
  const int32_t count = buffer_memory_requests(packet, length, sizes, kMaxRequests);
  return count == 0 || orvane_heap_prepared(sizes, count);
}

void buffer_memory_ask_ahead(const uint8_t* packet, uint32_t length) {
  size_t sizes[kMaxRequests];
  const int32_t count = buffer_memory_requests(packet, length, sizes, kMaxRequests);
  if (count > 0) orvane_heap_prepare(sizes, count);
}

}  // namespace orvane
