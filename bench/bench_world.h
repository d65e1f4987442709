// What the rendering benchmarks share: a World brought up on the benchmark
// thread by the test tools' World harness, with the engine heap like the
// engine's; definitions installed from the test tools' writer; and the timing of one second of blocks run exactly as
// the engine drives them (World_BeginBlock, World_RunBlock,
// World_DrainFifos; nothing else).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

#include "server/graph.h"
#include "server/graph_def.h"
#include "server/perform_osc.h"
#include "server/reply_route.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"
#include "test-tools/world_harness.h"

namespace orvane::bench {

inline constexpr int32_t kBlockSize = 64;
inline constexpr double kSampleRate = 48000.0;
inline constexpr int32_t kBlocksPerSecond = 750;  // 48000 / 64

inline void DropReply(const ReplyRoute*, const char*, int32_t) {}

class BenchWorld {
 public:
  explicit BenchWorld(uint32_t maxNodes) : mHarness(Config(maxNodes)), mWorld(mHarness.world()) {
    if (!mWorld)
      throw std::runtime_error(std::string("World bring-up failed: ") + (mHarness.error() ? mHarness.error() : "?"));
  }
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  static WorldConfig Config(uint32_t maxNodes) {
    WorldConfig c;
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
    return c;
  }

  World* world() const { return mWorld; }

  void Perform(const osc::OutboundPacketStream& p) {
    const ReplyRoute route = ReplyRoute_ForClient(DropReply, 1);
    std::vector<char> bytes(p.Data(), p.Data() + p.Size());
    const int32_t err = PerformOSCMessage(mWorld, static_cast<int32_t>(bytes.size()), bytes.data(), &route);
    if (err) throw std::runtime_error("command failed: " + std::to_string(err));
  }

  void Install(const test::SynthDefBuilder& d) {
    const std::vector<uint8_t> bytes = d.bytes(2);
    std::string error;
    GraphDef* list = GraphDef_Recv(mWorld, bytes.data(), bytes.size(), nullptr, &error);
    if (!list) throw std::runtime_error("definition refused: " + error);
    GraphDef_InstallList(mWorld, list);
  }

  // Starts synth `id` of a definition at the head of the root group, with
  // the named controls set.
  void NewSynth(const char* defName, int32_t id, std::initializer_list<std::pair<const char*, float>> controls = {}) {
    char buffer[1024];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/s_new") << defName << id << 1 << 0;
    for (const auto& [name, value] : controls) p << name << value;
    p << osc::EndMessage;
    Perform(p);
  }

  // Installs definition `defName`, starts it as synth 1000 and runs four
  // blocks, so that the wires feeding its last unit hold a block; returns
  // that unit, or null when the synth was not created.
  Unit* StartLastUnit(const test::SynthDefBuilder& d, const char* defName) {
    Install(d);
    NewSynth(defName, 1000);
    Graph* g = World_FindGraph(mWorld, 1000);
    if (!g) return nullptr;
    for (int32_t b = 0; b < 4; ++b) RunBlock();
    return g->mUnits[g->mNumUnits - 1];
  }

  void RunBlock() { mHarness.RunBlock(); }

 private:
  test::WorldHarness mHarness;
  World* mWorld = nullptr;
};

// Times seconds of audio rendered by `numSynths` running synths, after 16
// warm-up blocks. Counters: ns_per_synth_block (wall time of one block / N),
// block_us, realtime_factor (seconds of audio per second of wall time).
inline void MeasureSynths(benchmark::State& state, BenchWorld& w, int32_t numSynths) {
  World* world = w.world();
  if (world->mNumGraphs != static_cast<uint32_t>(numSynths)) {
    state.SkipWithError("synths were not created");
    return;
  }
  for (int32_t b = 0; b < 16; ++b) w.RunBlock();
  double seconds = 0.0;
  int64_t rendered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int32_t b = 0; b < kBlocksPerSecond; ++b) w.RunBlock();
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

}  // namespace orvane::bench
