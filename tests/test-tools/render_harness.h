// Offline rendering for unit-generator tests: a World without a device or
// engine threads, synth definitions made with SynthDefBuilder, synths created
// and changed with the server's own commands, blocks rendered by calling the
// block cycle directly, and the buses read back.
//
//   RenderHarness h(64);                              // block size 64, 48 kHz
//   SynthDefBuilder d("tone");
//   d.addControl("freq", 440.f);
//   d.controlUnit();
//   int osc = d.addUnit("SinOsc", Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
//   d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(osc)}, 0);
//   ASSERT_TRUE(h.AddDef(d));
//   ASSERT_EQ(h.NewSynth("tone", 1000, {{"freq", 220.f}}), 0);
//   std::vector<float> out = h.RenderBus(0, 10);     // 10 blocks of bus 0
//   h.Set(1000, "freq", 330.f);                       // "n_set"
//
// Commands are performed with PerformOSCMessage through a capturing route
// (client 1): replies are in harness().TakeReplies(), log lines in TakeLog().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/world.h"
#include "test-tools/synthdef_writer.h"
#include "test-tools/world_harness.h"

namespace orvane {
struct Graph;
}

namespace orvane::test {

// One control setting of "s_new": a parameter name or, when the name is
// empty, a control index; then a value, or a bus mapping ("c3", "a1") when
// mapping is not empty.
struct ControlSetting {
  std::string name;
  float value = 0.f;
  int32_t index = -1;
  std::string mapping;

  ControlSetting(std::string n, float v) : name(std::move(n)), value(v) {}
  ControlSetting(int32_t i, float v) : value(v), index(i) {}
  ControlSetting(std::string n, std::string map) : name(std::move(n)), mapping(std::move(map)) {}
};

class RenderHarness {
 public:
  // A small World (WorldHarness::SmallConfig) with the given block size and
  // sample rate; every unit family is loaded.
  explicit RenderHarness(int32_t blockSize = 64, double sampleRate = 48000.0);
  explicit RenderHarness(const WorldConfig& config);
  ~RenderHarness();
  RenderHarness(const RenderHarness&) = delete;
  RenderHarness& operator=(const RenderHarness&) = delete;

  static WorldConfig Config(int32_t blockSize = 64, double sampleRate = 48000.0);

  World* world() const { return mHarness.world(); }
  WorldHarness& harness() { return mHarness; }
  int32_t blockSize() const;

  // Installs the definition as "d_recv" would; false when it is refused (the
  // log tells why).
  bool AddDef(const SynthDefBuilder& def, int version = 2);

  // "s_new": the code the command returned (0 on success).
  int32_t NewSynth(const std::string& defName, int32_t id, const std::vector<ControlSetting>& controls = {},
                   int32_t addAction = 1, int32_t target = 0);
  // "n_set", by name or index.
  int32_t Set(int32_t id, const std::string& name, float value);
  int32_t Set(int32_t id, int32_t index, float value);
  // "n_map" and "n_mapa"; a negative bus removes the mapping.
  int32_t MapToControlBus(int32_t id, const std::string& name, int32_t bus);
  int32_t MapToAudioBus(int32_t id, const std::string& name, int32_t bus);
  // "n_free".
  int32_t Free(int32_t id);
  // "c_set".
  int32_t SetControlBus(int32_t bus, float value);
  // Performs any message (built with the Osc helpers of the tests, or by
  // hand) as the engine would: the command's code.
  int32_t Perform(const std::string& message);

  // The synth of that ID, or none.
  Graph* Synth(int32_t id) const;

  // One block as the engine runs it: World_BeginBlock, World_RunBlock,
  // World_DrainFifos. The performed commands above run before it, as the
  // engine's immediate commands do.
  void RenderBlock(uint32_t inputsDelivered = 0);
  // `blocks` blocks; the samples of the audio bus after each, concatenated.
  std::vector<float> RenderBus(uint32_t bus, int32_t blocks);
  // `blocks` blocks; for each listed bus its samples after each block.
  std::vector<std::vector<float>> RenderBuses(const std::vector<uint32_t>& buses, int32_t blocks);

  // The audio bus's current block, and its touched stamp.
  std::vector<float> AudioBus(uint32_t bus) const;
  int32_t AudioBusStamp(uint32_t bus) const;
  float ControlBus(uint32_t bus) const;
  int32_t ControlBusStamp(uint32_t bus) const;
  // Writes a block into an audio bus and stamps it as written in the current
  // block (as a device delivering input would).
  void WriteAudioBus(uint32_t bus, const std::vector<float>& block);

  std::vector<std::string> TakeLog() { return mHarness.TakeLog(); }

 private:
  WorldHarness mHarness;
};

}  // namespace orvane::test
