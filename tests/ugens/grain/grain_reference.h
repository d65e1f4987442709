// What the grain and Warp1 tests compute for themselves: the built-in
// window's amplitudes (the sine recursion, squared), a table envelope walked
// as a loop, the sine of a 32-bit phase from the shared wavetable, and a
// grain's length in samples; and the comparison of renders at every block
// length.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "server/plugin_interface.h"
#include "server/random_seed.h"
#include "ugens/buffer_unit_support.h"

namespace orvane::test {

// Samples of a grain lasting `seconds` at 48 kHz, before truncation: at
// least 4.
inline double GrainSamples(float seconds, double rate = 48000.0) {
  const double c = static_cast<double>(seconds) * rate;
  return c > 4.0 ? c : 4.0;
}

// The built-in window's amplitude at grain samples 0 .. count - 1 for a grain
// of c samples: sin^2((k + 1) pi / c), by the recursion the units run.
inline std::vector<float> WindowAmplitudes(double c, int count) {
  const double w = M_PI / c;
  const double b1 = 2.0 * std::cos(w);
  double y1 = std::sin(w), y2 = 0.0;
  std::vector<float> a{static_cast<float>(y1 * y1)};
  for (int k = 1; k < count; ++k) {
    const double y0 = b1 * y1 - y2;
    y2 = y1;
    y1 = y0;
    a.push_back(static_cast<float>(y0 * y0));
  }
  return a;
}

// A table envelope: starts at table[0]; each step moves `increment` table
// samples, interpolating between the sample at the position and the next,
// both taken modulo the table's length.
struct TableWalk {
  double position = 0.0;
  double increment;
  float amplitude;

  TableWalk(const std::vector<float>& table, double c)
      : increment(static_cast<double>(table.size()) / c), amplitude(table[0]) {}
  float Step(const std::vector<float>& table) {
    position += increment;
    const auto i = static_cast<int64_t>(position);
    const auto f = static_cast<float>(position - static_cast<double>(i));
    const auto s = static_cast<int64_t>(table.size());
    const int64_t at = i % s;
    const float a = table[static_cast<size_t>(at)];
    amplitude = a + f * (table[static_cast<size_t>((at + 1) % s)] - a);
    return amplitude;
  }
};

// The sine of a phase (2^29 units per period) from the interface's
// wavetable, as the grain units look it up.
inline float WavetableSine(uint32_t phase) {
  const float* pair = PluginInterface_Get()->sineWavetable + 2u * ((phase >> 16) & 8191u);
  const uint32_t bits = 0x3F800000u | ((phase & 0xFFFFu) << 7);
  float onePlusF;
  std::memcpy(&onePlusF, &bits, sizeof onePlusF);
  return pair[0] + onePlusF * pair[1];
}

// Phase units per sample of a sine at `hz` and 48 kHz.
inline uint32_t SineIncrement(float hz, double rate = 48000.0) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<double>(hz) * (8192.0 * (1.0 / rate) * 65536.0)));
}

// Buffer `buffer` of `frames` frames and `channels` channels holding
// sin(step x k) at interleaved sample k.
inline void SineFrames(RenderHarness& h, int32_t buffer, int32_t frames, int32_t channels, float step) {
  std::vector<float> v(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  for (size_t k = 0; k < v.size(); ++k) v[k] = std::sin(step * static_cast<float>(k));
  BufFrames(h, buffer, frames, channels, v);
}

// Synth `id`, started by `start` in a fresh World of each block length of
// kFormBlockSizes, its random generator seeded alike: `samples` samples of
// every output of its last unit, each within `tolerance` (relative, for
// magnitudes above 1) of those at the first length: grains ending reorder
// the sums of the others.
inline void ExpectBlockSizesAgree(const std::function<bool(RenderHarness&)>& start, int32_t id, int64_t samples,
                                  float tolerance) {
  Outputs reference;
  for (int32_t block : kFormBlockSizes) {
    SCOPED_TRACE(block);
    RenderHarness h(block);
    RGen_Seed(&h.world()->mRandomGenerators[0], 12345);
    ASSERT_TRUE(start(h));
    const Outputs out = RenderOutputs(h, id, samples);
    bool heard = false;
    for (const auto& channel : out) heard = heard || !Silent(channel);
    ASSERT_TRUE(heard);
    if (reference.empty()) {
      reference = out;
      continue;
    }
    ASSERT_EQ(out.size(), reference.size());
    for (size_t ch = 0; ch < out.size(); ++ch) {
      for (size_t j = 0; j < out[ch].size(); ++j) {
        const float r = reference[ch][j];
        ASSERT_LE(std::fabs(out[ch][j] - r), tolerance * std::fmax(1.f, std::fabs(r))) << ch << " " << j;
      }
    }
  }
}

}  // namespace orvane::test
