// Ring throughput: records written and read back per second, on the engine's
// OUT ring (audio-thread writer, gateway reader) and on the IN ring (locked
// writer, generic reader), with OSC-sized payloads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"

namespace {

using namespace orvane;

void bringUpRings() {
  engine_attach_area(nullptr);
  reset_ring_cursors();
  reset_host_sequence_tracking();
  engine_set_initialised(true);
}

void sink(void* ctx, uint32_t, uint32_t, const uint8_t* p, uint32_t n, uint32_t) {
  *static_cast<uint32_t*>(ctx) += p[n - 1];
}

// Write a batch, then drain it: the gateway's pattern once per callback.
void BM_OutRingWriteRead(benchmark::State& state) {
  bringUpRings();
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  uint8_t payload[1024];
  std::memset(payload, 0x5A, sizeof payload);
  constexpr int kBatch = 32;
  uint32_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) write_engine_out_ring(kOutKindReply, 1, payload, len);
    drain_out_ring(sink, &sum, 0);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * len);
}
BENCHMARK(BM_OutRingWriteRead)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

void BM_InRingWriteRead(benchmark::State& state) {
  bringUpRings();
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  uint8_t payload[1024];
  std::memset(payload, 0x3C, sizeof payload);
  constexpr int kBatch = 32;
  RingControlBlock* c = engine_ring_control();
  uint8_t* data = in_ring_data(engine_shared_base());
  int64_t lastSeq = -1;
  uint32_t sum = 0;
  RingCounters counters;
  RingRecordHandler handler = [&](uint32_t, const uint8_t* p, uint32_t n, uint32_t) { sum += p[n - 1]; };
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) write_in_ring(payload, len, 1);
    drain_ring(data, kInRingSize, &c->inWrite, &c->inRead, &lastSeq, counters, 0, handler, nullptr);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * len);
}
BENCHMARK(BM_InRingWriteRead)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

// A writer thread and a reader thread running at once, as the audio thread
// and the gateway do; items are records that reached the reader.
void BM_OutRingTwoThreads(benchmark::State& state) {
  bringUpRings();
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read{0};
  std::thread reader([&] {
    uint32_t sum = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const uint32_t n = drain_out_ring(sink, &sum, 0);
      if (n) read.fetch_add(n, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(sum);
  });
  uint8_t payload[1024];
  std::memset(payload, 0x11, sizeof payload);
  const uint64_t before = read.load();
  for (auto _ : state) {
    while (!write_engine_out_ring(kOutKindReply, 1, payload, len)) {}
  }
  while (read.load() - before < static_cast<uint64_t>(state.iterations())) std::this_thread::yield();
  stop = true;
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutRingTwoThreads)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
