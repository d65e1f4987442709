// The engine heap with a keeper attached: large blocks are regions of their
// own that the keeper maps and touches ahead of need and gives back, so the
// audio thread neither maps, unmaps nor zero-fills them. The test thread
// plays the keeper (orvane_heap_keeper_round) and, inside an
// AudioThreadScope, the audio thread; the heap's counters say which of them
// took memory from the system or gave it back, and mincore which pages were
// touched.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/services/engine_heap.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/memory_region.h"
#include "fixtures/test_values.h"

namespace orvane {
namespace {

using ::orvane::test::kMB;
// A buffer like "b_alloc" 30 5760000 2 asks for.
constexpr size_t kBig = size_t{5760000} * 2 * sizeof(float);

std::atomic<int> gWakes{0};
void CountWake() { gWakes.fetch_add(1); }

// Pages of [p, p + bytes) that are resident.
size_t ResidentPages(void* p, size_t bytes) {
  const size_t page = Memory_PageBytes();
  std::vector<unsigned char> present((bytes + page - 1) / page);
  if (::mincore(p, bytes, present.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char v : present) n += v & 1;
  return n;
}

bool AllZero(const void* p, size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < bytes; i += 4096)
    if (b[i] != 0) return false;
  return b[bytes - 1] == 0;
}

class EngineHeapKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    orvane_heap_destroy();
    orvane_heap_init(1 * kMB);
    orvane_heap_attach_keeper(CountWake);
    gWakes = 0;
  }
  void TearDown() override {
    orvane_heap_attach_keeper(nullptr);
    orvane_heap_keeper_round(0, true);
    orvane_heap_set_area_limit(0);
    orvane_heap_destroy();
  }
  static bool PreparedOnAudioThread(size_t bytes) {
    AudioThreadScope audio;
    return orvane_heap_prepared(&bytes, 1);
  }
};

TEST_F(EngineHeapKeeper, TheAudioThreadTakesPreparedRegionsAndHandsEmptiedOnesBack) {
  // Two rounds of allocate, fill, free: the second region must read as zeros
  // although nobody zero-fills regions.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(PreparedOnAudioThread(kBig));
    EXPECT_EQ(gWakes.load(), 1);
    EXPECT_FALSE(PreparedOnAudioThread(kBig));  // asked once, not twice
    EXPECT_EQ(orvane_heap_info().readyRegions, 0);

    orvane_heap_keeper_round(1, false);
    EngineHeapInfo info = orvane_heap_info();
    EXPECT_EQ(info.readyRegions, 1);
    EXPECT_EQ(info.keeperMaps, static_cast<uint32_t>(round + 1));
    EXPECT_TRUE(PreparedOnAudioThread(kBig));

    void* block;
    {
      AudioThreadScope audio;
      block = orvane_heap_calloc(kBig / sizeof(float), sizeof(float));
    }
    ASSERT_NE(block, nullptr);
    info = orvane_heap_info();
    EXPECT_EQ(info.largeBlocks, 1);
    EXPECT_EQ(info.readyRegions, 0);
    EXPECT_EQ(ResidentPages(block, kBig), (kBig + Memory_PageBytes() - 1) / Memory_PageBytes());
    EXPECT_TRUE(AllZero(block, kBig));
    std::memset(block, 0x5A, kBig);

    gWakes = 0;
    {
      AudioThreadScope audio;
      orvane_heap_release(block);
    }
    info = orvane_heap_info();
    EXPECT_EQ(info.largeBlocks, 0);
    EXPECT_EQ(info.keeperUnmaps, static_cast<uint32_t>(round));
    EXPECT_EQ(gWakes.load(), 1);
    orvane_heap_keeper_round(2, false);
    info = orvane_heap_info();
    EXPECT_EQ(info.keeperUnmaps, static_cast<uint32_t>(round + 1));
    EXPECT_EQ(info.audioThreadMaps, 0u);
    EXPECT_EQ(info.audioThreadUnmaps, 0u);
    gWakes = 0;
  }
  // Only the first area is left.
  EXPECT_EQ(orvane_heap_info().totalAreaBytes, orvane_heap_info().firstAreaBytes);
}

TEST_F(EngineHeapKeeper, EmptiedPoolAreasAreFreedByTheKeeper) {
  void* first = orvane_heap_alloc(900 * 1024);
  void* second = orvane_heap_alloc(900 * 1024);  // a 16 MB area of the pool
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(orvane_heap_info().furtherAreas, 1);
  const int wakes = gWakes.load();
  {
    AudioThreadScope audio;
    orvane_heap_free(second);
  }
  EngineHeapInfo info = orvane_heap_info();
  EXPECT_EQ(info.furtherAreas, 0);
  EXPECT_EQ(info.audioThreadUnmaps, 0u);
  EXPECT_EQ(info.keeperUnmaps, 0u);
  EXPECT_EQ(gWakes.load(), wakes + 1);
  orvane_heap_keeper_round(0, false);
  EXPECT_EQ(orvane_heap_info().keeperUnmaps, 1u);
  orvane_heap_free(first);
}

// A large request nobody looked ahead for (a command inside a timed bundle
// that came due before its region was ready): the audio thread maps it, but
// touches no page of it.
TEST_F(EngineHeapKeeper, AnUnpreparedLargeBlockIsMappedButNotZeroFilledOnTheAudioThread) {
  void* block;
  {
    AudioThreadScope audio;
    block = orvane_heap_calloc(kBig, 1);
  }
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(orvane_heap_info().audioThreadMaps, 1u);
  EXPECT_EQ(ResidentPages(block, kBig), 0u);
  EXPECT_TRUE(AllZero(block, kBig));
  {
    AudioThreadScope audio;
    orvane_heap_free(block);
  }
  EXPECT_EQ(orvane_heap_info().audioThreadUnmaps, 0u);

  // Other threads (the sample loader) map and touch their own.
  block = orvane_heap_calloc(kBig, 1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ResidentPages(block, kBig), (kBig + Memory_PageBytes() - 1) / Memory_PageBytes());
  orvane_heap_free(block);
}

// The look-ahead never makes a command wait for memory that will not come.
TEST_F(EngineHeapKeeper, NobodyWaitsForMemoryThatWillNotCome) {
  EXPECT_TRUE(PreparedOnAudioThread(kEngineHeapLargeBytes - 1));  // small: from the pool
  orvane_heap_set_area_limit(8 * kMB);
  EXPECT_TRUE(PreparedOnAudioThread(kBig));  // refused anyway
  orvane_heap_set_area_limit(0);
  orvane_heap_attach_keeper(nullptr);
  EXPECT_TRUE(PreparedOnAudioThread(kBig));  // no keeper: mapped where needed
  EXPECT_EQ(gWakes.load(), 0);
}

// More regions at once than the keeper has slots for: it adds slots until all
// of them are prepared, and the audio thread maps none of them itself.
TEST_F(EngineHeapKeeper, AnyNumberOfRegionsIsPreparedBeforeTheyAreTaken) {
  std::vector<size_t> many(40, kEngineHeapLargeBytes);
  many.push_back(kEngineHeapLargeBytes + 4096);
  const int32_t count = static_cast<int32_t>(many.size());
  int rounds = 0;
  for (;;) {
    {
      AudioThreadScope audio;
      HeapLookAhead look;
      // A few at a time, as the IN reader hands them over.
      for (int32_t at = 0; at < count; at += 16) look.add(many.data() + at, std::min(16, count - at));
      if (look.ready()) break;
    }
    ASSERT_LT(++rounds, 10);
    orvane_heap_keeper_round(0, false);
  }
  EngineHeapInfo info = orvane_heap_info();
  EXPECT_EQ(info.readyRegions, count);
  EXPECT_GE(info.readySlots, count);
  std::vector<void*> blocks;
  {
    AudioThreadScope audio;
    for (size_t bytes : many) blocks.push_back(orvane_heap_calloc(bytes, 1));
  }
  info = orvane_heap_info();
  EXPECT_EQ(info.audioThreadMaps, 0u);
  EXPECT_EQ(info.largeBlocks, count);
  EXPECT_EQ(info.readyRegions, 0);
  for (void* b : blocks) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ResidentPages(b, kEngineHeapLargeBytes), kEngineHeapLargeBytes / Memory_PageBytes());
  }
  for (void* b : blocks) orvane_heap_free(b);
}

// Small blocks come from pool memory whose pages are present: the first area
// from the start, growth areas from a spare the keeper readies once the pool
// is nearly full and readies again after the audio thread took it. Without a
// spare ready, growing on the audio thread is counted.
TEST_F(EngineHeapKeeper, ThePoolGrowsIntoAreasTheKeeperTouchedAhead) {
  constexpr size_t kSmall = 900 * 1024;
  const size_t pages = kSmall / Memory_PageBytes();
  std::vector<void*> blocks;
  const auto allocOnAudioThread = [&] {
    AudioThreadScope audio;
    blocks.push_back(orvane_heap_calloc(kSmall, 1));
    return blocks.back();
  };
  void* first = allocOnAudioThread();  // the 1 MB first area, now nearly full
  ASSERT_NE(first, nullptr);
  EXPECT_GE(ResidentPages(first, kSmall), pages - 1);
  EXPECT_FALSE(orvane_heap_info().spareAreaReady);
  EXPECT_GE(gWakes.load(), 1);

  struct Step {
    bool keeperRunsFirst;
    uint32_t audioThreadMaps;  // after the step
  };
  const Step steps[] = {{true, 0}, {true, 0}, {false, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(blocks.size());
    if (step.keeperRunsFirst) {
      orvane_heap_keeper_round(0, false);
      EXPECT_TRUE(orvane_heap_info().spareAreaReady);
    }
    // One growth area's worth: the first block grows the pool, the rest fill
    // the new area.
    for (size_t filled = 0; filled + kSmall <= kEngineHeapGrowthBytes; filled += kSmall) {
      void* b = allocOnAudioThread();
      ASSERT_NE(b, nullptr);
      if (step.keeperRunsFirst) {
        EXPECT_GE(ResidentPages(b, kSmall), pages - 1);
      }
    }
    const EngineHeapInfo info = orvane_heap_info();
    EXPECT_EQ(info.audioThreadMaps, step.audioThreadMaps);
    EXPECT_FALSE(info.spareAreaReady);
  }
  orvane_heap_keeper_round(0, false);
  EXPECT_TRUE(orvane_heap_info().spareAreaReady);
  for (void* b : blocks) orvane_heap_free(b);
}

TEST_F(EngineHeapKeeper, RegionsNobodyTakesGoBackAfterTheHoldTime) {
  orvane_heap_prepare(&kBig, 1);
  const uint64_t t0 = 1'000'000;
  EXPECT_TRUE(orvane_heap_keeper_round(t0, false));
  EXPECT_EQ(orvane_heap_info().readyRegions, 1);
  EXPECT_TRUE(orvane_heap_keeper_round(t0 + kEngineHeapReadyHoldNs - 1, false));
  EXPECT_EQ(orvane_heap_info().readyRegions, 1);
  EXPECT_FALSE(orvane_heap_keeper_round(t0 + kEngineHeapReadyHoldNs, false));
  const EngineHeapInfo info = orvane_heap_info();
  EXPECT_EQ(info.readyRegions, 0);
  EXPECT_EQ(info.keeperUnmaps, 1u);
}

// Reset and destroy forget large blocks, prepared regions and regions asked
// for; a region the keeper maps for a heap that is gone is given back.
TEST_F(EngineHeapKeeper, ResetAndDestroyLeaveNoRegionBehind) {
  void* block = orvane_heap_calloc(kBig, 1);
  ASSERT_NE(block, nullptr);
  orvane_heap_prepare(&kBig, 1);
  orvane_heap_keeper_round(0, false);
  ASSERT_EQ(orvane_heap_info().readyRegions, 1);
  orvane_heap_init(1 * kMB);  // reset
  EngineHeapInfo info = orvane_heap_info();
  EXPECT_EQ(info.largeBlocks, 0);
  EXPECT_EQ(info.readyRegions, 0);
  EXPECT_EQ(info.totalAreaBytes, info.firstAreaBytes);

  orvane_heap_prepare(&kBig, 1);
  orvane_heap_destroy();
  orvane_heap_keeper_round(0, false);
  info = orvane_heap_info();
  EXPECT_FALSE(info.exists);
  EXPECT_EQ(info.readyRegions, 0);
  EXPECT_EQ(info.keeperMaps, 0u);
  orvane_heap_init(1 * kMB);
}

}  // namespace
}  // namespace orvane
