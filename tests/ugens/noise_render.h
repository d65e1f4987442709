// What the noise-family tests share: taus88 written again from its
// definition, started from the World generator's words, with the draw forms;
// and a synth of one definition whose units' outputs are collected block by
// block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/filter_render.h"

namespace orvane::test {

inline float BitsToFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint32_t FloatToBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// L'Ecuyer's three-component generator and the family's draws.
struct RefTaus {
  uint32_t s1, s2, s3;
  explicit RefTaus(const RGen& g) : s1(g.s1), s2(g.s2), s3(g.s3) {}

  uint32_t Next() {
    s1 = ((s1 & 0xFFFFFFFEu) << 12) ^ (((s1 << 13) ^ s1) >> 19);
    s2 = ((s2 & 0xFFFFFFF8u) << 4) ^ (((s2 << 2) ^ s2) >> 25);
    s3 = ((s3 & 0xFFFFFFF0u) << 17) ^ (((s3 << 3) ^ s3) >> 11);
    return s1 ^ s2 ^ s3;
  }
  float Uniform() { return BitsToFloat((Next() >> 9) | 0x3F800000u) - 1.0f; }
  float Bipolar() { return BitsToFloat((Next() >> 9) | 0x40000000u) - 3.0f; }
  float Sign() { return (Next() & 0x80000000u) ? -1.f : 1.f; }
  double Fraction() { return double(Next()) / 4294967296.0; }
  int32_t Index(int32_t n) { return static_cast<int32_t>(std::floor(Fraction() * double(n))); }
  bool Same(const RGen& g) const { return g.s1 == s1 && g.s2 == s2 && g.s3 == s3; }
};

// One synth (id 1000) of the definition in a World of the block size, with
// the test units registered.
struct NoiseRig {
  FilterHarness f;
  RGen start{};  // the World's first generator before the synth was made
  Graph* synth = nullptr;

  explicit NoiseRig(int32_t blockSize = 64) : f(blockSize) {}

  // False when the definition or the synth was refused.
  bool Start(const SynthDefBuilder& d) {
    if (!f.h.AddDef(d)) return false;
    start = f.h.world()->mRandomGenerators[0];
    if (f.h.NewSynth(d.name(), 1000) != 0) return false;
    synth = f.h.Synth(1000);
    return synth != nullptr;
  }
  Unit* unit(int index) const { return synth->mUnits[index]; }
  RefTaus Ref() const { return RefTaus(start); }

  // The output of the units over `blocks` blocks, concatenated per unit.
  std::vector<std::vector<float>> Collect(const std::vector<Unit*>& units, int32_t blocks) {
    std::vector<std::vector<float>> out(units.size());
    for (int32_t b = 0; b < blocks; ++b) {
      f.h.RenderBlock();
      for (size_t k = 0; k < units.size(); ++k)
        out[k].insert(out[k].end(), units[k]->mOutBuf[0], units[k]->mOutBuf[0] + units[k]->mBlockLength);
    }
    return out;
  }
  std::vector<float> Collect(Unit* unit, int32_t blocks) { return Collect(std::vector<Unit*>{unit}, blocks)[0]; }
};

}  // namespace orvane::test
