// What the spectral-family tests share: a double-precision DFT in the packed
// layout of the real FFT, seeded random blocks, direct access to buffers of
// a RenderHarness World, and the alloc-failed line.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "server/plugin_interface.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "ugens/unit_render.h"

namespace orvane::test {

// X[k] = sum x[m] e^(-2 pi i k m / N) packed as [X0, X(N/2), re 1, im 1, ...].
inline std::vector<double> PackedDft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<double> out(n);
  for (size_t k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (size_t m = 0; m < n; ++m) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>((k * m) % n) / static_cast<double>(n);
      re += x[m] * std::cos(a);
      im += x[m] * std::sin(a);
    }
    if (k == 0) {
      out[0] = re;
    } else if (k == n / 2) {
      out[1] = re;
    } else {
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
  }
  return out;
}

inline std::vector<double> Widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

inline std::vector<float> RandomBlock(size_t n, uint32_t seed, float scale = 1.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

inline double MaxAbsDiff(const std::vector<float>& a, const std::vector<double>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
  return m;
}

// World buffer b with `samples` frames of one channel, holding `values` (the
// rest zeros); made by "b_alloc", written straight into its data.
inline SoundBuffer* FillBuffer(RenderHarness& h, int32_t b, int32_t samples, const std::vector<float>& values = {},
                               int32_t coord = 0) {
  EXPECT_EQ(BufAlloc(h, b, samples), 0);
  SoundBuffer* buf = &h.world()->mBuffers[b];
  if (!buf->mData) return buf;
  std::memset(buf->mData, 0, static_cast<size_t>(samples) * sizeof(float));
  if (!values.empty())
    std::memcpy(buf->mData, values.data(),
                std::min<size_t>(values.size(), static_cast<size_t>(samples)) * sizeof(float));
  buf->mCoord = coord;
  return buf;
}

inline std::vector<float> BufferData(RenderHarness& h, int32_t b) {
  const SoundBuffer& buf = h.world()->mBuffers[b];
  if (!buf.mData) return {};
  return {buf.mData, buf.mData + buf.mSamples};
}

inline std::string AllocFailedLine(const std::string& name) {
  return name + ": alloc failed, increase server's RT memory (e.g. via the -m option)\n";
}

inline void* NoRtMemory(World*, size_t) { return nullptr; }

// The pool refuses every block while this lives.
struct NoRealTimeMemory {
  PluginInterface* table = PluginInterface_Get();
  decltype(PluginInterface::rtAlloc) saved = table->rtAlloc;
  NoRealTimeMemory() { table->rtAlloc = NoRtMemory; }
  ~NoRealTimeMemory() { table->rtAlloc = saved; }
  NoRealTimeMemory(const NoRealTimeMemory&) = delete;
  NoRealTimeMemory& operator=(const NoRealTimeMemory&) = delete;
};

}  // namespace orvane::test
