// The driver's definitions, for the source files that instantiate kernels
// (see vec_driver.h). Not for inclusion elsewhere: every instantiation lives
// in exactly one source file, next to its lane function.
#pragma once

#include "ugens/simd/vec_driver.h"

namespace orvane {

namespace vec_detail {

struct VectorSource {
  const float* p;
  Vec4 take() {
    const Vec4 v = Vec4_Load(p);
    p += 4;
    return v;
  }
  void finish() {}
};

struct ScalarSource {
  Vec4 v;
  Vec4 take() const { return v; }
  void finish() {}
};

// Works on a copy of the caller's lane state and writes the value back at the
// end, so that the compiler need not assume the output aliases it.
struct CarriedRampSource {
  LaneRamp* state;
  Vec4 value;
  Vec4 step;
  Vec4 take() {
    const Vec4 v = value;
    value = _mm_add_ps(value, step);
    return v;
  }
  void finish() { state->value = value; }
};

struct OwnRampSource {
  Vec4 value;
  Vec4 step;
  Vec4 take() {
    const Vec4 v = value;
    value = _mm_add_ps(value, step);
    return v;
  }
  void finish() {}
};

// A geometric sequence carried from call to call, as CarriedRampSource.
struct CarriedGeometricSource {
  LaneGeometric* state;
  Vec4 value;
  Vec4 ratio;
  Vec4 take() {
    const Vec4 v = value;
    value = _mm_mul_ps(value, ratio);
    return v;
  }
  void finish() { state->value = value; }
};

inline VectorSource SourceOf(const float* p) { return {p}; }
inline ScalarSource SourceOf(float x) { return {Vec4_Splat(x)}; }
inline ScalarSource SourceOf(Vec4 pattern) { return {pattern}; }
inline CarriedRampSource SourceOf(LaneRamp& r) { return {&r, r.value, r.step}; }
inline CarriedGeometricSource SourceOf(LaneGeometric& g) { return {&g, g.value, g.ratio}; }
inline OwnRampSource SourceOf(Ramp r) {
  const LaneRamp l = LaneRamp_Accumulate(r);
  return {l.value, l.step};
}

template <auto Lanes, int Groups, class... S>
[[gnu::always_inline]] inline void RunGroups(float* out, S&... sources) {
#pragma GCC unroll 16
  for (int g = 0; g < Groups; ++g) Vec4_Store(out + 4 * g, Lanes(sources.take()...));
}

}  // namespace vec_detail

template <auto Lanes, int Groups, class... P>
void Vec_Pass(float* out, P... operands) {
  [out](auto... sources) {
    vec_detail::RunGroups<Lanes, Groups>(out, sources...);
    (sources.finish(), ...);
  }(vec_detail::SourceOf(static_cast<P>(operands))...);
}

template <auto Lanes, class... P>
void Vec_Blocks(float* out, P... operands, uint32_t n) {
  [out, n](auto... sources) mutable {
    for (uint32_t k = n >> 4; k != 0; --k, out += 16) vec_detail::RunGroups<Lanes, 4>(out, sources...);
    (sources.finish(), ...);
  }(vec_detail::SourceOf(static_cast<P>(operands))...);
}

// Explicit instantiations. A form with the operand types A, B as the stage
// and 64-sample forms take them, GA, GB as the general form takes them.
#define ORVANE_VEC_FORMS(L, A, B, GA, GB)            \
  template void Vec_Pass<L, 4, A, B>(float*, A, B);  \
  template void Vec_Pass<L, 16, A, B>(float*, A, B); \
  template void Vec_Blocks<L, GA, GB>(float*, GA, GB, uint32_t);

// Every operand shape of a two-operand lane function: vector with vector,
// with scalar, scalar with vector, vector with ramp, ramp with vector.
#define ORVANE_VEC_BINARY_GRID(L)                                             \
  ORVANE_VEC_FORMS(L, const float*, const float*, const float*, const float*) \
  ORVANE_VEC_FORMS(L, const float*, float, const float*, float)               \
  ORVANE_VEC_FORMS(L, float, const float*, float, const float*)               \
  ORVANE_VEC_FORMS(L, const float*, LaneRamp&, const float*, Ramp)            \
  ORVANE_VEC_FORMS(L, LaneRamp&, const float*, Ramp, const float*)

}  // namespace orvane
