// What the multiply-add and sum units share (internal to ugens/mul_add/): an
// operand's value in one block (a block of samples, a constant, or a ramp
// from a control input that changed), how an input becomes one, and how a
// lane function runs over the block in each form.
#pragma once

#include <cstdint>
#include <tuple>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane::mul_add {

// How the unit sees an input, by its wire's rate and (for scalars) value.
enum class Letter : char { kA = 'a', kK = 'k', kOne = '1', kZero = '0', kI = 'i' };

// The block forms: one sample at a time; the general vector kernels (a
// multiple of 16); the 64-sample kernels.
enum class Form : uint8_t { kGeneral, kSimd, kSimd64 };

// An operand in one block.
struct Audio {
  const float* p;
};
struct Const {
  float v;
};
// From start, by slope per sample: accumulated serially in the general form,
// in the kernels' lane ramp (LaneRamp_Accumulate) in the vector forms.
struct Ramped {
  float start;
  float slope;
};
// A scalar 0 added: a ramped product then adds nothing, not even the zero.
struct AddZero {
  float v;
};

// Calls f with the operand of input i for this block. A control input that
// changed since the stored value `prev` ramps from it, and `prev` takes the
// new value before the block is computed (so the ramp ends one slope short
// of it); unchanged (a NaN never is), it is the constant `prev`.
template <Letter L, bool AddPosition, class F>
[[gnu::always_inline]] inline void WithOperand(Unit* unit, uint32_t i, float& prev, F&& f) {
  if constexpr (L == Letter::kA) {
    f(Audio{unit->mInBuf[i]});
  } else if constexpr (L == Letter::kK) {
    const float now = unit->mInBuf[i][0];
    if (now == prev) {
      f(Const{prev});
    } else {
      const float slope = static_cast<float>(unit->mRate->mSlopeFactor) * (now - prev);
      const Ramped r{prev, slope};
      prev = now;
      f(r);
    }
  } else if constexpr (L == Letter::kOne) {
    f(Const{1.f});
  } else if constexpr (L == Letter::kZero && AddPosition) {
    f(AddZero{prev});
  } else {
    f(Const{prev});
  }
}

// The sample-by-sample view of an operand (general form).
struct AudioSource {
  const float* p;
  uint32_t i = 0;
  float take() { return p[i++]; }
};
struct ConstSource {
  float v;
  float take() const { return v; }
};
struct RampSource {
  float v;
  float slope;
  float take() {
    const float x = v;
    v = v + slope;
    return x;
  }
};
inline AudioSource SourceOf(Audio a) { return {a.p}; }
inline ConstSource SourceOf(Const c) { return {c.v}; }
inline RampSource SourceOf(Ramped r) { return {r.start, r.slope}; }

// The kernels' view of an operand: the general form's argument and type, and
// the 64-sample form's (a ramp's lane state lives with the caller).
inline const float* GeneralArg(Audio a) { return a.p; }
inline float GeneralArg(Const c) { return c.v; }
inline Ramp GeneralArg(Ramped r) { return {r.start, r.slope}; }
inline const float* StageArg(Audio a) { return a.p; }
inline float StageArg(Const c) { return c.v; }
inline LaneRamp StageArg(Ramped r) { return LaneRamp_Accumulate({r.start, r.slope}); }
template <class T>
using StageType = std::conditional_t<std::is_same_v<T, Ramped>, LaneRamp&, decltype(StageArg(T{}))>;

// out[i] = scalar(in[i], operands...) over the block: per sample in the
// general form, else the kernel of Lanes (input 0 first) in its form.
template <auto Lanes, Form F, class Scalar, class... Ops>
[[gnu::always_inline]] inline void Apply(float* out, const float* in, uint32_t n, Scalar scalar, Ops... ops) {
  if constexpr (F == Form::kGeneral) {
    [&](auto... sources) {
      for (uint32_t i = 0; i < n; ++i) {
        const float x = in[i];
        out[i] = scalar(x, sources.take()...);
      }
    }(SourceOf(ops)...);
  } else if constexpr (F == Form::kSimd) {
    Vec_Blocks<Lanes, const float*, decltype(GeneralArg(ops))...>(out, in, GeneralArg(ops)..., n);
  } else {
    auto args = std::tuple{StageArg(ops)...};
    std::apply([&](auto&... a) { Vec_Pass<Lanes, 16, const float*, StageType<Ops>...>(out, in, a...); }, args);
  }
}

}  // namespace orvane::mul_add
