// The engine heap: its first area and 16 MB growth, areas of their own for
// large requests, reset by a second init, teardown, and refusal of pointers
// it did not issue (logged through the engine log, read back from the OUT
// ring).
#include "engine/services/engine_heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/ring.h"
#include "engine/services/rt_pool.h"
#include "fixtures/engine_area_fixture.h"
#include "fixtures/test_values.h"

namespace orvane {
namespace {

using ::orvane::test::kMB;
constexpr size_t kOverhead = RtPool::kAreaOverheadBytes;

class EngineHeap : public ::testing::Test {
 protected:
  void SetUp() override { orvane_heap_destroy(); }
  void TearDown() override { orvane_heap_destroy(); }
};

TEST_F(EngineHeap, NothingBeforeInit) {
  EXPECT_EQ(orvane_heap_alloc(100), nullptr);
  EXPECT_EQ(orvane_heap_calloc(4, 100), nullptr);
  int local = 0;
  orvane_heap_free(&local);  // ignored: there is no heap
  orvane_heap_release(nullptr);
  const EngineHeapInfo info = orvane_heap_info();
  EXPECT_FALSE(info.exists);
  EXPECT_EQ(info.totalAreaBytes, 0u);
}

TEST_F(EngineHeap, GrowsBySixteenMegabyteAreasAndGivesThemBack) {
  orvane_heap_init(1 * kMB);
  EngineHeapInfo info = orvane_heap_info();
  ASSERT_TRUE(info.exists);
  EXPECT_EQ(info.firstAreaBytes, 1 * kMB + kOverhead);
  EXPECT_EQ(info.totalFree, 1 * kMB);
  EXPECT_EQ(info.poolAreas, 1);
  EXPECT_EQ(info.furtherAreas, 0);

  struct Step {
    size_t bytes;
    int32_t furtherAreas;
    size_t totalAreaBytes;  // beyond the first area
  };
  const size_t big = 20 * kMB;
  const Step steps[] = {
      {900 * 1024, 0, 0},                                                            // fits the first area
      {900 * 1024, 1, 16 * kMB + kOverhead},                                         // first 16 MB area
      {15 * kMB + kMB / 2, 2, 2 * (16 * kMB + kOverhead)},                           // does not fit the rest: another
      {big, 3, 2 * (16 * kMB + kOverhead) + RtPool::chunkSizeFor(big) + kOverhead},  // own area
  };
  std::vector<void*> blocks;
  for (const Step& s : steps) {
    void* p = orvane_heap_alloc(s.bytes);
    ASSERT_NE(p, nullptr) << s.bytes;
    std::memset(p, 0xAB, s.bytes);
    blocks.push_back(p);
    info = orvane_heap_info();
    EXPECT_EQ(info.furtherAreas, s.furtherAreas) << s.bytes;
    EXPECT_EQ(info.totalAreaBytes - info.firstAreaBytes, s.totalAreaBytes) << s.bytes;
    EXPECT_EQ(info.poolAreas, s.furtherAreas + 1);
  }

  // Freeing the blocks of the further areas hands each area back; the first stays.
  for (size_t i = blocks.size(); i-- > 0;) {
    orvane_heap_free(blocks[i]);
    info = orvane_heap_info();
    EXPECT_EQ(info.furtherAreas, i == 0 ? 0 : static_cast<int32_t>(i) - 1) << i;
  }
  info = orvane_heap_info();
  EXPECT_EQ(info.poolAreas, 1);
  EXPECT_EQ(info.totalAreaBytes, info.firstAreaBytes);
  EXPECT_EQ(info.totalFree, 1 * kMB);
  EXPECT_EQ(info.refusedFrees, 0u);
}

TEST_F(EngineHeap, DestroyFreesEveryAreaAndInitStartsAgain) {
  orvane_heap_init(1 * kMB);
  for (int i = 0; i < 3; ++i) ASSERT_NE(orvane_heap_alloc(10 * kMB), nullptr);
  ASSERT_EQ(orvane_heap_info().furtherAreas, 3);
  orvane_heap_destroy();  // the leak checker of the sanitizer build sees any area left behind
  EngineHeapInfo info = orvane_heap_info();
  EXPECT_FALSE(info.exists);
  EXPECT_EQ(info.firstAreaBytes, 0u);
  EXPECT_EQ(info.totalAreaBytes, 0u);
  EXPECT_EQ(info.furtherAreas, 0);
  EXPECT_EQ(orvane_heap_alloc(10), nullptr);
  orvane_heap_destroy();  // twice is harmless

  orvane_heap_init(2 * kMB);
  info = orvane_heap_info();
  EXPECT_TRUE(info.exists);
  EXPECT_EQ(info.totalFree, 2 * kMB);
}

TEST_F(EngineHeap, SecondInitForgetsEveryOutstandingBlock) {
  orvane_heap_init(1 * kMB);
  void* first = orvane_heap_alloc(1000);
  for (int i = 0; i < 100; ++i) ASSERT_NE(orvane_heap_alloc(5000), nullptr);
  ASSERT_NE(orvane_heap_info().totalFree, 1 * kMB);
  orvane_heap_init(64 * kMB);  // the size is not looked at while a heap exists
  const EngineHeapInfo info = orvane_heap_info();
  EXPECT_EQ(info.firstAreaBytes, 1 * kMB + kOverhead);
  EXPECT_EQ(info.totalFree, 1 * kMB);
  EXPECT_EQ(orvane_heap_alloc(1000), first);
}

TEST_F(EngineHeap, CallocZeroesAndRefusesEmptyOrOverflowingRequests) {
  orvane_heap_init(1 * kMB);
  void* dirty = orvane_heap_alloc(4000);
  std::memset(dirty, 0xFF, 4000);
  orvane_heap_release(dirty);
  auto* z = static_cast<unsigned char*>(orvane_heap_calloc(1000, 4));
  ASSERT_EQ(static_cast<void*>(z), dirty);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(z[i], 0) << i;
  struct Case {
    size_t count, size;
  };
  const Case refused[] = {{0, 4}, {4, 0}, {SIZE_MAX / 2, 3}, {SIZE_MAX, SIZE_MAX}, {1, SIZE_MAX}};
  for (const Case& c : refused) EXPECT_EQ(orvane_heap_calloc(c.count, c.size), nullptr) << c.count;
  orvane_heap_release(z);
  EXPECT_EQ(orvane_heap_info().totalFree, 1 * kMB);
}

TEST_F(EngineHeap, RequestsBeyondTheAreaLimitFailCleanly) {
  orvane_heap_init(1 * kMB);
  const EngineHeapInfo before = orvane_heap_info();
  for (size_t n : {RtPool::kMaxRequestBytes + 1, size_t(1) << 41, SIZE_MAX}) {
    EXPECT_EQ(orvane_heap_alloc(n), nullptr) << n;
  }
  const EngineHeapInfo after = orvane_heap_info();
  EXPECT_EQ(after.totalAreaBytes, before.totalAreaBytes);
  EXPECT_EQ(after.totalFree, before.totalFree);

  // A first area the pool could not describe leaves no heap.
  orvane_heap_destroy();
  orvane_heap_init(RtPool::kMaxChunkBytes + 64);
  EXPECT_FALSE(orvane_heap_info().exists);
  EXPECT_EQ(orvane_heap_alloc(16), nullptr);
}

// Pointers the heap did not issue are ignored: the memory behind them is not
// touched and the heap stays consistent.
TEST_F(EngineHeap, ForeignPointersAreRefused) {
  orvane_heap_init(1 * kMB);
  auto* block = static_cast<unsigned char*>(orvane_heap_alloc(8192));
  std::memset(block, 0, 8192);
  void* freed = orvane_heap_alloc(256);
  orvane_heap_free(freed);
  void* foreign = std::malloc(512);
  std::memset(foreign, 0x5A, 512);
  const size_t freeBefore = orvane_heap_info().totalFree;

  struct Case {
    void* p;
    const char* what;
  };
  const Case cases[] = {
      {foreign, "malloc'ed pointer"},
      {block + 64, "inside a block"},
      {block + 4096, "inside a block, far in"},
      {block + 1, "misaligned"},
      {freed, "freed block"},
      {reinterpret_cast<void*>(uintptr_t(0x1000)), "small address"},
  };
  uint32_t refused = 0;
  for (const Case& c : cases) {
    orvane_heap_release(c.p);
    ++refused;
    const EngineHeapInfo info = orvane_heap_info();
    EXPECT_EQ(info.refusedFrees, refused) << c.what;
    EXPECT_EQ(info.totalFree, freeBefore) << c.what;
  }
  // The foreign memory is still ours to free (the sanitizer build would
  // report a double free otherwise) and the block is still the heap's.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(static_cast<unsigned char*>(foreign)[i], 0x5A);
  std::free(foreign);
  orvane_heap_free(block);
  EXPECT_EQ(orvane_heap_info().totalFree, 1 * kMB);
  EXPECT_EQ(orvane_heap_info().refusedFrees, refused);
}

void collectText(void* ctx, uint32_t, uint32_t, const uint8_t* payload, uint32_t len, uint32_t) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(payload), len);
}

// The engine log set up on the process-local engine area.
class EngineHeapLog : public test::EngineAreaTest {
 protected:
  void SetUp() override {
    EngineAreaTest::SetUp();
    orvane_heap_destroy();
  }
  void TearDown() override {
    orvane_heap_destroy();
    EngineAreaTest::TearDown();
  }
};

TEST_F(EngineHeapLog, RefusedFreeIsLogged) {
  orvane_heap_init(1 * kMB);
  int onTheStack = 0;
  orvane_heap_free(&onTheStack);
  std::string posted;
  drain_out_ring(collectText, &posted, 0);
  EXPECT_NE(posted.find("/orvane/debug"), std::string::npos);
  EXPECT_NE(posted.find("orvane_heap_free: ignored"), std::string::npos) << posted;

  // A block of the heap is freed without a word.
  void* p = orvane_heap_alloc(100);
  orvane_heap_free(p);
  posted.clear();
  drain_out_ring(collectText, &posted, 0);
  EXPECT_EQ(posted, "");
}

// Threads share the heap through its spin lock.
TEST_F(EngineHeap, ConcurrentAllocAndFreeKeepTheHeapWhole) {
  orvane_heap_init(4 * kMB);
  auto worker = [](unsigned seed) {
    std::vector<void*> mine;
    for (int i = 0; i < 20000; ++i) {
      seed = seed * 1103515245u + 12345u;
      if (mine.size() < 16 && (seed >> 16) % 3 != 0) {
        void* p = orvane_heap_alloc(64 + (seed >> 8) % 8000);
        ASSERT_NE(p, nullptr);
        *static_cast<unsigned*>(p) = seed;
        mine.push_back(p);
      } else if (!mine.empty()) {
        orvane_heap_free(mine.back());
        mine.pop_back();
      }
    }
    for (void* p : mine) orvane_heap_free(p);
  };
  std::thread a(worker, 1u), b(worker, 2u), c(worker, 3u);
  a.join();
  b.join();
  c.join();
  const EngineHeapInfo info = orvane_heap_info();
  EXPECT_EQ(info.totalFree, 4 * kMB);
  EXPECT_EQ(info.refusedFrees, 0u);
}

}  // namespace
}  // namespace orvane
