// Binary operators per block of 64 samples: the vectorised function against
// the plain function of the same shape, for add, multiply and less, with
// both inputs audio (aa), a scalar second input (ai), and a control-rate
// second input that is held (ak held) or changes every block (ak ramped).
//
// Each iteration is one call of the calculation function on a unit record of
// the benchmark's own, as the synth's block loop makes it; the reported time
// per iteration is the cost of the unit for one block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/binary_op/binary_op_functions.h"

namespace {

using namespace orvane;

constexpr int32_t kBlock = 64;

enum class Shape { AA, AI, AKHeld, AKRamped };

struct BenchUnit {
  BinaryOpUGen unit{};
  Wire wires[2]{};
  Wire* inputs[2]{&wires[0], &wires[1]};
  std::vector<float> in0 = std::vector<float>(kBlock), in1 = std::vector<float>(kBlock),
                     out = std::vector<float>(kBlock);
  float* inBufs[2]{in0.data(), in1.data()};
  float* outBufs[1]{out.data()};
  RateInfo rate{};
  Graph graph{};
  RGen rgen{0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u};

  BenchUnit() {
    for (int32_t i = 0; i < kBlock; ++i) {
      in0[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i) - 0.3f;
      in1[static_cast<size_t>(i)] = 0.5f - 0.007f * static_cast<float>(i);
    }
    rate.mBlockLength = kBlock;
    rate.mSlopeFactor = 1.0 / kBlock;
    graph.mRGen = &rgen;
    unit.mInput = inputs;
    unit.mInBuf = inBufs;
    unit.mOutBuf = outBufs;
    unit.mRate = &rate;
    unit.mParent = &graph;
    unit.mNumInputs = 2;
    unit.mNumOutputs = 1;
    unit.mCalcRate = kCalcRate_Audio;
    unit.mBlockLength = kBlock;
    unit.mPrevB = in1[0];
  }
  BenchUnit(const BenchUnit&) = delete;
  BenchUnit& operator=(const BenchUnit&) = delete;
};

void RunShape(benchmark::State& state, UnitCalcFunc fn, Shape shape) {
  BenchUnit b;
  const float values[2] = {0.5f, 0.75f};
  uint32_t k = 0;
  for (auto _ : state) {
    if (shape == Shape::AKRamped) b.in1[0] = values[++k & 1];  // a new control value every block
    fn(&b.unit, kBlock);
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
}

struct Row {
  const char* op;
  const char* shape;
  Shape kind;
  UnitCalcFunc plain, vector;
};

#define ROWS(op)                                                                                       \
  Row{#op, "aa", Shape::AA, BinaryOpUGen_##op##_aa, BinaryOpUGen_##op##_aa_simd64},                    \
      Row{#op, "ai", Shape::AI, BinaryOpUGen_##op##_ai, BinaryOpUGen_##op##_ai_simd64},                \
      Row{#op, "ak_held", Shape::AKHeld, BinaryOpUGen_##op##_ak, BinaryOpUGen_##op##_ak_simd64}, Row { \
#op, "ak_ramped", Shape::AKRamped, BinaryOpUGen_##op##_ak, BinaryOpUGen_##op##_ak_simd64           \
  }

const Row kRows[] = {ROWS(add), ROWS(multiply), ROWS(less)};

int Register() {
  for (const Row& r : kRows) {
    const std::string name = std::string(r.op) + "/" + r.shape;
    benchmark::RegisterBenchmark((name + "/plain").c_str(), RunShape, r.plain, r.kind);
    benchmark::RegisterBenchmark((name + "/vector").c_str(), RunShape, r.vector, r.kind);
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
