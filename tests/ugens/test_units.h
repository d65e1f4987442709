// Test-only unit types for the unit-generator tests: signal sources whose
// samples do not depend on the block size, so that renders at different block
// sizes can be compared sample for sample, and a demand-rate source that
// counts how it is pulled and reset.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/unit_registry.h"

namespace orvane::test {

// "TestRamp": one audio output; sample number s of the unit's life gives
// float((s + offset) % 101) - 50, offset = input 0 (0 without inputs). Whole
// numbers, so sums and halves stay exact.
struct TestRampState : Unit {
  uint32_t mCounter;
};

inline void TestRamp_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TestRampState*>(u);
  const uint32_t offset = unit->mNumInputs > 0 ? static_cast<uint32_t>(truncToInt32(unit->mInBuf[0][0])) : 0u;
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) {
    out[j] = static_cast<float>(static_cast<int32_t>((unit->mCounter + offset) % 101u) - 50);
    ++unit->mCounter;
  }
}

inline uint32_t TestSource_Offset(const Unit* unit) {
  return unit->mNumInputs > 0 ? static_cast<uint32_t>(truncToInt32(unit->mInBuf[0][0])) : 0u;
}

// Like every unit, the constructor writes output sample 0 (without counting
// it), so that units that read their input while they are constructed see
// the first sample rather than what the wire buffer held before.
inline void TestRamp_Ctor(Unit* u) {
  static_cast<TestRampState*>(u)->mCounter = 0;
  u->mCalcFunc = TestRamp_next;
  u->mOutBuf[0][0] = static_cast<float>(static_cast<int32_t>(TestSource_Offset(u) % 101u) - 50);
}

// The value of TestRamp's sample s.
inline float TestRampValue(uint32_t s, uint32_t offset = 0) {
  return static_cast<float>(static_cast<int32_t>((s + offset) % 101u) - 50);
}

// "TestWave": like TestRamp, but sample s gives 0.75 sin(0.1 (s + offset))
// rounded to float: values that use every bit of the mantissa, so that forms
// that round differently give different samples.
inline float TestWaveValue(uint32_t s, uint32_t offset = 0) {
  return static_cast<float>(0.75 * std::sin(0.1 * static_cast<double>(s + offset)));
}

inline void TestWave_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TestRampState*>(u);
  const uint32_t offset = unit->mNumInputs > 0 ? static_cast<uint32_t>(truncToInt32(unit->mInBuf[0][0])) : 0u;
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = TestWaveValue(unit->mCounter++, offset);
}

inline void TestWave_Ctor(Unit* u) {
  static_cast<TestRampState*>(u)->mCounter = 0;
  u->mCalcFunc = TestWave_next;
  u->mOutBuf[0][0] = TestWaveValue(0, TestSource_Offset(u));
}

// "TestValues": one output; sample number s of the unit's life gives
// kTestValues[(offset + s + (s / kNumTestValues) * stride) % kNumTestValues],
// offset = input 0, stride = input 1 (0 without inputs). A source with stride
// 0 and one with stride 1 meet every pair of values within kNumTestValues^2
// samples. The values hold the awkward ones: signed zeros, infinities, NaN,
// whole numbers for the integer operators, a huge and a tiny value.
inline constexpr float kTestInf = std::numeric_limits<float>::infinity();
inline constexpr float kTestValues[] = {
    0.f,     -0.f,   1.f,   -1.f,   2.f,      -2.f,      0.5f,
    3.f,     -7.25f, 1e20f, -1e-3f, kTestInf, -kTestInf, std::numeric_limits<float>::quiet_NaN(),
    65536.f, 4.f,    0.1f,  -0.5f,  31.f,     33.f,      2.5f};
inline constexpr uint32_t kNumTestValues = sizeof kTestValues / sizeof kTestValues[0];

inline float TestValuesValue(uint32_t s, uint32_t offset = 0, uint32_t stride = 0) {
  return kTestValues[(offset + s + (s / kNumTestValues) * stride) % kNumTestValues];
}

struct TestValuesState : Unit {
  uint32_t mCounter;
  uint32_t mOffset;
  uint32_t mStride;
};

inline void TestValues_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TestValuesState*>(u);
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = TestValuesValue(unit->mCounter++, unit->mOffset, unit->mStride);
}

inline void TestValues_Ctor(Unit* u) {
  auto* unit = static_cast<TestValuesState*>(u);
  unit->mCounter = 0;
  unit->mOffset = unit->mNumInputs > 0 ? static_cast<uint32_t>(truncToInt32(unit->mInBuf[0][0])) : 0u;
  unit->mStride = unit->mNumInputs > 1 ? static_cast<uint32_t>(truncToInt32(unit->mInBuf[1][0])) : 0u;
  unit->mCalcFunc = TestValues_next;
  unit->mOutBuf[0][0] = TestValuesValue(0, unit->mOffset, unit->mStride);  // sample 0, not yet counted
}

// "TestDemand": a demand-rate source (it may run at any rate). Each call with
// a count above 0 is a pull: it writes start + step k for its k-th pull since
// the last reset (NaN for k = nanAt), from inputs start, step, nanAt (0, 1,
// -1 without inputs). A call with 0 is a reset. Tests read the counters.
struct TestDemandState : Unit {
  uint32_t mPulls;     // every pull of the unit's life
  uint32_t mPosition;  // pulls since the last reset
  uint32_t mResets;
};

inline float TestDemand_Input(const Unit* unit, uint32_t i, float otherwise) {
  return unit->mNumInputs > i ? unit->mInBuf[i][0] : otherwise;
}

inline void TestDemand_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TestDemandState*>(u);
  if (n == 0) {
    ++unit->mResets;
    unit->mPosition = 0;
    return;
  }
  const float k = static_cast<float>(unit->mPosition);
  const bool nan = truncToInt32(TestDemand_Input(unit, 2, -1.f)) == static_cast<int32_t>(unit->mPosition);
  unit->mOutBuf[0][0] = nan ? std::numeric_limits<float>::quiet_NaN()
                            : TestDemand_Input(unit, 0, 0.f) + TestDemand_Input(unit, 1, 1.f) * k;
  ++unit->mPosition;
  ++unit->mPulls;
}

inline void TestDemand_Ctor(Unit* u) {
  auto* unit = static_cast<TestDemandState*>(u);
  unit->mPulls = unit->mPosition = unit->mResets = 0;
  unit->mCalcFunc = TestDemand_next;
  unit->mOutBuf[0][0] = 0.f;
}

inline void RegisterTestUnits() {
  UnitType_Register("TestRamp", sizeof(TestRampState), TestRamp_Ctor, nullptr, 0);
  UnitType_Register("TestWave", sizeof(TestRampState), TestWave_Ctor, nullptr, 0);
  UnitType_Register("TestValues", sizeof(TestValuesState), TestValues_Ctor, nullptr, 0);
  UnitType_Register("TestDemand", sizeof(TestDemandState), TestDemand_Ctor, nullptr, kUnitFlag_DemandRate);
}

}  // namespace orvane::test
