// The engine runtime's command path and scheduler.
//
// Command path: packets written into the IN ring, taken by process_audio
// (48 kHz, block 64), performed by the World, replies read back from the OUT
// ring, all on the benchmark thread:
//   BM_SyncRoundTrip/N   N "/sync" per block, each answered by "/synced"
//   BM_NSetBurst/N       N "/n_set" per block to one running synth (no reply)
// items_per_second is commands per second of wall time, the empty block
// included (one block renders 1.33 ms of audio).
//   BM_IdleBlock/B       an idle World of B buffers ("-b"), one of them with
//                        data: per_block is the wall time of one block,
//                        averaged over 64 blocks (the period of the World's
//                        statistics). It should not grow with B.
//
// Scheduler: the store alone, as process_audio uses it per block: insert the
// events that arrive, pop those that fall due. BM_SchedulerBlock/P keeps P
// events pending (10,000 in a store sized for it; 400 in the engine's own
// store of 512) while 32 arrive and about 32 fall due per block;
// per_event is the wall time of one insert plus one pop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "engine/runtime/scheduler.h"
#include "test-tools/runtime_harness.h"
#include "test-tools/synthdef_writer.h"

namespace {

using namespace orvane;
using test::OscInts;
using test::RuntimeHarness;

void BM_SyncRoundTrip(benchmark::State& state) {
  RuntimeHarness h;
  if (!h.ok()) {
    state.SkipWithError("engine bring-up failed");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const std::string sync = OscInts("/sync", {1});
  size_t replies = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) h.send(1, sync);
    h.runBlocks(1);
    replies += h.takeOut().size();
  }
  if (replies != static_cast<size_t>(state.iterations()) * static_cast<size_t>(n))
    state.SkipWithError("replies went missing");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SyncRoundTrip)->Arg(1)->Arg(32);

std::string NSet(int32_t node, float value) {
  char buffer[128];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/n_set") << static_cast<osc::int32>(node) << "level" << value << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

void BM_NSetBurst(benchmark::State& state) {
  RuntimeHarness h;
  if (!h.ok()) {
    state.SkipWithError("engine bring-up failed");
    return;
  }
  test::SynthDefBuilder def("level");
  def.addControl("level", 0.f);
  def.controlUnit("AudioControl", test::Rate::Audio);
  def.addUnit("Out", test::Rate::Audio, {def.constant(0.f), def.control(0)}, 0);
  const std::vector<uint8_t> image = def.bytes(2);
  char buffer[4096];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/d_recv")
    << osc::Blob(image.data(), static_cast<osc::osc_bundle_element_size_t>(image.size())) << osc::EndMessage;
  h.send(1, p.Data(), static_cast<uint32_t>(p.Size()));
  osc::OutboundPacketStream s(buffer, sizeof buffer);
  s << osc::BeginMessage("/s_new") << "level" << static_cast<osc::int32>(1000) << static_cast<osc::int32>(0)
    << static_cast<osc::int32>(0) << osc::EndMessage;
  h.send(1, s.Data(), static_cast<uint32_t>(s.Size()));
  h.runBlocks(1);
  h.takeOut();

  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> burst;
  for (int i = 0; i < n; ++i) burst.push_back(NSet(1000, static_cast<float>(i) / n));
  for (auto _ : state) {
    for (const std::string& m : burst) h.send(1, m);
    h.runBlocks(1);
    h.takeOut();
  }
  if (h.output().empty() || h.output().back() != static_cast<float>(n - 1) / n)
    state.SkipWithError("the last n_set did not reach the synth");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NSetBurst)->Arg(1)->Arg(32);

void BM_IdleBlock(benchmark::State& state) {
  EngineOptions options = RuntimeHarness::SmallOptions();
  options.numBuffers = static_cast<uint32_t>(state.range(0));
  RuntimeHarness h(options);
  if (!h.ok()) {
    state.SkipWithError("engine bring-up failed");
    return;
  }
  h.send(1, OscInts("/b_alloc", {0, 1024, 1}));
  h.runBlocks(1);
  h.takeOut();
  constexpr uint32_t kBlocks = 64;
  for (auto _ : state) {
    h.runBlocks(kBlocks);
    h.takeOut();
  }
  state.counters["per_block"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlocks),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleBlock)->Arg(1024)->Arg(4'000'000);

template <class Store>
void SchedulerBlock(benchmark::State& state, Store& store) {
  const uint32_t pending = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kPerBlock = 32;
  constexpr uint64_t kBlockUnits = (uint64_t{64} << 32) / 48000;
  // Events arrive at random within the next 2 x pending / 32 blocks: they
  // wait pending / 32 blocks on average, so the store stays near `pending`.
  const uint64_t horizon = kBlockUnits * (2 * pending / kPerBlock);
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> ahead(kBlockUnits, horizon);
  uint8_t payload[36] = {};  // a "/synced"-sized message
  NtpTime blockStart = NtpTime::fromBits(uint64_t{3'908'900'000} << 32);
  store.reset();
  for (uint32_t i = 0; i < pending; ++i)
    if (!store.insert(blockStart.plus(static_cast<int64_t>(ahead(rng))), 0, 0, payload, sizeof payload)) break;

  uint64_t events = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kPerBlock; ++i)
      (void)store.insert(blockStart.plus(static_cast<int64_t>(ahead(rng))), 0, 0, payload, sizeof payload);
    const NtpTime blockEnd = blockStart.plus(static_cast<int64_t>(kBlockUnits));
    while (!store.empty() && store.earliest() <= blockEnd) {
      const auto e = store.pop();
      benchmark::DoNotOptimize(e.payload);
      store.release(e.slot);
      ++events;
    }
    blockStart = blockEnd;
  }
  state.counters["pending"] = static_cast<double>(store.pending());
  // Seconds per event, printed with its prefix (ns).
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(events));
}

void BM_SchedulerBlock(benchmark::State& state) {
  if (state.range(0) <= 400) {
    static auto engineStore = std::make_unique<Scheduler>();
    SchedulerBlock(state, *engineStore);
  } else {
    // The engine's store holds 512 events; the same code sized for 16,384.
    using BigStore = BasicScheduler<16384, (1u << 20)>;
    static auto bigStore = std::make_unique<BigStore>();
    SchedulerBlock(state, *bigStore);
  }
}
BENCHMARK(BM_SchedulerBlock)->Arg(400)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
