// The block clock of the running server while large buffers come and go:
// the build's own "orvane" program, headless (48 kHz, block 128, one block
// every 2.67 ms), watched through its shared segment, where the engine counts
// the blocks it has rendered. A watcher thread reads that counter and keeps
// the longest time between two blocks (max_gap_ms).
//
//   BM_BlockGapIdle             no client: the gap the machine gives anyway.
//   BM_BlockGapLargeBuffers     one client allocates a 64 MB buffer, fills
//                               its first second, syncs and frees it, once
//                               per iteration. Mapping, zero-filling and
//                               unmapping such a buffer takes tens to hundreds
//                               of milliseconds; none of it may fall on the
//                               block clock. (A "b_fill" of the whole buffer
//                               would cost its own time there: the command
//                               runs on the audio thread.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/services/shared_segment_layout.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace {

using namespace orvane::test;
using orvane::osc_codec::OscArg;
using Clock = std::chrono::steady_clock;

constexpr int32_t kFrames = 16 * 1024 * 1024;  // x 4 bytes: 64 MB
constexpr int32_t kFilled = 48000;

RunningServer& server() {
  static RunningServer s({"-z", "128"});
  return s;
}

// The server's block counter, read through its shared segment.
class BlockWatcher {
 public:
  explicit BlockWatcher(uint16_t port) {
    const int fd = ::shm_open(("/Orvane_" + std::to_string(port)).c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, orvane::kSharedSegmentSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return;
    mBase = p;
    auto* metrics = reinterpret_cast<const orvane::EngineMetrics*>(
        static_cast<const uint8_t*>(p) + orvane::kEngineAreaSegmentOffset + orvane::kEngineMetricsOffset);
    mBlocks = &metrics->blocksProcessed;
    mThread = std::thread([this] { watch(); });
  }
  ~BlockWatcher() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mBase) ::munmap(mBase, orvane::kSharedSegmentSize);
  }
  [[nodiscard]] bool ok() const { return mBlocks != nullptr; }
  [[nodiscard]] double maxGapMs() const { return static_cast<double>(mMaxGapNs.load()) / 1e6; }
  [[nodiscard]] uint32_t blocks() const { return mCount.load(); }

 private:
  void watch() {
    uint32_t last = mBlocks->load(std::memory_order_acquire);
    Clock::time_point lastAt = Clock::now();
    while (!mStop) {
      const uint32_t now = mBlocks->load(std::memory_order_acquire);
      const Clock::time_point at = Clock::now();
      if (now != last) {
        const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(at - lastAt).count();
        if (gap > mMaxGapNs.load()) mMaxGapNs = gap;
        mCount += now - last;
        last = now;
        lastAt = at;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  void* mBase = nullptr;
  const std::atomic<uint32_t>* mBlocks = nullptr;
  std::atomic<bool> mStop{false};
  std::atomic<int64_t> mMaxGapNs{0};
  std::atomic<uint32_t> mCount{0};
  std::thread mThread;
};

void Report(benchmark::State& state, const BlockWatcher& watcher) {
  state.counters["max_gap_ms"] = watcher.maxGapMs();
  state.counters["blocks"] = watcher.blocks();
}

void BM_BlockGapIdle(benchmark::State& state) {
  if (!server().up()) {
    state.SkipWithError("the server did not come up");
    return;
  }
  BlockWatcher watcher(server().port());
  if (!watcher.ok()) {
    state.SkipWithError("the shared segment could not be mapped");
    return;
  }
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Report(state, watcher);
}
BENCHMARK(BM_BlockGapIdle)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockGapLargeBuffers(benchmark::State& state) {
  if (!server().up()) {
    state.SkipWithError("the server did not come up");
    return;
  }
  BlockWatcher watcher(server().port());
  OscClient client(server().port());
  if (!watcher.ok()) {
    state.SkipWithError("the shared segment could not be mapped");
    return;
  }
  int32_t syncs = 0;
  for (auto _ : state) {
    client.send(message("/b_alloc", {OscArg::int32(7), OscArg::int32(kFrames), OscArg::int32(1)}));
    client.send(
        message("/b_fill", {OscArg::int32(7), OscArg::int32(0), OscArg::int32(kFilled), OscArg::float32(0.5f)}));
    client.send(message("/b_free", {OscArg::int32(7)}));
    if (!client.sync(syncs++)) {
      state.SkipWithError("a reply went missing");
      return;
    }
  }
  Report(state, watcher);
}
BENCHMARK(BM_BlockGapLargeBuffers)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
