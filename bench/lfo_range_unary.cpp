// Low-frequency oscillators, "Clip" and "UnaryOpUGen" per block of 64
// samples: each iteration is one call of the unit's calculation function on
// a unit record of the benchmark's own (bench_unit.h), so the time per
// iteration is the unit's cost for one block.
//   LFSaw, LFTri, LFPulse, Impulse   control-rate frequency (_k, _ki)
//   Clip                             ii and kk bounds: the vector form
//                                    against the plain one
//   UnaryOpUGen                      negate, absolute, hyperbolicTangent,
//                                    noteToFrequency: the vectorised variant
//                                    against the block loop
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_unit.h"
#include "ugens/lf/lfo_units.h"
#include "ugens/lf/range_units.h"
#include "ugens/unary_op/unary_op_units.h"

namespace {

using namespace orvane;
using bench::BenchUnit;
using bench::kBlock;

constexpr int32_t A = kCalcRate_Audio, K = kCalcRate_Control, I = kCalcRate_Scalar;

template <class State>
void Run(benchmark::State& state, BenchUnit<State>& u, UnitCalcFunc f) {
  for (auto _ : state) {
    f(&u.unit, kBlock);
    benchmark::DoNotOptimize(u.out.data());
    benchmark::ClobberMemory();
  }
}

template <class State>
void BM_Lfo(benchmark::State& state, UnitCtorFunc ctor, std::vector<float> inputs) {
  std::vector<int32_t> rates(inputs.size(), I);
  rates[0] = K;
  BenchUnit<State> u(nullptr, rates, inputs);
  ctor(&u.unit);
  Run(state, u, u.unit.mCalcFunc);
}

// Bounds that are scalars, or control values that change every block.
void BM_Clip(benchmark::State& state, bool control, UnitCalcFunc f) {
  BenchUnit<lf::BoundsState> u(nullptr, {A, control ? K : I, control ? K : I}, {0.f, -0.2f, 0.2f});
  u.unit.mLo = -0.2f;
  u.unit.mHi = 0.2f;
  float* hi = u.blocks[2].data();
  for (auto _ : state) {
    if (control) hi[0] = hi[0] == 0.2f ? 0.25f : 0.2f;
    f(&u.unit, kBlock);
    benchmark::DoNotOptimize(u.out.data());
    benchmark::ClobberMemory();
  }
}

void BM_Unary(benchmark::State& state, UnitCalcFunc f) {
  BenchUnit<Unit> u(nullptr, {A}, {0.5f});
  Run(state, u, f);
}

int RegisterAll() {
  benchmark::RegisterBenchmark("LFSaw/k", [](benchmark::State& s) {
    BM_Lfo<lf::LfoState>(s, lf::LFSaw_Ctor, {440.f, 0.f});
  });
  benchmark::RegisterBenchmark("LFTri/k", [](benchmark::State& s) {
    BM_Lfo<lf::LfoState>(s, lf::LFTri_Ctor, {440.f, 0.f});
  });
  benchmark::RegisterBenchmark("LFPulse/k", [](benchmark::State& s) {
    BM_Lfo<lf::LfoState>(s, lf::LFPulse_Ctor, {440.f, 0.f, 0.3f});
  });
  benchmark::RegisterBenchmark("Impulse/ki", [](benchmark::State& s) {
    BM_Lfo<lf::ImpulseState>(s, lf::Impulse_Ctor, {440.f, 0.f});
  });
  benchmark::RegisterBenchmark("Clip/ii/simd", [](benchmark::State& s) { BM_Clip(s, false, lf::Clip_next_ii_simd); });
  benchmark::RegisterBenchmark("Clip/ii/plain", [](benchmark::State& s) { BM_Clip(s, false, lf::Clip_next_ii); });
  benchmark::RegisterBenchmark("Clip/kk/simd", [](benchmark::State& s) { BM_Clip(s, true, lf::Clip_next_kk_simd); });
  benchmark::RegisterBenchmark("Clip/kk/plain", [](benchmark::State& s) { BM_Clip(s, true, lf::Clip_next_kk); });
  struct Unary {
    const char* name;
    UnitCalcFunc vector, loop;
  };
  const Unary unary[] = {
      {"negate", UnaryOpUGen_negate_simd64, UnaryOpUGen_negate},
      {"absolute", UnaryOpUGen_absolute_simd64, UnaryOpUGen_absolute},
      {"hyperbolicTangent", UnaryOpUGen_hyperbolicTangent_simd, UnaryOpUGen_hyperbolicTangent},
      {"noteToFrequency", UnaryOpUGen_noteToFrequency_simd, UnaryOpUGen_noteToFrequency},
  };
  for (const Unary& op : unary) {
    benchmark::RegisterBenchmark((std::string("UnaryOpUGen/") + op.name + "/vector").c_str(),
                                 [op](benchmark::State& s) { BM_Unary(s, op.vector); });
    benchmark::RegisterBenchmark((std::string("UnaryOpUGen/") + op.name + "/loop").c_str(),
                                 [op](benchmark::State& s) { BM_Unary(s, op.loop); });
  }
  return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
