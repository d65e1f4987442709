// "MulAdd": the calculation functions (one template over the shape's two
// letters and the form), the constructor and its chooser.
#include "ugens/mul_add/mul_add.h"

#include <array>

#include "server/plugin_interface.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/mul_add/mul_add_units.h"

namespace orvane {

// The body's pieces (not in an unnamed namespace: the instantiated
// functions, which have external linkage, capture them).
namespace mul_add {

// The block one call computes.
struct Block {
  float* out;
  const float* in;
  uint32_t n;
};

template <Form F>
void FillValue(const Block& b, float v) {
  if constexpr (F == Form::kSimd64) {
    const Vec4 x = Vec4_Splat(v);
    Vec4_Store(b.out, x);
    Vec_Fill64Tail(b.out + 4, x);
  } else if constexpr (F == Form::kSimd) {
    Vec_Fill(b.out, Vec4_Splat(v), b.n);
  } else {
    for (uint32_t i = 0; i < b.n; ++i) b.out[i] = v;
  }
}

// A copy of src; nothing when the output already is that buffer.
template <Form F>
void CopyFrom(const Block& b, const float* src) {
  if (b.out == src) return;
  if constexpr (F == Form::kSimd64)
    Vec_Copy64(b.out, src);
  else if constexpr (F == Form::kSimd)
    Vec_Copy(b.out, src, b.n);
  else
    for (uint32_t i = 0; i < b.n; ++i) b.out[i] = src[i];
}

constexpr auto kAdd = [](float x, float a) { return x + a; };
constexpr auto kMul = [](float x, float m) { return x * m; };
constexpr auto kMulAdd = [](float x, float m, float a) { return x * m + a; };

template <Form F, class... Ops>
void Plus(const Block& b, Ops... ops) {
  Apply<&Vec_AddLanes, F>(b.out, b.in, b.n, kAdd, ops...);
}
template <Form F, class... Ops>
void Times(const Block& b, Ops... ops) {
  Apply<&Vec_MulLanes, F>(b.out, b.in, b.n, kMul, ops...);
}
template <Form F, class M, class A>
void TimesPlus(const Block& b, M m, A a) {
  Apply<&Vec_MulAddLanes, F>(b.out, b.in, b.n, kMulAdd, m, a);
}

// The operand pairs a call can meet. Constants are tested against 0 and 1
// here, in every call, so a control input that holds 0 or 1 costs no more
// than a scalar one.
template <Form F>
void Compute(const Block& b, Const m, Const a) {
  if (m.v == 0.f) return FillValue<F>(b, a.v);
  if (m.v == 1.f) {
    if (a.v == 0.f) return CopyFrom<F>(b, b.in);
    return Plus<F>(b, a);
  }
  if (a.v == 0.f) return Times<F>(b, m);
  TimesPlus<F>(b, m, a);
}
template <Form F>
void Compute(const Block& b, Const m, AddZero a) {
  Compute<F>(b, m, Const{a.v});
}
template <Form F>
void Compute(const Block& b, Const m, Audio a) {
  if (m.v == 0.f) return CopyFrom<F>(b, a.p);
  if (m.v == 1.f) return Plus<F>(b, a);
  TimesPlus<F>(b, m, a);
}
template <Form F>
void Compute(const Block& b, Audio m, Const a) {
  if (a.v == 0.f) return Times<F>(b, m);
  TimesPlus<F>(b, m, a);
}
template <Form F>
void Compute(const Block& b, Audio m, AddZero a) {
  Compute<F>(b, m, Const{a.v});
}
template <Form F>
void Compute(const Block& b, Ramped m, AddZero) {
  Times<F>(b, m);
}
template <Form F>
void Compute(const Block& b, Const m, Ramped a) {
  if (m.v == 0.f) {
    if constexpr (F == Form::kGeneral) {
      float v = a.start;
      for (uint32_t i = 0; i < b.n; ++i) {
        b.out[i] = v;
        v = v + a.slope;
      }
    } else {
      Vec_FillRamp(b.out, a.start, a.slope, b.n);
    }
    return;
  }
  if (m.v == 1.f) return Plus<F>(b, a);
  TimesPlus<F>(b, m, a);
}
// Audio with audio or a ramp, a ramp with audio, a constant or a ramp: the
// whole multiply-add (a ramped product adds even a constant 0).
template <Form F, class M, class A>
void Compute(const Block& b, M m, A a) {
  TimesPlus<F>(b, m, a);
}

}  // namespace mul_add

using mul_add::Form;
using mul_add::Letter;

template <Letter M, Letter A, Form F>
void MulAdd_Next(Unit* u, int32_t count) {
  auto* unit = static_cast<MulAddState*>(u);
  const mul_add::Block b{unit->mOutBuf[0], unit->mInBuf[0], static_cast<uint32_t>(count)};
  if constexpr (M == Letter::kZero && A == Letter::kZero) {
    mul_add::FillValue<F>(b, 0.f);  // positive zeros, whatever the signs of the scalars
  } else {
    mul_add::WithOperand<M, false>(unit, 1, unit->mPrevMul, [&](auto mul) {
      mul_add::WithOperand<A, true>(unit, 2, unit->mPrevAdd, [&](auto add) { mul_add::Compute<F>(b, mul, add); });
    });
  }
}

#define ORVANE_MUL_ADD_INSTANCES(shape, M, A)                                      \
  template void MulAdd_Next<Letter::M, Letter::A, Form::kGeneral>(Unit*, int32_t); \
  template void MulAdd_Next<Letter::M, Letter::A, Form::kSimd>(Unit*, int32_t);    \
  template void MulAdd_Next<Letter::M, Letter::A, Form::kSimd64>(Unit*, int32_t);
ORVANE_MUL_ADD_SHAPES(ORVANE_MUL_ADD_INSTANCES)
#undef ORVANE_MUL_ADD_INSTANCES

void MulAdd_next_1(Unit* unit, int32_t /*n*/) {
  unit->mOutBuf[0][0] = unit->mInBuf[0][0] * unit->mInBuf[1][0] + unit->mInBuf[2][0];
}

namespace {

// Letters in table order.
constexpr Letter kMulLetters[] = {Letter::kA, Letter::kK, Letter::kOne, Letter::kZero, Letter::kI};
constexpr Letter kAddLetters[] = {Letter::kA, Letter::kK, Letter::kZero, Letter::kI};
constexpr int kNumMul = 5, kNumAdd = 4, kNumForms = 3;

using Table = std::array<std::array<std::array<UnitCalcFunc, kNumForms>, kNumAdd>, kNumMul>;

template <size_t... I>
constexpr Table MakeTable(std::index_sequence<I...>) {
  Table t{};
  ((t[I / (kNumAdd * kNumForms)][I / kNumForms % kNumAdd][I % kNumForms] =
        MulAdd_Function<kMulLetters[I / (kNumAdd * kNumForms)], kAddLetters[I / kNumForms % kNumAdd],
                        static_cast<Form>(I % kNumForms)>()),
   ...);
  return t;
}

constexpr Table kFunctions = MakeTable(std::make_index_sequence<kNumMul * kNumAdd * kNumForms>{});

// The letter's row in its table; -1 for a rate without functions.
int MulIndex(const Unit* unit) {
  switch (unit->mInput[1]->mCalcRate) {
    case kCalcRate_Audio: return 0;
    case kCalcRate_Control: return 1;
    case kCalcRate_Scalar: {
      const float v = unit->mInBuf[1][0];
      return v == 1.f ? 2 : v == 0.f ? 3 : 4;
    }
    default: return -1;
  }
}

int AddIndex(const Unit* unit) {
  switch (unit->mInput[2]->mCalcRate) {
    case kCalcRate_Audio: return 0;
    case kCalcRate_Control: return 1;
    case kCalcRate_Scalar: return unit->mInBuf[2][0] == 0.f ? 2 : 3;
    default: return -1;
  }
}

int FormIndex(const Unit* unit) {
  if (unit->mBlockLength == 64) return static_cast<int>(Form::kSimd64);
  return (unit->mBlockLength & 15) == 0 ? static_cast<int>(Form::kSimd) : static_cast<int>(Form::kGeneral);
}

}  // namespace

UnitCalcFunc MulAdd_Choose(const Unit* unit) {
  const int m = MulIndex(unit), a = AddIndex(unit);
  if (m < 0 || a < 0 || unit->mInput[0]->mCalcRate != kCalcRate_Audio) return nullptr;
  return kFunctions[static_cast<size_t>(m)][static_cast<size_t>(a)][static_cast<size_t>(FormIndex(unit))];
}

void MulAdd_Ctor(Unit* u) {
  auto* unit = static_cast<MulAddState*>(u);
  unit->mPrevMul = unit->mInBuf[1][0];
  unit->mPrevAdd = unit->mInBuf[2][0];
  if (unit->mCalcRate != kCalcRate_Audio) {
    unit->mCalcFunc = MulAdd_next_1;
    MulAdd_next_1(unit, 1);
    return;
  }
  const UnitCalcFunc f = MulAdd_Choose(unit);
  if (!f) {
    // A block read from a one-value wire, or an operand pulled at demand:
    // nothing this unit can compute.
    Unit_Refuse(unit, "MulAdd_Ctor",
                unit->mInput[0]->mCalcRate != kCalcRate_Audio ? "input 0 is not audio rate"
                                                              : "demand-rate inputs are not supported");
    return;
  }
  unit->mCalcFunc = f;
  // The first sample by the general form of the same shape.
  kFunctions[static_cast<size_t>(MulIndex(unit))][static_cast<size_t>(AddIndex(unit))][0](unit, 1);
}

}  // namespace orvane
