// Lines, constants and rate converters: "Line" (a linear ramp that applies a
// done action at its end), "XLine" (the exponential ramp), "DC" (a constant),
// "K2A" (control to audio, interpolated across the block), "A2K" (audio to
// control: the block's first sample), "T2K" (audio trigger to control: the
// block's largest sample, at least 0) and "T2A" (control trigger to audio, at
// a sample offset within the block).
//
// Each calculation function comes in three forms chosen by the block length
// (exactly 64, a multiple of 16, anything else); every form of a unit is one
// template body. The lines keep their level in double precision and write
// floats; the vector forms fill a whole block in single precision (within
// float rounding of the plain form) when the line does not end in it.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/lf/lf_shared.h"

namespace orvane::lf {

// "Line" and "XLine": the level, the per-sample slope ("Line") or ratio
// ("XLine"), the end value, and the samples left.
struct LineState : Unit {
  double mLevel;
  double mStep;
  float mEndValue;
  int32_t mCounter;
};

// "DC" and "K2A": the constant, or the input's value in the last block.
struct ValueState : Unit {
  float mValue;
};

// "T2A": the trigger in the last block.
struct T2AState : Unit {
  float mPrevTrigger;
};

enum class LineKind : uint8_t { kLinear, kExponential };

template <LineKind K, Form F>
void Line_Next(Unit* unit, int32_t n);
template <Form F>
void DC_Next(Unit* unit, int32_t n);
template <Form F>
void DC_NextZero(Unit* unit, int32_t n);
template <Form F>
void K2A_Next(Unit* unit, int32_t n);
template <Form F>
void T2A_Next(Unit* unit, int32_t n);

inline constexpr auto& Line_next = Line_Next<LineKind::kLinear, Form::kPlain>;
inline constexpr auto& Line_next_simd = Line_Next<LineKind::kLinear, Form::kSimd>;
inline constexpr auto& Line_next_simd64 = Line_Next<LineKind::kLinear, Form::kSimd64>;
inline constexpr auto& XLine_next = Line_Next<LineKind::kExponential, Form::kPlain>;
inline constexpr auto& XLine_next_simd = Line_Next<LineKind::kExponential, Form::kSimd>;
inline constexpr auto& XLine_next_simd64 = Line_Next<LineKind::kExponential, Form::kSimd64>;
inline constexpr auto& DC_next = DC_Next<Form::kPlain>;
inline constexpr auto& DC_next_simd = DC_Next<Form::kSimd>;
inline constexpr auto& DC_next_simd64 = DC_Next<Form::kSimd64>;
inline constexpr auto& DC_next_zero = DC_NextZero<Form::kPlain>;
inline constexpr auto& DC_next_zero_simd = DC_NextZero<Form::kSimd>;
inline constexpr auto& K2A_next = K2A_Next<Form::kPlain>;
inline constexpr auto& K2A_next_simd = K2A_Next<Form::kSimd>;
inline constexpr auto& K2A_next_simd64 = K2A_Next<Form::kSimd64>;
inline constexpr auto& T2A_next = T2A_Next<Form::kPlain>;
inline constexpr auto& T2A_next_simd = T2A_Next<Form::kSimd>;
inline constexpr auto& T2A_next_simd64 = T2A_Next<Form::kSimd64>;

void T2K_next(Unit* unit, int32_t n);

void Line_Ctor(Unit* unit);
void XLine_Ctor(Unit* unit);
void DC_Ctor(Unit* unit);
void K2A_Ctor(Unit* unit);
void A2K_Ctor(Unit* unit);
void T2K_Ctor(Unit* unit);
void T2A_Ctor(Unit* unit);

}  // namespace orvane::lf
