// "Sum3" and "Sum4": the calculation functions (one template over the form
// and the letters of inputs 1 to 3), the constructors and the chooser.
#include "ugens/mul_add/sum_units.h"

#include <cstring>
#include <span>

#include "server/plugin_interface.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/mul_add/mul_add_units.h"

namespace orvane {

namespace {

using mul_add::Form;
using mul_add::Letter;

// Calls f with the operands of inputs I + 1 onwards, each after the ones
// before it.
template <uint32_t I, Letter L, Letter... Rest, class F, class... Done>
[[gnu::always_inline]] inline void WithTerms(SumState* unit, F& f, Done... done) {
  // Input 0 has no stored value, so input I + 1 pairs with mPrevIn[I]. The calls nest, so every
  // control input is read and its stored value updated before the innermost call writes any
  // output.
  mul_add::WithOperand<L, false>(unit, I + 1, unit->mPrevIn[I], [&](auto op) {
    if constexpr (sizeof...(Rest) == 0)
      f(done..., op);
    else
      WithTerms<I + 1, Rest...>(unit, f, done..., op);
  });
}

}  // namespace

// With Simd true, count has to be a multiple of 16; with false, any count works.
template <bool Simd, Letter... Ls>
void Sum_Next(Unit* u, int32_t count) {
  static_assert(sizeof...(Ls) == 2 || sizeof...(Ls) == 3);
  auto* unit = static_cast<SumState*>(u);
  float* out = unit->mOutBuf[0];
  const float* in = unit->mInBuf[0];
  const uint32_t n = static_cast<uint32_t>(count);
  auto sum = [&](auto... ops) {
    // Sum4 adds in pairs here, while Sum4_next_1 adds left to right, so rounding can differ: for
    // 0, 1, 1e8, -1e8 the pairs give 1 + 0 = 1, the serial order 1e8 - 1e8 = 0.
    if constexpr (sizeof...(Ls) == 2)
      mul_add::Apply<&Vec_Sum3Lanes, Simd ? Form::kSimd : Form::kGeneral>(
          out, in, n, [](float a, float b, float c) { return (a + b) + c; }, ops...);
    else
      mul_add::Apply<&Vec_Sum4Lanes, Simd ? Form::kSimd : Form::kGeneral>(
          out, in, n, [](float a, float b, float c, float d) { return (a + b) + (c + d); }, ops...);
  };
  WithTerms<0, Ls...>(unit, sum);
}

#define ORVANE_SUM3_INSTANCES(shape, B, C)                             \
  template void Sum_Next<false, Letter::B, Letter::C>(Unit*, int32_t); \
  template void Sum_Next<true, Letter::B, Letter::C>(Unit*, int32_t);
#define ORVANE_SUM4_INSTANCES(shape, B, C, D)                                     \
  template void Sum_Next<false, Letter::B, Letter::C, Letter::D>(Unit*, int32_t); \
  template void Sum_Next<true, Letter::B, Letter::C, Letter::D>(Unit*, int32_t);
// These orders get the general form only, so their table entries have no vector function to name.
#define ORVANE_SUM3_ORDER_INSTANCES(shape, B, C) template void Sum_Next<false, Letter::B, Letter::C>(Unit*, int32_t);
ORVANE_SUM3_SHAPES(ORVANE_SUM3_INSTANCES)
ORVANE_SUM3_OTHER_ORDERS(ORVANE_SUM3_ORDER_INSTANCES)
ORVANE_SUM4_SHAPES(ORVANE_SUM4_INSTANCES)
#undef ORVANE_SUM3_INSTANCES
#undef ORVANE_SUM3_ORDER_INSTANCES
#undef ORVANE_SUM4_INSTANCES

void Sum3_next_1(Unit* unit, int32_t /*n*/) {
  unit->mOutBuf[0][0] = (unit->mInBuf[0][0] + unit->mInBuf[1][0]) + unit->mInBuf[2][0];
}

void Sum4_next_1(Unit* unit, int32_t /*n*/) {
  unit->mOutBuf[0][0] = ((unit->mInBuf[0][0] + unit->mInBuf[1][0]) + unit->mInBuf[2][0]) + unit->mInBuf[3][0];
}

namespace {

// One row per supported rate pattern. The letters cover input 1 onwards; input 0 is left out
// because Sum_Start requires it to be audio.
struct ShapeEntry {
  const char* letters;
  UnitCalcFunc general;
  UnitCalcFunc simd;
};

#define ORVANE_SUM3_ENTRY(shape, B, C) {#shape, Sum3_next_##shape, Sum3_next_##shape##_simd},
#define ORVANE_SUM4_ENTRY(shape, B, C, D) {#shape, Sum4_next_##shape, Sum4_next_##shape##_simd},
// The general function fills both slots, so Sum_Start can choose by block length without knowing
// which shapes lack a vector form.
#define ORVANE_SUM3_ORDER_ENTRY(shape, B, C) {#shape, Sum3_next_##shape, Sum3_next_##shape},
const ShapeEntry kSum3Shapes[] = {ORVANE_SUM3_SHAPES(ORVANE_SUM3_ENTRY)
                                      ORVANE_SUM3_OTHER_ORDERS(ORVANE_SUM3_ORDER_ENTRY)};
const ShapeEntry kSum4Shapes[] = {ORVANE_SUM4_SHAPES(ORVANE_SUM4_ENTRY)};
#undef ORVANE_SUM3_ENTRY
#undef ORVANE_SUM3_ORDER_ENTRY
#undef ORVANE_SUM4_ENTRY

// A scalar is 'i' whatever its value: unlike MulAdd, 0 gets no letter of its own.
char RateLetter(const Unit* unit, uint32_t i) {
  switch (unit->mInput[i]->mCalcRate) {
    case kCalcRate_Audio: return 'a';
    case kCalcRate_Control: return 'k';
    case kCalcRate_Scalar: return 'i';
    default: return 'd';
  }
}

const ShapeEntry* FindShape(const char* letters, bool four) {
  // The two arrays may differ in length, so both are wrapped in spans to give the conditional one
  // type. The returned pointer stays valid because the tables are static.
  for (const ShapeEntry& e : four ? std::span<const ShapeEntry>(kSum4Shapes) : std::span<const ShapeEntry>(kSum3Shapes))
    if (std::strcmp(e.letters, letters) == 0) return &e;
  return nullptr;
}

void Sum_Start(Unit* u, bool four, UnitCalcFunc one, const char* ctorName) {
  auto* unit = static_cast<SumState*>(u);
  // This comes before any calculation, since scalar terms are read from mPrevIn and control terms
  // are compared with it. For Sum3, i = 2 gives 3 < 3, false, so the absent input 3 is not read
  // and the slot holds 0.
  for (uint32_t i = 0; i < 3; ++i) unit->mPrevIn[i] = i + 1 < unit->mNumInputs ? unit->mInBuf[i + 1][0] : 0.f;
  if (unit->mCalcRate != kCalcRate_Audio) {
    unit->mCalcFunc = one;
    one(unit, 1);
    return;
  }
  // The string stays terminated for strcmp and strchr: a Sum3 with audio and control inputs gives
  // "ak", and a Sum4 uses three letters and the last '\0'.
  const char letters[4] = {RateLetter(unit, 1), RateLetter(unit, 2), four ? RateLetter(unit, 3) : '\0', '\0'};
  const ShapeEntry* shape = unit->mInput[0]->mCalcRate == kCalcRate_Audio ? FindShape(letters, four) : nullptr;
  if (!shape) {
    Unit_Refuse(unit, ctorName,
                unit->mInput[0]->mCalcRate != kCalcRate_Audio ? "input 0 is not audio rate"
                : std::strchr(letters, 'd')                   ? "demand-rate inputs are not supported"
                                                              : "inputs not in order of falling rate");
    return;
  }
  // A block of 64 gives 64 & 15 = 0 and takes the vector form; a block of 1 takes the general one.
  unit->mCalcFunc = (unit->mBlockLength & 15) == 0 ? shape->simd : shape->general;
  // One sample is not a multiple of 16, so the first output needs the general form even when the
  // vector form is installed.
  shape->general(unit, 1);
}

}  // namespace

// The flag and the function have to agree: Sum4_next_1 reads a fourth input, which a Sum3 does not
// have.
void Sum3_Ctor(Unit* unit) { Sum_Start(unit, false, Sum3_next_1, "Sum3_Ctor"); }
void Sum4_Ctor(Unit* unit) { Sum_Start(unit, true, Sum4_next_1, "Sum4_Ctor"); }

}  // namespace orvane
