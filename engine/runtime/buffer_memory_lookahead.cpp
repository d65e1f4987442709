#include "engine/runtime/buffer_memory_lookahead.h"

#include <cstddef>
#include <optional>

#include "engine/runtime/prefix_route_table.h"
#include "engine/services/engine_heap.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/command_library.h"
#include "server/packet_walk.h"
#include "server/perform_osc.h"

namespace orvane {
namespace {

// Sizes handed to the heap at a time.
constexpr int32_t kChunk = 16;

// Hands visit the size of every large block the packet's messages ask for,
// as their commands' rows say ("b_alloc").
template <class Visit>
void collect(const uint8_t* packet, uint32_t length, Visit& visit) {
  // Deeper levels are never performed, so they ask for nothing.
  (void)for_each_message(packet, length, [&](const uint8_t* message, uint32_t size) {
    const MessageCommand named = CommandLibrary_FindForMessage(message, size);
    if (!named.facts || !named.facts->memoryAhead) return;
    OscArgReader args = named.arguments();
    const size_t bytes = named.facts->memoryAhead(args);
    if (bytes >= kEngineHeapLargeBytes) visit(bytes);
  });
}

// Hands a packet's sizes to one look of the heap, kChunk at a time; a packet
// without large requests (nearly all) never takes the heap's lock.
class ChunkedLook {
 public:
  void operator()(size_t bytes) {
    mSizes[mCount++] = bytes;
    if (mCount == kChunk) flush();
  }
  bool finish() {
    flush();
    return !mLook || mLook->ready();
  }

 private:
  void flush() {
    if (mCount == 0) return;
    if (!mLook) mLook.emplace();
    mLook->add(mSizes, mCount);
    mCount = 0;
  }
  std::optional<HeapLookAhead> mLook;
  size_t mSizes[kChunk];
  int32_t mCount = 0;
};

}  // namespace

int32_t buffer_memory_requests(const uint8_t* packet, uint32_t length, size_t* sizes, int32_t max) {
  int32_t count = 0;
  if (!sizes || max <= 0) return 0;
  auto keep = [&](size_t bytes) {
    if (count < max) sizes[count++] = bytes;
  };
  collect(packet, length, keep);
  return count;
}

bool buffer_memory_ready(const uint8_t* packet, uint32_t length) {
  ChunkedLook look;
  collect(packet, length, look);
  return look.finish();
}

void buffer_memory_ask_ahead(const uint8_t* packet, uint32_t length) { (void)buffer_memory_ready(packet, length); }

}  // namespace orvane
