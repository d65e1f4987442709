// RtPool throughput: alloc/free pairs of mixed sizes per second.
//
// MixedSizesInterleaved keeps a window of live blocks and replaces one per
// pair, so frees land among live neighbours and merge as they would while
// synths come and go. ImmediatePairs frees each block right after taking it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/services/rt_pool.h"

namespace {

using orvane::RtPool;

void* areaFunc(void*, size_t bytes) { return std::malloc(bytes); }
void releaseFunc(void*, void* raw) { std::free(raw); }

// Sizes from unit memory of a few bytes up to delay lines of several KB.
std::vector<size_t> mixedSizes(size_t count) {
  std::vector<size_t> sizes(count);
  uint32_t x = 12345;
  for (size_t& s : sizes) {
    x = x * 1664525u + 1013904223u;
    switch (x >> 30) {
      case 0: s = 16 + (x >> 8) % 112; break;       // small records
      case 1: s = 128 + (x >> 8) % 896; break;      // nodes, command records
      case 2: s = 1024 + (x >> 8) % 7168; break;    // synths with many units
      default: s = 8192 + (x >> 8) % 24576; break;  // unit buffers
    }
  }
  return sizes;
}

void BM_RtPool_MixedSizesInterleaved(benchmark::State& state) {
  RtPool pool(areaFunc, releaseFunc, 64 << 20, 0);
  const std::vector<size_t> sizes = mixedSizes(4096);
  std::vector<void*> live(static_cast<size_t>(state.range(0)), nullptr);
  for (size_t i = 0; i < live.size(); ++i) live[i] = pool.alloc(sizes[i % sizes.size()]);
  size_t next = 0;
  size_t slot = 0;
  for (auto _ : state) {
    pool.free(live[slot]);
    live[slot] = pool.alloc(sizes[next]);
    benchmark::DoNotOptimize(live[slot]);
    if (++next == sizes.size()) next = 0;
    slot = (slot * 7 + 3) % live.size();
  }
  for (void* p : live) pool.free(p);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtPool_MixedSizesInterleaved)->Arg(64)->Arg(1024);

void BM_RtPool_ImmediatePairs(benchmark::State& state) {
  RtPool pool(areaFunc, releaseFunc, 64 << 20, 0);
  const std::vector<size_t> sizes = mixedSizes(4096);
  size_t next = 0;
  for (auto _ : state) {
    void* p = pool.alloc(sizes[next]);
    benchmark::DoNotOptimize(p);
    pool.free(p);
    if (++next == sizes.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtPool_ImmediatePairs);

}  // namespace

BENCHMARK_MAIN();
