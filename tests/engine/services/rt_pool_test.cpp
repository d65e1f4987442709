#include "engine/services/rt_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvane::RtPool;

constexpr char kNewAreaText[] = "Could not allocate new area";
constexpr char kReallocText[] = "realloc failed, increase server's memory allocation (e.g. via the -m option)";

// Area functions that record every call; areas are plain heap memory.
struct AreaSource {
  int areaCalls = 0;
  int releaseCalls = 0;
  std::vector<size_t> asked;
  std::map<uintptr_t, size_t> live;  // raw start -> bytes
  size_t refuseAbove = SIZE_MAX;     // requests above this get none (asked is still recorded)

  static void* area(void* ctx, size_t bytes) {
    auto* self = static_cast<AreaSource*>(ctx);
    ++self->areaCalls;
    self->asked.push_back(bytes);
    if (bytes > self->refuseAbove) return nullptr;
    void* raw = std::malloc(bytes);
    self->live[reinterpret_cast<uintptr_t>(raw)] = bytes;
    return raw;
  }
  static void release(void* ctx, void* raw) {
    auto* self = static_cast<AreaSource*>(ctx);
    ++self->releaseCalls;
    EXPECT_EQ(self->live.erase(reinterpret_cast<uintptr_t>(raw)), 1u) << "released a foreign area";
    std::free(raw);
  }
  // True when [p, p + n) lies inside one live area.
  bool covers(const void* p, size_t n) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = live.upper_bound(a);
    if (it == live.begin()) return false;
    --it;
    return a + n <= it->first + it->second;
  }
  ~AreaSource() {
    for (auto& [raw, bytes] : live) std::free(reinterpret_cast<void*>(raw));
  }
};

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Blocks are filled from one long byte pattern, shifted by a per-block seed,
// so that a block moved to the wrong place or cut short is noticed.
const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(600000);
    uint32_t x = 0x9E3779B9u;
    for (uint8_t& v : b) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return bytes;
}

void fill(void* p, size_t n, uint8_t seed) { std::memcpy(p, pattern().data() + seed, n); }

bool holds(const void* p, size_t n, uint8_t seed) { return std::memcmp(p, pattern().data() + seed, n) == 0; }

TEST(RtPoolSizes, ChunkSizesAndBins) {
  struct Case {
    size_t n;
    size_t chunk;
  };
  const Case chunks[] = {{0, 128},
                         {1, 128},
                         {96, 128},
                         {97, 192},
                         {160, 192},
                         {161, 256},
                         {992, 1024},
                         {993, 1088},
                         {0x7FFFFFFC, 0x80000040},
                         {RtPool::kMaxRequestBytes, RtPool::kMaxChunkBytes}};
  for (const Case& c : chunks) EXPECT_EQ(RtPool::chunkSizeFor(c.n), c.chunk) << "n=" << c.n;

  struct BinCase {
    size_t s;
    int bin;
  };
  const BinCase bins[] = {{128, 8},
                          {192, 12},
                          {960, 60},
                          {1024, 64},
                          {1088, 64},
                          {1152, 65},
                          {1984, 71},
                          {2048, 72},
                          {131072, 120},
                          {262080, 127},
                          {262144, 127},
                          {0x80000040, 127},
                          {RtPool::kMaxChunkBytes, 127}};
  for (const BinCase& b : bins) EXPECT_EQ(RtPool::binOf(b.s), b.bin) << "s=" << b.s;
}

// The chunk a request takes, seen from the pool's free bytes.
TEST(RtPoolSizes, RequestsTakeTheirChunkFromTheArea) {
  AreaSource src;
  RtPool pool(AreaSource::area, AreaSource::release, 1 << 20, 0, &src);
  const size_t requests[] = {0, 96, 97, 1000, 5000, 100000};
  for (size_t n : requests) {
    const size_t before = pool.totalFree();
    void* p = pool.alloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(before - pool.totalFree(), RtPool::chunkSizeFor(n)) << "n=" << n;
    pool.free(p);
    EXPECT_EQ(pool.totalFree(), size_t(1) << 20);
  }
}

TEST(RtPool, WholeAreaAndSmallRemaindersAreTakenWhole) {
  struct Case {
    size_t n;
    const char* what;
  };
  // Area of 4096: a chunk equal to the area, and one that would leave 64 bytes.
  const Case cases[] = {{4096 - 32, "exact"}, {4096 - 32 - 64, "remainder below 128"}};
  for (const Case& c : cases) {
    AreaSource src;
    RtPool pool(AreaSource::area, AreaSource::release, 4096, 0, &src);
    void* p = pool.alloc(c.n);
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(pool.totalFree(), 0u) << c.what;
    EXPECT_EQ(pool.largestFree(), 0u) << c.what;
    EXPECT_EQ(pool.alloc(0), nullptr) << c.what;
    pool.free(p);
    EXPECT_EQ(pool.largestFree(), 4096u) << c.what;
  }
}

TEST(RtPool, AdjacentFreeChunksMerge) {
  AreaSource src;
  RtPool pool(AreaSource::area, AreaSource::release, 1024, 0, &src);
  void* a = pool.alloc(96);
  void* b = pool.alloc(96);
  void* c = pool.alloc(96);
  ASSERT_TRUE(a && b && c);
  pool.free(a);
  pool.free(c);  // merges with the free tail
  EXPECT_EQ(pool.totalFree(), 1024u - 128u);
  EXPECT_EQ(pool.largestFree(), 1024u - 256u);
  pool.free(b);  // joins both neighbours: one chunk over the whole area
  EXPECT_EQ(pool.largestFree(), 1024u);
  EXPECT_EQ(pool.totalFree(), 1024u);
  EXPECT_EQ(pool.alloc(1024 - 32), a);
}

TEST(RtPool, ExhaustedPoolWithoutGrowthFailsCleanly) {
  AreaSource src;
  RtPool pool(AreaSource::area, AreaSource::release, 64 * 1024, 0, &src);
  std::vector<void*> blocks;
  while (void* p = pool.alloc(1000)) blocks.push_back(p);
  EXPECT_EQ(blocks.size(), 64u * 1024 / 1088);
  const size_t freeBefore = pool.totalFree();
  EXPECT_EQ(pool.alloc(1000), nullptr);
  EXPECT_EQ(pool.alloc(64 * 1024), nullptr);
  EXPECT_EQ(pool.totalFree(), freeBefore);
  EXPECT_EQ(src.areaCalls, 1);
  EXPECT_EQ(pool.areaCount(), 1);
  for (void* p : blocks) pool.free(p);
  EXPECT_EQ(pool.totalFree(), 64u * 1024);
  EXPECT_EQ(src.releaseCalls, 0);  // a pool without growth keeps its area
}

TEST(RtPool, GrowthPoolGainsAndReturnsAreas) {
  AreaSource src;
  const size_t g = 64 * 1024;
  RtPool pool(AreaSource::area, AreaSource::release, g, g, &src);
  ASSERT_EQ(src.areaCalls, 1);
  EXPECT_EQ(src.asked[0], g + 160);

  // A request beyond the growth size gets an area of exactly its chunk.
  void* big = pool.alloc(200000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(src.areaCalls, 2);
  EXPECT_EQ(src.asked[1], RtPool::chunkSizeFor(200000) + 160);
  EXPECT_TRUE(src.covers(big, 200000));
  pool.free(big);
  EXPECT_EQ(src.releaseCalls, 1);
  EXPECT_EQ(pool.areaCount(), 1);

  // Fill the first area; the next request brings a growth-size area.
  void* first = pool.alloc(g - 32);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(src.areaCalls, 2);
  void* second = pool.alloc(96);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(src.areaCalls, 3);
  EXPECT_EQ(src.asked[2], g + 160);
  EXPECT_EQ(pool.totalFree(), g - 128);

  // Emptying the grown area hands it back; the first area stays.
  pool.free(second);
  EXPECT_EQ(src.releaseCalls, 2);
  pool.free(first);
  EXPECT_EQ(src.releaseCalls, 2);
  EXPECT_EQ(pool.areaCount(), 1);
  EXPECT_EQ(pool.totalFree(), g);

  pool.freeAll();
  EXPECT_EQ(src.releaseCalls, 3);
  EXPECT_TRUE(src.live.empty());
  EXPECT_EQ(pool.totalFree(), 0u);
}

TEST(RtPool, FailingAreaFunctionRaisesAndTakesNothing) {
  AreaSource src;
  src.refuseAbove = 0;
  EXPECT_EQ(errorText([&] { RtPool pool(AreaSource::area, AreaSource::release, 4096, 0, &src); }), kNewAreaText);

  AreaSource grow;
  RtPool pool(AreaSource::area, AreaSource::release, 4096, 8192, &grow);
  void* p = pool.alloc(4000);
  ASSERT_NE(p, nullptr);
  grow.refuseAbove = 0;
  const size_t freeBefore = pool.totalFree();
  EXPECT_EQ(errorText([&] { pool.alloc(4000); }), kNewAreaText);
  EXPECT_EQ(pool.totalFree(), freeBefore);
  EXPECT_EQ(pool.areaCount(), 1);
  pool.free(p);
  EXPECT_EQ(pool.totalFree(), 4096u);
}

// Chunk and area sizes stay within kMaxChunkBytes.
TEST(RtPool, RequestsBeyondTheSizeLimitFailWithoutTouchingThePool) {
  const size_t huge[] = {RtPool::kMaxRequestBytes + 1, RtPool::kMaxChunkBytes, SIZE_MAX - 94, SIZE_MAX - 32, SIZE_MAX};
  for (size_t growth : {size_t(0), size_t(64 * 1024)}) {
    AreaSource src;
    RtPool pool(AreaSource::area, AreaSource::release, 64 * 1024, growth, &src);
    void* p = pool.alloc(1000);
    ASSERT_NE(p, nullptr);
    fill(p, 1000, 3);
    const size_t freeBefore = pool.totalFree();
    for (size_t n : huge) {
      EXPECT_EQ(pool.alloc(n), nullptr) << n;
      EXPECT_EQ(errorText([&] { pool.realloc(p, n); }), kReallocText) << n;
      EXPECT_EQ(pool.totalFree(), freeBefore) << n;
      EXPECT_TRUE(holds(p, 1000, 3)) << n;
    }
    EXPECT_EQ(src.areaCalls, 1) << "growth " << growth;
    pool.free(p);
    EXPECT_EQ(pool.totalFree(), 64u * 1024);
  }

  // The largest request asks for the largest area, and no more.
  AreaSource src;
  src.refuseAbove = 1 << 20;
  RtPool pool(AreaSource::area, AreaSource::release, 0, 64 * 1024, &src);
  EXPECT_EQ(errorText([&] { pool.alloc(RtPool::kMaxRequestBytes); }), kNewAreaText);
  ASSERT_EQ(src.asked.size(), 1u);
  EXPECT_EQ(src.asked[0], RtPool::kMaxChunkBytes + 160);

  // Construction with an area beyond the limit is refused before memory is asked for.
  const size_t areaSizes[][2] = {{RtPool::kMaxChunkBytes + 64, 0}, {SIZE_MAX, 0}, {4096, RtPool::kMaxChunkBytes + 64}};
  for (const auto& sizes : areaSizes) {
    AreaSource none;
    EXPECT_EQ(errorText([&] { RtPool bad(AreaSource::area, AreaSource::release, sizes[0], sizes[1], &none); }),
              kNewAreaText);
    EXPECT_EQ(none.areaCalls, 0);
  }
}

// Areas whose pages are only reserved: the pool writes a few tags at their
// edges, so a 2 GiB area costs a few pages of real memory.
struct ReservedAreas {
  std::map<uintptr_t, size_t> live;
  static void* area(void* ctx, size_t bytes) {
    void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    static_cast<ReservedAreas*>(ctx)->live[reinterpret_cast<uintptr_t>(raw)] = bytes;
    return raw;
  }
  static void release(void* ctx, void* raw) {
    auto& live = static_cast<ReservedAreas*>(ctx)->live;
    auto it = live.find(reinterpret_cast<uintptr_t>(raw));
    ASSERT_NE(it, live.end()) << "released a foreign area";
    munmap(raw, it->second);
    live.erase(it);
  }
  ~ReservedAreas() {
    for (auto& [raw, bytes] : live) munmap(reinterpret_cast<void*>(raw), bytes);
  }
};

// The engine heap's pool serves the largest sound buffer (2^29 - 1 floats)
// and one channel of it with three guard frames, each in an area of its own
// past 2^31 bytes, and hands the area back when the block is freed.
TEST(RtPool, BlocksPastTwoGibibytesInAGrowthPool) {
  const size_t requests[] = {size_t{0x1FFFFFFF} * 4, (size_t{0x1FFFFFFF} + 3) * 4};
  for (size_t n : requests) {
    SCOPED_TRACE(n);
    ReservedAreas areas;
    RtPool pool(ReservedAreas::area, ReservedAreas::release, 1 << 20, 16 << 20, &areas);
    const size_t freeBefore = pool.totalFree();
    auto* block = static_cast<char*>(pool.alloc(n));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(pool.areaCount(), 2);
    EXPECT_TRUE(pool.owns(block));
    block[0] = 1;
    block[n - 1] = 2;
    EXPECT_EQ(pool.totalFree(), freeBefore);  // the block's area holds only the block
    pool.free(block);
    EXPECT_EQ(pool.areaCount(), 1);
    EXPECT_EQ(areas.live.size(), 1u);
    EXPECT_EQ(pool.totalFree(), freeBefore);
  }
}

TEST(RtPool, ReallocInPlaceAndIntoNeighbours) {
  AreaSource src;
  RtPool pool(AreaSource::area, AreaSource::release, 64 * 1024, 0, &src);
  const size_t total = 64 * 1024;

  // Shrinking keeps the block and releases a tail of 128 bytes or more.
  void* a = pool.alloc(1000);  // 1088
  fill(a, 1000, 1);
  EXPECT_EQ(pool.realloc(a, 900), a);  // 960: tail of 128 released
  EXPECT_EQ(pool.totalFree(), total - 960);
  EXPECT_EQ(pool.realloc(a, 850), a);  // 896: tail of 64 kept
  EXPECT_EQ(pool.totalFree(), total - 960);
  EXPECT_TRUE(holds(a, 850, 1));

  // Growing into a free follower stays in place.
  EXPECT_EQ(pool.realloc(a, 3000), a);
  EXPECT_EQ(pool.totalFree(), total - RtPool::chunkSizeFor(3000));
  EXPECT_TRUE(holds(a, 850, 1));
  fill(a, 3000, 2);

  // Growing into a free predecessor moves the contents down.
  void* b = pool.alloc(3000);
  void* wall = pool.alloc(100);
  fill(b, 3000, 4);
  pool.free(a);
  void* moved = pool.realloc(b, 5000);
  EXPECT_EQ(moved, a);
  EXPECT_TRUE(holds(moved, 3000, 4));

  pool.free(moved);
  pool.free(wall);
  EXPECT_EQ(pool.totalFree(), total);
}

TEST(RtPool, ReallocMovesOrRaisesWhenNoNeighbourHasRoom) {
  AreaSource src;
  const size_t total = 64 * 1024;
  RtPool pool(AreaSource::area, AreaSource::release, total, 0, &src);
  void* p = pool.alloc(100);
  void* wall = pool.alloc(100);
  fill(p, 100, 7);
  void* q = pool.realloc(p, 20000);
  EXPECT_NE(q, p);
  EXPECT_TRUE(src.covers(q, 20000));
  EXPECT_TRUE(holds(q, 100, 7));
  EXPECT_EQ(pool.totalFree(), total - 192 - RtPool::chunkSizeFor(20000));
  pool.free(q);
  pool.free(wall);
  EXPECT_EQ(pool.totalFree(), total);

  // None as block allocates; when the pool cannot supply the new size the
  // error is raised and the block is left as it was.
  void* d = pool.realloc(nullptr, 40000);
  ASSERT_NE(d, nullptr);
  wall = pool.alloc(100);
  fill(d, 40000, 5);
  const size_t freeBefore = pool.totalFree();
  EXPECT_EQ(errorText([&] { pool.realloc(d, 60000); }), kReallocText);
  EXPECT_EQ(pool.totalFree(), freeBefore);
  EXPECT_TRUE(holds(d, 40000, 5));
  EXPECT_TRUE(pool.owns(d));
  pool.free(d);
  pool.free(wall);
  EXPECT_EQ(pool.totalFree(), total);
}

TEST(RtPool, OwnsOnlyItsInUseBlockStarts) {
  AreaSource src;
  RtPool pool(AreaSource::area, AreaSource::release, 64 * 1024, 64 * 1024, &src);
  void* a = pool.alloc(1000);
  void* b = pool.alloc(5000);
  std::memset(a, 0, 1000);
  std::memset(b, 0, 5000);
  void* freed = pool.alloc(200);
  pool.free(freed);
  void* foreign = std::malloc(256);
  char* mid = static_cast<char*>(b) + 1024;
  // A block-shaped fake inside b: in-use tag of 128 and a matching follower tag.
  size_t tags[4] = {0, 0, 0, 128 | 1};
  std::memcpy(mid - 32, tags, sizeof tags);
  std::memcpy(mid + 128 - 32 + 16, &tags[3], sizeof(size_t));

  struct Case {
    const void* p;
    bool owned;
    const char* what;
  };
  const Case cases[] = {
      {a, true, "first block"},
      {b, true, "second block"},
      {nullptr, false, "none"},
      {freed, false, "freed block"},
      {foreign, false, "malloc'ed pointer"},
      {static_cast<char*>(a) + 64, false, "inside a block"},
      {mid, false, "fake tags inside a block"},
      {static_cast<char*>(b) + 1, false, "misaligned"},
  };
  for (const Case& c : cases) EXPECT_EQ(pool.owns(c.p), c.owned) << c.what;
  std::free(foreign);
}

TEST(RtPool, ReinitForgetsEveryBlockAndFreeAllReleasesAreas) {
  AreaSource src;
  RtPool pool(AreaSource::area, AreaSource::release, 8192, 8192, &src);
  for (int i = 0; i < 10; ++i) ASSERT_NE(pool.alloc(3000), nullptr);
  const int areas = pool.areaCount();
  EXPECT_GT(areas, 1);
  pool.reinit();
  EXPECT_EQ(pool.totalFree(), size_t(areas) * 8192);
  EXPECT_EQ(pool.largestFree(), 8192u);
  EXPECT_EQ(src.releaseCalls, 0);
  pool.freeAll();
  EXPECT_EQ(src.releaseCalls, areas);
  EXPECT_EQ(pool.totalFree(), 0u);
  EXPECT_EQ(pool.largestFree(), 0u);
  EXPECT_EQ(pool.areaCount(), 0);
}

// A random sequence of alloc/realloc/free against a model of the live
// blocks: no two blocks overlap, every block keeps its contents, a failing
// request takes nothing, and freeing everything gives every byte back.
void runRandomSequence(size_t initial, size_t growth, uint32_t seed) {
  AreaSource src;
  RtPool pool(AreaSource::area, AreaSource::release, initial, growth, &src);
  struct Live {
    size_t n;
    uint8_t seed;
  };
  std::map<uintptr_t, Live> live;
  std::mt19937 rng(seed);
  auto randomSize = [&]() -> size_t {
    switch (rng() % 4) {
      case 0: return rng() % 129;
      case 1: return rng() % 1500;
      case 2: return rng() % 20000;
      default: return rng() % 300000;
    }
  };
  auto checkPlaced = [&](void* p, size_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    ASSERT_EQ(a % 64, 0u);
    ASSERT_TRUE(src.covers(p, n));
    auto next = live.lower_bound(a);
    if (next != live.end()) {
      ASSERT_LE(a + n, next->first) << "overlaps the next block";
    }
    if (next != live.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(prev->first + prev->second.n, a) << "overlaps the previous block";
    }
  };
  int failures = 0;
  for (int step = 0; step < 6000; ++step) {
    const uint32_t op = rng() % 10;
    if (op < 5 || live.empty()) {
      const size_t n = randomSize();
      const size_t freeBefore = pool.totalFree();
      const int areasBefore = pool.areaCount();
      void* p = pool.alloc(n);
      if (!p) {
        ++failures;
        ASSERT_EQ(growth, 0u) << "a growth pool always finds room";
        ASSERT_EQ(pool.totalFree(), freeBefore);
        ASSERT_EQ(pool.areaCount(), areasBefore);
        continue;
      }
      checkPlaced(p, n);
      const uint8_t s = static_cast<uint8_t>(rng());
      fill(p, n, s);
      live[reinterpret_cast<uintptr_t>(p)] = {n, s};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      const uintptr_t key = it->first;
      void* p = reinterpret_cast<void*>(key);
      const Live old = it->second;
      ASSERT_TRUE(holds(p, old.n, old.seed)) << "contents lost";
      ASSERT_TRUE(pool.owns(p));
      if (op < 8) {
        const size_t n = randomSize();
        live.erase(it);
        const size_t freeBefore = pool.totalFree();
        void* q;
        try {
          q = pool.realloc(p, n);
        } catch (const std::runtime_error& e) {
          ++failures;
          ASSERT_EQ(growth, 0u);
          ASSERT_STREQ(e.what(), kReallocText);
          ASSERT_EQ(pool.totalFree(), freeBefore);
          ASSERT_TRUE(holds(p, old.n, old.seed));
          live[key] = old;
          continue;
        }
        checkPlaced(q, n);
        ASSERT_TRUE(holds(q, std::min(n, old.n), old.seed)) << "realloc lost contents";
        const uint8_t s = static_cast<uint8_t>(rng());
        fill(q, n, s);
        live[reinterpret_cast<uintptr_t>(q)] = {n, s};
      } else {
        live.erase(it);
        pool.free(p);
      }
    }
  }
  if (growth == 0) {
    EXPECT_GT(failures, 0) << "the sequence never reached exhaustion";
  }
  for (auto& [addr, l] : live) {
    ASSERT_TRUE(holds(reinterpret_cast<void*>(addr), l.n, l.seed));
    pool.free(reinterpret_cast<void*>(addr));
  }
  EXPECT_EQ(pool.totalFree(), initial);
  EXPECT_EQ(pool.largestFree(), initial);
  EXPECT_EQ(pool.areaCount(), 1);
  EXPECT_EQ(src.areaCalls - src.releaseCalls, 1);
}

TEST(RtPool, RandomSequenceWithoutGrowth) { runRandomSequence(2 << 20, 0, 12345); }

TEST(RtPool, RandomSequenceWithGrowth) { runRandomSequence(256 * 1024, 256 * 1024, 777); }

}  // namespace
