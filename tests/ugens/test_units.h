// Test-only unit types for the unit-generator tests: signal sources whose
// samples do not depend on the block size, so that renders at different block
// sizes can be compared sample for sample.
#pragma once

#include <cmath>
#include <cstdint>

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

inline void RegisterTestUnits() {
  UnitType_Register("TestRamp", sizeof(TestRampState), TestRamp_Ctor, nullptr, 0);
  UnitType_Register("TestWave", sizeof(TestRampState), TestWave_Ctor, nullptr, 0);
}

}  // namespace orvane::test
