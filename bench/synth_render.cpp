// Rendering speed: one second of 48 kHz audio, block size 64, with N synths of
// Control -> SinOsc -> Out (two channels), N = 100 and N = 1000.
//
// Each synth reads its "freq" and "out" controls, runs a sine oscillator at
// its own frequency and mixes it into output buses 0 and 1. The World runs on
// the benchmark thread exactly as the engine drives it per block:
// World_BeginBlock, World_RunBlock, World_DrainFifos; nothing else.
//
// Reported per run:
//   ns_per_synth_block  wall time of one block divided by N
//   realtime_factor     seconds of audio rendered per second of wall time
//   block_us            wall time of one block
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "engine/services/engine_heap.h"
#include "engine/services/engine_runtime_state.h"
#include "server/graph_def.h"
#include "server/perform_osc.h"
#include "server/reply_route.h"
#include "server/world.h"
#include "support/synthdef_writer.h"
#include "ugens/unit_families.h"

namespace {

using namespace orvane;

constexpr int32_t kBlockSize = 64;
constexpr double kSampleRate = 48000.0;
constexpr int32_t kBlocksPerSecond = 750;  // 48000 / 64

void DropReply(const ReplyRoute*, const char*, int32_t) {}

// A World brought up on this thread with the engine heap, like the engine's.
class BenchWorld {
 public:
  explicit BenchWorld(uint32_t maxNodes) {
    engine_attach_area(nullptr);
    orvane_heap_init(64u << 20);
    WorldConfig c;
    c.unitFamilies = UnitFamilies();
    c.numBuffers = 16;
    c.maxClients = 4;
    c.maxNodes = maxNodes;
    c.maxGraphDefs = 16;
    c.maxWireBuffers = 64;
    c.numAudioBuses = 128;
    c.numInputs = 2;
    c.numOutputs = 2;
    c.numControlBuses = 128;
    c.blockSize = kBlockSize;
    c.realTimeMemoryKB = 32768;
    c.preferredSampleRate = static_cast<uint32_t>(kSampleRate);
    c.numRGens = 4;
    const char* error = nullptr;
    mWorld = World_BringUp(c, &error);
    if (!mWorld) throw std::runtime_error(std::string("World bring-up failed: ") + (error ? error : "?"));
  }
  ~BenchWorld() {
    World_Cleanup(mWorld, false);
    orvane_heap_destroy();
    engine_detach_area();
  }
  World* world() const { return mWorld; }

  void Perform(const osc::OutboundPacketStream& p) {
    const ReplyRoute route = ReplyRoute_ForClient(DropReply, 1);
    std::vector<char> bytes(p.Data(), p.Data() + p.Size());
    const int32_t err = PerformOSCMessage(mWorld, static_cast<int32_t>(bytes.size()), bytes.data(), &route);
    if (err) throw std::runtime_error("command failed: " + std::to_string(err));
  }

 private:
  World* mWorld = nullptr;
};

void InstallSine(BenchWorld& w) {
  test::SynthDefBuilder d("bench_sine");
  d.addControl("freq", 440.f);
  d.addControl("out", 0.f);
  d.controlUnit();
  const int osc = d.addUnit("SinOsc", test::Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
  d.addUnit("Out", test::Rate::Audio, {d.control(1), d.output(osc), d.output(osc)}, 0);
  const std::vector<uint8_t> bytes = d.bytes(2);
  std::string error;
  GraphDef* list = GraphDef_Recv(w.world(), bytes.data(), bytes.size(), nullptr, &error);
  if (!list) throw std::runtime_error("definition refused: " + error);
  GraphDef_InstallList(w.world(), list);
}

void BM_SineSynths(benchmark::State& state) {
  const int32_t numSynths = static_cast<int32_t>(state.range(0));
  BenchWorld w(4096);
  InstallSine(w);
  static char buffer[1024];
  for (int32_t i = 0; i < numSynths; ++i) {
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/s_new") << "bench_sine" << (1000 + i) << 1 << 0 << "freq"
      << static_cast<float>(110.0 + 3.7 * i) << osc::EndMessage;
    w.Perform(p);
  }
  World* world = w.world();
  if (world->mNumGraphs != static_cast<uint32_t>(numSynths)) {
    state.SkipWithError("synths were not created");
    return;
  }
  // Warm the caches and the oscillators.
  for (int32_t b = 0; b < 16; ++b) {
    World_BeginBlock(world);
    World_RunBlock(world, 0);
    World_DrainFifos(world);
  }

  double seconds = 0.0;
  int64_t rendered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int32_t b = 0; b < kBlocksPerSecond; ++b) {
      World_BeginBlock(world);
      World_RunBlock(world, 0);
      World_DrainFifos(world);
    }
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(world->mAudioBuses[0]);
    seconds += std::chrono::duration<double>(end - start).count();
    ++rendered;
  }
  const double blocks = static_cast<double>(rendered) * kBlocksPerSecond;
  state.counters["ns_per_synth_block"] = seconds * 1e9 / (blocks * numSynths);
  state.counters["block_us"] = seconds * 1e6 / blocks;
  state.counters["realtime_factor"] = static_cast<double>(rendered) / seconds;
}

BENCHMARK(BM_SineSynths)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
