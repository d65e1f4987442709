/*
 * Tracks heap blocks in a fixed table under one spin lock. Issuing fills a free record, claiming
 * marks it installed and notes the data pointer, unclaiming turns it back, and withdrawing or
 * looking up the release address empties it. The lookup only returns the address; the heap release
 * follows once the lock is dropped.
 */
#include "engine/services/buffer_blocks.h"

#include <atomic>
#include <cstring>

#include "engine/services/engine_heap.h"
#include "platform/spin_lock.h"

namespace orvane {
namespace {

// kFree stays first: the zeroed table and each record reset with BlockRecord{} then read as free.
enum class BlockState : uint8_t { kFree, kIssued, kInstalled };

struct BlockRecord {
  BlockState state;
  const void* base;   // what the engine heap issued
  int64_t capacity;   // floats the block holds
  const float* data;  // installed: the buffer's data pointer into the block
};

BlockRecord gBlocks[kBufferBlockCapacity];
std::atomic<uint32_t> gLock{0};

class BlockLock : public platform::ScopedSpinLock {
 public:
  BlockLock() : ScopedSpinLock(gLock) {}
};

BlockRecord* FindByBase(const void* base, BlockState state) {
  if (!base) return nullptr;
  for (BlockRecord& r : gBlocks) {
    if (r.state == state && r.base == base) return &r;
  }
  return nullptr;
}

}  // namespace

int64_t buffer_block_floats(int32_t frames, int32_t channels) {
  // Widened before multiplying, so that large frame and channel counts cannot overflow 32 bits.
  if (frames < 1 || channels < 1 || int64_t{frames} * channels > kBufferBlockMaxSamples) return -1;
  return (int64_t{kBufferBlockGuardFrames} + frames) * channels;
}

float* buffer_block_issue(int32_t frames, int32_t channels) {
  const int64_t floats = buffer_block_floats(frames, channels);
  if (floats < 0) return nullptr;
  // Blocks go with the heap that issued them: once there is a record to
  // forget, the heap tells the registry when it is reset or destroyed.
  static const bool hooked = (orvane_heap_set_reset_hook(buffer_block_forget_all), true);
  (void)hooked;
  // The heap takes its own lock; the registry's is not held meanwhile.
  auto* block = static_cast<float*>(orvane_heap_calloc(static_cast<size_t>(floats), sizeof(float)));
  if (!block) return nullptr;
  {
    BlockLock lock;
    for (BlockRecord& r : gBlocks) {
      if (r.state != BlockState::kFree) continue;
      r = BlockRecord{BlockState::kIssued, block, floats, nullptr};
      return block;
    }
  }
  // With the table full, no record could let the block be claimed or withdrawn, so it goes
  // straight back.
  orvane_heap_release(block);
  return nullptr;
}

bool buffer_block_withdraw(const void* address) {
  {
    BlockLock lock;
    BlockRecord* r = FindByBase(address, BlockState::kIssued);
    if (!r) return false;
    *r = BlockRecord{};
  }
  // The record is already empty, so no claim can install the address while the heap takes it back.
  orvane_heap_release(const_cast<void*>(address));
  return true;
}

bool buffer_block_claim(const void* address, int32_t frames, int32_t channels) {
  const int64_t floats = buffer_block_floats(frames, channels);
  if (floats < 0) return false;
  BlockLock lock;
  BlockRecord* r = FindByBase(address, BlockState::kIssued);
  // Only the total counts, not the issued shape: 100 frames of 2 channels make 206 floats, which
  // also admit 203 frames of 1 channel.
  if (!r || r->capacity < floats) return false;
  r->state = BlockState::kInstalled;
  // The offset follows the claimed channels: 3 floats for mono, 6 for stereo.
  r->data = static_cast<const float*>(address) + int64_t{kBufferBlockGuardFrames} * channels;
  return true;
}

void buffer_block_unclaim(const void* address) {
  BlockLock lock;
  if (BlockRecord* r = FindByBase(address, BlockState::kInstalled)) {
    r->state = BlockState::kIssued;
    r->data = nullptr;
  }
}

void* buffer_block_release_address(float* data) {
  if (!data) return nullptr;
  BlockLock lock;
  for (BlockRecord& r : gBlocks) {
    if (r.state == BlockState::kInstalled && r.data == data) {
      void* base = const_cast<void*>(r.base);
      r = BlockRecord{};
      return base;
    }
  }
  // A pointer that no installed block holds goes back unchanged, so callers need not know where
  // their data came from.
  return data;
}

void buffer_data_release(float* data) {
  if (data) orvane_heap_release(buffer_block_release_address(data));
}

void buffer_block_forget_all() {
  BlockLock lock;
  for (BlockRecord& r : gBlocks) r = BlockRecord{};
}

int32_t buffer_block_count() {
  BlockLock lock;
  int32_t n = 0;
  for (const BlockRecord& r : gBlocks) n += r.state != BlockState::kFree ? 1 : 0;
  return n;
}

}  // namespace orvane
