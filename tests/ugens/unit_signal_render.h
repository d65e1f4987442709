// Rendering one unit fed with signals the test chooses: each signal comes
// from an audio bus that the test writes before every block (through "In"),
// the unit's parameters are controls "p0", "p1", ... (so "n_set" changes
// them), and every output of the unit is collected.
//
//   SignalRender r(64);
//   std::vector<float> impulse(640, 0.f);
//   impulse[0] = 1.f;
//   const auto out = r.Run({"FreeVerb", {0.5f, 0.5f, 0.5f}, 1}, {impulse}, 640);
//   // out[0]: the 640 samples of output 0
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/node.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {

struct UnitSpec {
  std::string name;
  std::vector<float> params;  // after the signals
  int32_t outputs = 1;
  Rate rate = Rate::Audio;
};

class SignalRender {
 public:
  static constexpr uint32_t kFirstBus = 16;  // past the device's buses
  static constexpr int32_t kSynth = 1000;

  explicit SignalRender(int32_t blockSize, double sampleRate = 48000.0, int32_t memoryKB = 8192)
      : h(Config(blockSize, sampleRate, memoryKB)) {}

  static WorldConfig Config(int32_t blockSize, double sampleRate, int32_t memoryKB) {
    WorldConfig c = RenderHarness::Config(blockSize, sampleRate);
    c.realTimeMemoryKB = memoryKB;
    return c;
  }

  // Starts the synth; its last unit, none when the definition or the synth
  // was refused. `signals` audio inputs come first.
  Unit* Start(const UnitSpec& spec, size_t signals, int32_t id = kSynth) {
    SynthDefBuilder d(std::string("u").append(std::to_string(id)));
    for (size_t i = 0; i < spec.params.size(); ++i)
      d.addControl(std::string("p").append(std::to_string(i)), spec.params[i]);
    if (!spec.params.empty()) d.controlUnit();
    std::vector<SynthDefInput> inputs;
    for (size_t i = 0; i < signals; ++i)
      inputs.push_back(d.output(d.addUnit("In", Rate::Audio, {d.constant(static_cast<float>(kFirstBus + i))}, 1)));
    for (size_t i = 0; i < spec.params.size(); ++i) inputs.push_back(d.control(static_cast<int>(i)));
    d.addUnit(spec.name, spec.rate, inputs, spec.outputs);
    if (!h.AddDef(d) || h.NewSynth(d.name(), id) != 0) return nullptr;
    Graph* g = h.Synth(id);
    return g ? g->mUnits[g->mNumUnits - 1] : nullptr;
  }

  // Renders blocks until `samples` samples of each output are collected.
  // Signal i's samples go to its bus block by block (0 past its end);
  // `between` runs before each block with the block's index.
  std::vector<std::vector<float>> Collect(Unit* unit, const std::vector<std::vector<float>>& signals, int samples,
                                          const std::function<void(int)>& between = {}) {
    std::vector<std::vector<float>> out(unit->mNumOutputs);
    const int32_t block = h.blockSize();
    for (int b = 0; static_cast<int>(out[0].size()) < samples; ++b) {
      if (between) between(b);
      // The buses are written inside the block, as a device's input is, so
      // that "In" finds them stamped with this block.
      World_BeginBlock(h.world());
      for (size_t i = 0; i < signals.size(); ++i) {
        std::vector<float> chunk(static_cast<size_t>(block), 0.f);
        for (int32_t j = 0; j < block; ++j) {
          const size_t s = static_cast<size_t>(b) * static_cast<size_t>(block) + static_cast<size_t>(j);
          if (s < signals[i].size()) chunk[static_cast<size_t>(j)] = signals[i][s];
        }
        h.WriteAudioBus(kFirstBus + static_cast<uint32_t>(i), chunk);
      }
      World_RunBlock(h.world(), 0);
      World_DrainFifos(h.world());
      for (uint32_t k = 0; k < unit->mNumOutputs; ++k)
        out[k].insert(out[k].end(), unit->mOutBuf[k], unit->mOutBuf[k] + unit->mBlockLength);
    }
    for (auto& o : out) o.resize(static_cast<size_t>(samples));
    return out;
  }

  std::vector<std::vector<float>> Run(const UnitSpec& spec, const std::vector<std::vector<float>>& signals, int samples,
                                      const std::function<void(int)>& between = {}) {
    Unit* unit = Start(spec, signals.size());
    EXPECT_NE(unit, nullptr) << spec.name;
    if (!unit) return std::vector<std::vector<float>>(static_cast<size_t>(spec.outputs));
    return Collect(unit, signals, samples, between);
  }

  RenderHarness h;
};

}  // namespace orvane::test
