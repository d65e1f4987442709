// A unit record for the per-block unit benchmarks: its inputs at the given
// rates (audio inputs carry a block, the others their value), one audio
// output, a 48 kHz rate of 64-sample blocks and a generator of its own. Each
// iteration of such a benchmark is one call of a calculation function on it.
#pragma once

#include <cstdint>
#include <vector>

#include "server/graph.h"
#include "server/world.h"

namespace orvane::bench {

constexpr int32_t kBlock = 64;

// A unit record with `inputs` inputs of the given rates (audio inputs carry a
// block, the others their value) and one audio output.
template <class State>
struct BenchUnit {
  State unit{};
  std::vector<Wire> wires;
  std::vector<Wire*> inputs;
  std::vector<std::vector<float>> blocks;
  std::vector<float*> inBufs;
  std::vector<float> out = std::vector<float>(kBlock);
  float* outBufs[1]{out.data()};
  RateInfo rate{};
  Graph graph{};
  RGen rgen{0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u};

  BenchUnit(World* world, const std::vector<int32_t>& rates, const std::vector<float>& values)
      : wires(rates.size()),
        inputs(rates.size()),
        blocks(rates.size(), std::vector<float>(kBlock)),
        inBufs(rates.size()) {
    for (size_t i = 0; i < rates.size(); ++i) {
      wires[i].mCalcRate = rates[i];
      inputs[i] = &wires[i];
      for (int32_t k = 0; k < kBlock; ++k)
        blocks[i][size_t(k)] = rates[i] == kCalcRate_Audio ? 0.01f * float(k) - 0.3f + values[i] : values[i];
      inBufs[i] = blocks[i].data();
    }
    rate.mSampleRate = 48000.0;
    rate.mSampleDur = 1.0 / 48000.0;
    rate.mBlockLength = kBlock;
    rate.mSlopeFactor = 1.0 / kBlock;
    graph.mAudioRate = &rate;
    graph.mRGen = &rgen;
    unit.mWorld = world;
    unit.mParent = &graph;
    unit.mInput = inputs.data();
    unit.mInBuf = inBufs.data();
    unit.mOutBuf = outBufs;
    unit.mRate = &rate;
    unit.mNumInputs = static_cast<uint32_t>(rates.size());
    unit.mNumOutputs = 1;
    unit.mCalcRate = kCalcRate_Audio;
    unit.mBlockLength = kBlock;
  }
};

}  // namespace orvane::bench
