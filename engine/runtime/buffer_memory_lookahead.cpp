#include "engine/runtime/buffer_memory_lookahead.h"

#include <cstddef>
#include <optional>

#include "engine/runtime/prefix_route_table.h"
#include "engine/services/engine_heap.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "server/commands/buffer_commands.h"
#include "server/perform_osc.h"

namespace orvane {
namespace {

// Bundle and completion-message levels looked into, together.
constexpr int32_t kMaxDepth = 8;
// Sizes handed to the heap at a time.
constexpr int32_t kChunk = 16;

template <class Visit>
void collect(const uint8_t* packet, uint32_t length, Visit& visit, int32_t depth);

// The completion message of a message: its last argument, when that is a blob.
template <class Visit>
void collect_completion(const uint8_t* message, uint32_t length, Visit& visit, int32_t depth) {
  const int64_t address = osc_codec::address_length(message, length);
  if (address < 0) return;
  const uint64_t addressBytes = osc_codec::padded4(static_cast<uint64_t>(address) + 1);
  if (addressBytes >= length) return;
  OscArgReader args(reinterpret_cast<const char*>(message + addressBytes), static_cast<int32_t>(length - addressBytes));
  if (!args.hasTypeTags()) return;
  const char* blob = nullptr;
  int64_t blobSize = 0;
  // Every turn steps over one argument or ends them.
  while (args.nextTag() != '\0') {
    blob = args.nextTag() == 'b' ? args.blobData() : nullptr;
    blobSize = blob ? args.blobSize() : 0;
    args.skip();
  }
  if (blob && blobSize > 0)
    collect(reinterpret_cast<const uint8_t*>(blob), static_cast<uint32_t>(blobSize), visit, depth + 1);
}

template <class Visit>
void collect(const uint8_t* packet, uint32_t length, Visit& visit, int32_t depth) {
  if (!packet || depth >= kMaxDepth) return;
  if (osc_codec::begins_with_bundle_tag(packet, length)) {
    if (length < osc_codec::kBundleHeaderBytes) return;
    uint32_t at = osc_codec::kBundleHeaderBytes;
    // Every turn steps over at least the size word.
    while (length - at >= 4) {
      const uint32_t elementSize = osc_codec::read_be32(packet + at);
      at += 4;
      if (elementSize > length - at) return;
      collect(packet + at, elementSize, visit, depth + 1);
      at += elementSize;
    }
    return;
  }
  if (length > INT32_MAX || length < 4) return;
  const size_t bytes = Cmd_b_alloc_RequestBytes(reinterpret_cast<const char*>(packet), static_cast<int32_t>(length));
  if (bytes >= kEngineHeapLargeBytes) visit(bytes);
  collect_completion(packet, length, visit, depth);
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
  collect(packet, length, keep, 0);
  return count;
}

bool buffer_memory_ready(const uint8_t* packet, uint32_t length) {
  ChunkedLook look;
  collect(packet, length, look, 0);
  return look.finish();
}

void buffer_memory_ask_ahead(const uint8_t* packet, uint32_t length) { (void)buffer_memory_ready(packet, length); }

}  // namespace orvane
