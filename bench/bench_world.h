// A World brought up on the benchmark thread with the engine heap, as the
// engine brings its own up, for benchmarks of unit generators and synths.
#pragma once

#include <cstdint>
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

namespace orvane::bench {

class BenchWorld {
 public:
  explicit BenchWorld(uint32_t maxNodes, int32_t blockSize = 64, double sampleRate = 48000.0) {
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
    c.blockSize = static_cast<uint32_t>(blockSize);
    c.realTimeMemoryKB = 32768;
    c.preferredSampleRate = static_cast<uint32_t>(sampleRate);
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
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  World* world() const { return mWorld; }

  // Performs a message; a failing command throws.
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

  void NewSynth(const char* defName, int32_t id) {
    static char buffer[256];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/s_new") << defName << id << 1 << 0 << osc::EndMessage;
    Perform(p);
  }

  void RunBlock() {
    World_BeginBlock(mWorld);
    World_RunBlock(mWorld, 0);
    World_DrainFifos(mWorld);
  }

 private:
  static void DropReply(const ReplyRoute*, const char*, int32_t) {}
  World* mWorld = nullptr;
};

}  // namespace orvane::bench
