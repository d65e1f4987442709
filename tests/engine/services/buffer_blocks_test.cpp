// The registry of sample memory issued for "b_allocPtr": only an issued,
// not yet installed block can be claimed, once; released data name the block
// the heap issued.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"

namespace orvane {
namespace {

class BufferBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    orvane_heap_destroy();
    orvane_heap_init(size_t{8} << 20);
  }
  void TearDown() override { orvane_heap_destroy(); }

  // Whether the heap still holds block as an in-use block: freeing it is
  // accepted once (and then the block is gone).
  static bool HeapHeld(void* block) {
    const uint32_t refused = orvane_heap_info().refusedFrees;
    orvane_heap_free(block);
    return orvane_heap_info().refusedFrees == refused;
  }
};

TEST_F(BufferBlocks, IssuedBlocksAreClaimedOnceAndReleasedWhole) {
  float* block = buffer_block_issue(100, 2);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 206; ++i) ASSERT_EQ(block[i], 0.f);  // zeroed, guard frames included
  EXPECT_EQ(buffer_block_count(), 1);

  EXPECT_FALSE(buffer_block_claim(block, 101, 2));  // more than was issued
  EXPECT_FALSE(buffer_block_claim(block, 34, 6));   // 222 floats > 206
  EXPECT_FALSE(buffer_block_claim(block + 2, 10, 2));
  EXPECT_TRUE(buffer_block_claim(block, 100, 2));
  EXPECT_FALSE(buffer_block_claim(block, 100, 2));  // installed already
  EXPECT_FALSE(buffer_block_withdraw(block));       // an installed block is the buffer's

  // Taking the data out of the buffer names the block and forgets it.
  float* data = block + 6;
  EXPECT_EQ(buffer_block_release_address(data), block);
  EXPECT_EQ(buffer_block_count(), 0);
  EXPECT_EQ(buffer_block_release_address(data), data);  // no longer known: itself
  EXPECT_TRUE(HeapHeld(block));
}

TEST_F(BufferBlocks, SmallerShapesFitAndUnclaimGivesTheBlockBack) {
  float* block = buffer_block_issue(10, 4);  // 52 floats
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(buffer_block_claim(block, 23, 2));  // 50 floats
  buffer_block_unclaim(block);
  EXPECT_TRUE(buffer_block_claim(block, 10, 4));
  buffer_data_release(block + 12);  // released through the buffer's data pointer
  EXPECT_EQ(buffer_block_count(), 0);
  EXPECT_FALSE(HeapHeld(block));
}

TEST_F(BufferBlocks, WithdrawReleasesOnlyIssuedBlocks) {
  float* block = buffer_block_issue(8, 1);
  ASSERT_NE(block, nullptr);
  float other = 0.f;
  EXPECT_FALSE(buffer_block_withdraw(&other));
  EXPECT_FALSE(buffer_block_withdraw(nullptr));
  EXPECT_TRUE(buffer_block_withdraw(block));
  EXPECT_FALSE(buffer_block_claim(block, 8, 1));
  EXPECT_FALSE(HeapHeld(block));
}

// The limit counts the buffer's samples; the guard frames come on top, so
// the largest buffer of any layout can be issued.
TEST_F(BufferBlocks, BlockSizesAtTheSampleLimit) {
  struct Case {
    int32_t frames;
    int32_t channels;
    int64_t floats;  // -1: refused
  };
  const Case cases[] = {
      {1, 1, 4},
      {100, 2, 206},
      {0x1FFFFFFF, 1, 0x20000002},                   // the limit, one channel
      {1, 0x1FFFFFFF, 4 * int64_t{0x1FFFFFFF}},      // the limit, one frame
      {2304167, 233, (3 + int64_t{2304167}) * 233},  // 233 x 2304167 = 2^29 - 1
      {0x20000000, 1, -1},                           // one sample past the limit
      {0x10000000, 2, -1},
      {1, 0x20000000, -1},
      {0, 1, -1},
      {1, 0, -1},
      {-5, 2, -1},
      {0x7FFFFFFF, 0x7FFFFFFF, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buffer_block_floats(c.frames, c.channels), c.floats) << c.frames << " x " << c.channels;
  }
  // At the limit only the heap can refuse: one that may not grow does, and
  // nothing is recorded.
  orvane_heap_set_area_limit(orvane_heap_info().totalAreaBytes);
  EXPECT_EQ(buffer_block_issue(0x1FFFFFFF, 1), nullptr);
  orvane_heap_set_area_limit(0);
  EXPECT_EQ(buffer_block_count(), 0);
}

TEST_F(BufferBlocks, RefusesImpossibleShapesAndAFullRegistry) {
  EXPECT_EQ(buffer_block_issue(0, 1), nullptr);
  EXPECT_EQ(buffer_block_issue(1, 0), nullptr);
  EXPECT_EQ(buffer_block_issue(-5, 2), nullptr);
  EXPECT_EQ(buffer_block_issue(0x7FFFFFFF, 0x7FFFFFFF), nullptr);
  EXPECT_EQ(buffer_block_issue(0x20000000, 1), nullptr);
  EXPECT_EQ(buffer_block_count(), 0);
  EXPECT_FALSE(buffer_block_claim(nullptr, 1, 1));

  std::vector<float*> blocks;
  for (int i = 0; i < kBufferBlockCapacity; ++i) {
    float* b = buffer_block_issue(1, 1);
    ASSERT_NE(b, nullptr) << i;
    blocks.push_back(b);
  }
  const size_t freeBefore = orvane_heap_info().totalFree;
  EXPECT_EQ(buffer_block_issue(1, 1), nullptr);
  EXPECT_EQ(orvane_heap_info().totalFree, freeBefore);  // nothing kept from the refused one
  EXPECT_TRUE(buffer_block_withdraw(blocks.back()));
  EXPECT_NE(buffer_block_issue(1, 1), nullptr);
}

TEST_F(BufferBlocks, AHeapResetForgetsEveryBlock) {
  float* block = buffer_block_issue(16, 1);
  ASSERT_NE(block, nullptr);
  orvane_heap_init(0);  // a second init resets the heap
  EXPECT_EQ(buffer_block_count(), 0);
  EXPECT_FALSE(buffer_block_claim(block, 16, 1));
  ASSERT_NE(buffer_block_issue(16, 1), nullptr);
  orvane_heap_destroy();
  EXPECT_EQ(buffer_block_count(), 0);
}

TEST_F(BufferBlocks, IssuingAndClaimingFromTwoThreads) {
  // The host issues on its thread while the audio thread claims and releases.
  std::atomic<float*> handoff{nullptr};
  std::atomic<bool> done{false};
  constexpr int kRounds = 2000;
  std::thread host([&] {
    for (int i = 0; i < kRounds; ++i) {
      float* b = nullptr;
      while (!(b = buffer_block_issue(4, 1))) std::this_thread::yield();
      float* expected = nullptr;
      while (!handoff.compare_exchange_weak(expected, b)) {
        expected = nullptr;
        std::this_thread::yield();
      }
    }
    done = true;
  });
  int claimed = 0;
  while (claimed < kRounds) {
    float* b = handoff.exchange(nullptr);
    if (!b) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(buffer_block_claim(b, 4, 1));
    buffer_data_release(b + 3);
    ++claimed;
  }
  host.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(buffer_block_count(), 0);
}

}  // namespace
}  // namespace orvane
