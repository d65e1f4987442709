// What the demand-family tests share: definitions built from demand units
// with a short notation, a synth made with "s_new" whose streams are pulled
// and reset directly through the demand protocol, and the taus88 reference
// started from the World generator's words.
//
//   DemandRig rig;                               // block 64, 48 kHz
//   SynthDefBuilder d("s");
//   const int seq = Stream(d, "Dseq", {d.constant(2), d.constant(1)});
//   ASSERT_TRUE(rig.Start(d));
//   float v = rig.Pull(seq);                     // 1
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "server/node.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/noise_render.h"
#include "ugens/test_units.h"
#include "ugens/unit_render.h"

namespace orvane::test {

// A demand-rate unit with one output.
inline int Stream(SynthDefBuilder& d, const std::string& unit, std::vector<SynthDefInput> inputs) {
  return d.addUnit(unit, Rate::Demand, std::move(inputs), 1);
}

// Constants as inputs.
inline std::vector<SynthDefInput> Constants(SynthDefBuilder& d, const std::vector<float>& values) {
  std::vector<SynthDefInput> in;
  for (float v : values) in.push_back(d.constant(v));
  return in;
}

// "Dseq" with the repeats over constant items.
inline int Seq(SynthDefBuilder& d, float repeats, const std::vector<float>& items) {
  std::vector<SynthDefInput> in{d.constant(repeats)};
  for (float v : items) in.push_back(d.constant(v));
  return Stream(d, "Dseq", in);
}

// Equal, NaN equal to NaN.
inline bool SameValue(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// One synth (id 1000) in a World with the test units registered.
struct DemandRig {
  RenderHarness h;
  RGen start{};  // the World's first generator before the synth was made
  Graph* synth = nullptr;

  explicit DemandRig(int32_t blockSize = 64, double sampleRate = 48000.0) : h(blockSize, sampleRate) {
    RegisterTestUnits();
  }

  // Installs the definition, makes the synth and runs one block (the units
  // are constructed at its first tick). False when refused.
  bool Start(const SynthDefBuilder& d) {
    if (!h.AddDef(d)) return false;
    // The World seeds its generators from the clock; fixed words make renders
    // in different Worlds comparable.
    h.world()->mRandomGenerators[0] = RGen{0x2545F491u, 0x9E3779B9u, 0x6C078965u};
    start = h.world()->mRandomGenerators[0];
    if (h.NewSynth(d.name(), 1000) != 0) return false;
    h.RenderBlock();
    synth = h.Synth(1000);
    return synth != nullptr;
  }
  Unit* unit(int index) const { return synth->mUnits[index]; }

  // The synth has ended (it is freed in the next block) or is gone.
  bool Ended() const {
    const Graph* g = h.Synth(1000);
    return !g || g->mCalcFunc == &Node_Delete;
  }
  RefTaus Ref() const { return RefTaus(start); }

  // The protocol's two calls.
  float Pull(int index, int32_t position = 1) {
    Unit* u = unit(index);
    u->mCalcFunc(u, position);
    return u->mOutBuf[0][0];
  }
  void Reset(int index) {
    Unit* u = unit(index);
    u->mCalcFunc(u, 0);
  }
  std::vector<float> PullN(int index, int count) {
    std::vector<float> v;
    for (int i = 0; i < count; ++i) v.push_back(Pull(index));
    return v;
  }

  // The outputs of a unit over `blocks` blocks, concatenated per output;
  // fewer when the synth ends (the block in which it ends is the last).
  std::vector<std::vector<float>> Render(int index, int32_t blocks) {
    Unit* u = unit(index);
    std::vector<std::vector<float>> out(u->mNumOutputs);
    for (int32_t b = 0; b < blocks; ++b) {
      if (Ended()) break;
      h.RenderBlock();
      if (!h.Synth(1000)) break;
      for (uint32_t k = 0; k < u->mNumOutputs; ++k)
        out[k].insert(out[k].end(), u->mOutBuf[k], u->mOutBuf[k] + u->mBlockLength);
    }
    return out;
  }
};

}  // namespace orvane::test
