// Speed of the first-order filters, the look-ahead limiter and the noise
// units at block size 64, 48 kHz.
//
// BM_Unit: one unit's calculation function for one block (the time per
// iteration is ns per unit per block), fed by a SinOsc where it takes a
// signal, with constant parameters: "OnePole", "LeakDC", "Decay2",
// "Limiter", "WhiteNoise" and "LFNoise1".
// BM_Plain*: the baselines, the same recursion as a plain loop over 64
// floats written here (double-precision state where the unit keeps it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_world.h"
#include "server/graph.h"

namespace {

using namespace orvane;
using bench::BenchWorld;

struct UnitCase {
  const char* unit;
  bool takesSignal;
  std::vector<float> params;
};

const UnitCase kCases[] = {
    {"OnePole", true, {0.95f}},       {"LeakDC", true, {0.995f}}, {"Decay2", true, {0.001f, 0.1f}},
    {"Limiter", true, {0.5f, 0.01f}}, {"WhiteNoise", false, {}},  {"LFNoise1", false, {500.f}},
};

void BM_Unit(benchmark::State& state, const UnitCase& c) {
  BenchWorld w(64);
  test::SynthDefBuilder d("bench_unit");
  for (size_t i = 0; i < c.params.size(); ++i) d.addControl(std::string("p").append(std::to_string(i)), c.params[i]);
  d.controlUnit();
  std::vector<test::SynthDefInput> inputs;
  if (c.takesSignal)
    inputs.push_back(d.output(d.addUnit("SinOsc", test::Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1)));
  for (size_t i = 0; i < c.params.size(); ++i) inputs.push_back(d.control(static_cast<int>(i)));
  d.addUnit(c.unit, test::Rate::Audio, inputs, 1);
  Unit* unit = w.StartLastUnit(d, "bench_unit");  // the sine's block stays in its wire
  if (!unit) {
    state.SkipWithError("synth was not created");
    return;
  }
  for (auto _ : state) {
    unit->mCalcFunc(unit, bench::kBlockSize);
    benchmark::DoNotOptimize(unit->mOutBuf[0][63]);
  }
}

std::vector<float> Sine() {
  std::vector<float> in(64);
  for (int j = 0; j < 64; ++j) in[static_cast<size_t>(j)] = static_cast<float>(std::sin(0.0576 * j));
  return in;
}

// y = x + b (y − x)
void BM_PlainOnePole(benchmark::State& state) {
  std::vector<float> in = Sine(), out(64);
  const double b = 0.95;
  double y = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    for (size_t j = 0; j < 64; ++j) {
      const double x = in[j];
      y = x + b * (y - x);
      out[j] = static_cast<float>(y);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// y = x − x1 + b y
void BM_PlainLeakDC(benchmark::State& state) {
  std::vector<float> in = Sine(), out(64);
  const double b = 0.995;
  double x1 = 0, y = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    for (size_t j = 0; j < 64; ++j) {
      const double x = in[j];
      y = (x - x1) + b * y;
      x1 = x;
      out[j] = static_cast<float>(y);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// yd = yd cd + x; ya = ya ca + x; out = yd − ya
void BM_PlainDecay2(benchmark::State& state) {
  std::vector<float> in = Sine(), out(64);
  const double cd = 0.9986, ca = 0.866;
  double yd = 0, ya = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    for (size_t j = 0; j < 64; ++j) {
      const double x = in[j];
      yd = yd * cd + x;
      ya = ya * ca + x;
      out[j] = static_cast<float>(yd - ya);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The look-ahead's inner loop: store, play the delayed sample at a ramped
// gain, keep the peak.
void BM_PlainLimiter(benchmark::State& state) {
  std::vector<float> in = Sine(), out(64), write(480), read(480, 0.25f);
  float gain = 1.f, slope = -1e-6f, peak = 0.f;
  size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    for (size_t j = 0; j < 64; ++j) {
      const float x = in[j];
      write[pos] = x;
      out[j] = gain * read[pos];
      gain += slope;
      const float a = std::fabs(x);
      peak = a > peak ? a : peak;
      if (++pos == 480) pos = 0;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(peak);
  }
}

// taus88, each word's top bits as a float in [−1, 1)
void BM_PlainWhiteNoise(benchmark::State& state) {
  std::vector<float> out(64);
  uint32_t s1 = 0x12345678, s2 = 0x9ABCDEF0, s3 = 0x0FEDCBA9;
  for (auto _ : state) {
    for (size_t j = 0; j < 64; ++j) {
      s1 = ((s1 & 0xFFFFFFFEu) << 12) ^ (((s1 << 13) ^ s1) >> 19);
      s2 = ((s2 & 0xFFFFFFF8u) << 4) ^ (((s2 << 2) ^ s2) >> 25);
      s3 = ((s3 & 0xFFFFFFF0u) << 17) ^ (((s3 << 3) ^ s3) >> 11);
      const uint32_t bits = ((s1 ^ s2 ^ s3) >> 9) | 0x40000000u;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      out[j] = f - 3.f;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// A line: out = level; level += slope (a new segment every 96 samples)
void BM_PlainLFNoise1(benchmark::State& state) {
  std::vector<float> out(64);
  float level = 0.f, slope = 0.001f;
  int32_t counter = 96;
  for (auto _ : state) {
    for (size_t j = 0; j < 64; ++j) {
      if (--counter <= 0) {
        counter = 96;
        slope = -slope;
      }
      out[j] = level;
      level += slope;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_PlainOnePole);
BENCHMARK(BM_PlainLeakDC);
BENCHMARK(BM_PlainDecay2);
BENCHMARK(BM_PlainLimiter);
BENCHMARK(BM_PlainWhiteNoise);
BENCHMARK(BM_PlainLFNoise1);
BENCHMARK_CAPTURE(BM_Unit, OnePole, kCases[0]);
BENCHMARK_CAPTURE(BM_Unit, LeakDC, kCases[1]);
BENCHMARK_CAPTURE(BM_Unit, Decay2, kCases[2]);
BENCHMARK_CAPTURE(BM_Unit, Limiter, kCases[3]);
BENCHMARK_CAPTURE(BM_Unit, WhiteNoise, kCases[4]);
BENCHMARK_CAPTURE(BM_Unit, LFNoise1, kCases[5]);

}  // namespace

BENCHMARK_MAIN();
