// Envelopes, multiply-add and sums per block of 64 samples: each iteration
// is one call of the unit's calculation function on a unit record of the
// benchmark's own (the time per iteration is the unit's cost for one block),
// the vectorised form beside the general one-sample-at-a-time form.
//   EnvGen    linear, exponential and sustaining segments longer than the
//             block, with a control-rate gate (_ak_simd against _ak)
//   MulAdd    aa, ai, ak with the add held and with it changing every block
//             (_simd64 against the general form)
//   Sum4      aaa (_simd against the general form)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_unit.h"
#include "bench_world.h"
#include "server/graph.h"
#include "server/world.h"
#include "ugens/lf/env_gen.h"
#include "ugens/mul_add/mul_add.h"
#include "ugens/mul_add/sum_units.h"

namespace {

using namespace orvane;
using bench::BenchUnit;
using bench::kBlock;

constexpr int32_t A = kCalcRate_Audio, K = kCalcRate_Control, I = kCalcRate_Scalar;

// EnvGen with one long stage of the given shape; release node 0 sustains at
// once.
void BM_EnvGen(benchmark::State& state, float shape, float releaseNode, bool simd) {
  bench::BenchWorld w(16);  // loads the families (the envelope's interface table)
  BenchUnit<lf::EnvGenState> u(w.world(), {K, I, I, I, I, I, I, I, I, I, I, I, I},
                               {1.f, 1.f, 0.f, 1.f, 0.f, 0.1f, 1.f, releaseNode, -1.f, 1.f, 1e5f, shape, 0.f});
  lf::EnvGen_Ctor(&u.unit);
  const UnitCalcFunc f = simd ? lf::EnvGen_next_ak_simd : lf::EnvGen_next_ak;
  for (auto _ : state) {
    f(&u.unit, kBlock);
    benchmark::DoNotOptimize(u.out.data());
  }
}

// MulAdd of the given rates; `change` alternates the add input's value every
// block (a ramp each time).
void BM_MulAdd(benchmark::State& state, std::vector<int32_t> rates, UnitCalcFunc f, bool change) {
  BenchUnit<MulAddState> u(nullptr, rates, {0.f, 0.7f, 0.3f});
  u.unit.mPrevMul = u.blocks[1][0];
  u.unit.mPrevAdd = u.blocks[2][0];
  float* add = u.blocks[2].data();
  for (auto _ : state) {
    if (change) add[0] = add[0] == 0.3f ? 0.4f : 0.3f;
    f(&u.unit, kBlock);
    benchmark::DoNotOptimize(u.out.data());
  }
}

void BM_Sum4(benchmark::State& state, UnitCalcFunc f) {
  BenchUnit<SumState> u(nullptr, {A, A, A, A}, {0.f, 0.1f, 0.2f, 0.3f});
  for (auto _ : state) {
    f(&u.unit, kBlock);
    benchmark::DoNotOptimize(u.out.data());
  }
}

int RegisterAll() {
  struct Env {
    const char* name;
    float shape, releaseNode;
  };
  for (const Env& e : {Env{"linear", 1.f, -1.f}, Env{"exponential", 2.f, -1.f}, Env{"sustain", 1.f, 0.f}}) {
    for (bool simd : {true, false}) {
      const std::string name = std::string("EnvGen/") + e.name + (simd ? "/ak_simd" : "/ak");
      benchmark::RegisterBenchmark(name.c_str(),
                                   [e, simd](benchmark::State& s) { BM_EnvGen(s, e.shape, e.releaseNode, simd); });
    }
  }
  struct Shape {
    const char* name;
    std::vector<int32_t> rates;
    UnitCalcFunc vector, general;
    bool change;
  };
  const Shape shapes[] = {
      {"aa", {A, A, A}, MulAdd_next_aa_simd64, MulAdd_next_aa, false},
      {"ai", {A, A, I}, MulAdd_next_ai_simd64, MulAdd_next_ai, false},
      {"ak_held", {A, A, K}, MulAdd_next_ak_simd64, MulAdd_next_ak, false},
      {"ak_ramped", {A, A, K}, MulAdd_next_ak_simd64, MulAdd_next_ak, true},
  };
  for (const Shape& s : shapes) {
    benchmark::RegisterBenchmark((std::string("MulAdd/") + s.name + "/simd64").c_str(),
                                 [s](benchmark::State& st) { BM_MulAdd(st, s.rates, s.vector, s.change); });
    benchmark::RegisterBenchmark((std::string("MulAdd/") + s.name + "/general").c_str(),
                                 [s](benchmark::State& st) { BM_MulAdd(st, s.rates, s.general, s.change); });
  }
  benchmark::RegisterBenchmark("Sum4/aaa/simd", [](benchmark::State& s) { BM_Sum4(s, Sum4_next_aaa_simd); });
  benchmark::RegisterBenchmark("Sum4/aaa/general", [](benchmark::State& s) { BM_Sum4(s, Sum4_next_aaa); });
  return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
