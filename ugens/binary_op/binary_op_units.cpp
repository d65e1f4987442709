// Registration, constructor and choosers of "BinaryOpUGen". The choosers'
// tables are built at compile time from the operator table.
#include "ugens/binary_op/binary_op_units.h"

#include <array>
#include <utility>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/binary_op/binary_op_functions.h"
#include "ugens/common/static_tables.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/common/zero_output.h"

namespace orvane {

namespace {

using binary_op::IsOperator;
using binary_op::kFirstOperand;
using binary_op::kNumCodes;
using binary_op::kOperators;
using binary_op::VecForms;

// Input pairs in table order.
enum Pair : int { kPairAA, kPairAK, kPairAI, kPairKA, kPairIA, kNumPairs };
constexpr BinaryShape kPairShape[kNumPairs] = {BinaryShape::kAA, BinaryShape::kAK, BinaryShape::kAI, BinaryShape::kKA,
                                               BinaryShape::kIA};

// 28 and 29 have no functions of their own: add's.
constexpr int FunctionCode(int code) { return IsOperator(code) ? code : 0; }

template <int Code, BinaryShape Shape>
constexpr UnitCalcFunc PlainEntry() {
  if constexpr (Code == kFirstOperand) {
    if constexpr (Shape == BinaryShape::kKA || Shape == BinaryShape::kIA)
      return &BinaryOp_Plain<Code, BinaryShape::kFill>;
    else
      return &BinaryOp_Plain<Code, BinaryShape::kAA>;
  } else {
    return &BinaryOp_Plain<Code, Shape>;
  }
}

template <int Code, BinaryShape Shape, bool Is64>
constexpr UnitCalcFunc SimdEntry() {
  constexpr VecForms forms = kOperators[Code].vecForms;
  constexpr bool ramped = Shape == BinaryShape::kAK || Shape == BinaryShape::kKA;
  if constexpr (forms == VecForms::Both || (forms == VecForms::NoRamp && !ramped))
    return &BinaryOp_Vector<Code, Shape, Is64>;
  else if constexpr (forms == VecForms::OneSize || (forms == VecForms::Copy && Shape == BinaryShape::kAA))
    return &BinaryOp_Vector<Code, Shape, false>;
  else
    return PlainEntry<Code, Shape>();
}

using Row = std::array<UnitCalcFunc, kNumPairs>;
using Table = std::array<Row, kNumCodes>;
using Column = std::array<UnitCalcFunc, kNumCodes>;

template <int Code, int Kind>
constexpr Row MakeRow() {
  constexpr int c = FunctionCode(Code);
  return [&]<int... P>(std::integer_sequence<int, P...>) {
    if constexpr (Kind == 0)
      return Row{PlainEntry<c, kPairShape[P]>()...};
    else
      return Row{SimdEntry<c, kPairShape[P], Kind == 2>()...};
  }
  (std::make_integer_sequence<int, kNumPairs>{});
}

// Kind 0: plain, 1: general vectorised, 2: 64-sample.
template <int Kind>
constexpr Table MakeTable() {
  return []<int... C>(std::integer_sequence<int, C...>) { return Table{MakeRow<C, Kind>()...}; }
  (std::make_integer_sequence<int, kNumCodes>{});
}

template <BinaryShape Shape>
constexpr Column MakeColumn() {
  return []<int... C>(std::integer_sequence<int, C...>) { return Column{&BinaryOp_Plain<FunctionCode(C), Shape>...}; }
  (std::make_integer_sequence<int, kNumCodes>{});
}

constexpr Table kNormal = MakeTable<0>();
constexpr Table kSimd = MakeTable<1>();
constexpr Table kSimd64 = MakeTable<2>();
constexpr Column kOne = MakeColumn<BinaryShape::kOne>();
constexpr Column kDemand = MakeColumn<BinaryShape::kDemand>();

// The special index compared as an unsigned value: anything above 48 (every
// negative index among them) is add, and so are 28 and 29.
int OperatorOf(const Unit* unit) {
  const uint16_t code = static_cast<uint16_t>(unit->mSpecialIndex);
  return code < kNumCodes ? FunctionCode(code) : 0;
}

// The pair of the two inputs' rates, or, for a pair without functions, the
// zero function that serves it and why the constructor refuses it.
struct PairChoice {
  int pair;
  UnitCalcFunc zero;
  const char* why;
};

constexpr const char* kNoAudioInput = "no input is audio rate";
constexpr const char* kDemandInput = "an input is demand rate";

PairChoice ChoosePair(const Unit* unit) {
  const int32_t r0 = unit->mInput[0]->mCalcRate;
  const int32_t r1 = unit->mInput[1]->mCalcRate;
  switch (r0) {
    case kCalcRate_Audio:
      if (r1 == kCalcRate_Audio) return {kPairAA, nullptr, nullptr};
      if (r1 == kCalcRate_Control) return {kPairAK, nullptr, nullptr};
      if (r1 == kCalcRate_Scalar) return {kPairAI, nullptr, nullptr};
      return {-1, Unit_ZeroOutputOne, kDemandInput};
    case kCalcRate_Control:
      return r1 == kCalcRate_Audio ? PairChoice{kPairKA, nullptr, nullptr}
                                   : PairChoice{-1, Unit_ZeroOutputBlock, kNoAudioInput};
    case kCalcRate_Scalar:
      return r1 == kCalcRate_Audio ? PairChoice{kPairIA, nullptr, nullptr}
                                   : PairChoice{-1, Unit_ZeroOutputBlock, kNoAudioInput};
    default: return {-1, Unit_ZeroOutputOne, kDemandInput};
  }
}

}  // namespace

UnitCalcFunc BinaryOpUGen_ChooseOne(Unit* unit) { return kOne[static_cast<size_t>(OperatorOf(unit))]; }

UnitCalcFunc BinaryOpUGen_ChooseDemand(Unit* unit) { return kDemand[static_cast<size_t>(OperatorOf(unit))]; }

UnitCalcFunc BinaryOpUGen_ChooseNormal(Unit* unit) {
  const PairChoice p = ChoosePair(unit);
  if (p.zero) return p.zero;
  return kNormal[static_cast<size_t>(OperatorOf(unit))][static_cast<size_t>(p.pair)];
}

UnitCalcFunc BinaryOpUGen_ChooseSimd(Unit* unit) {
  const PairChoice p = ChoosePair(unit);
  if (p.zero) return p.zero;
  // Codes without an operator of their own take add's plain function here
  // too, never add's vectorised one.
  if (!IsOperator(static_cast<uint16_t>(unit->mSpecialIndex))) return BinaryOpUGen_ChooseNormal(unit);
  const Table& table = unit->mBlockLength == 64 ? kSimd64 : kSimd;
  return table[static_cast<size_t>(OperatorOf(unit))][static_cast<size_t>(p.pair)];
}

void BinaryOpUGen_Ctor(Unit* u) {
  auto* unit = static_cast<BinaryOpUGen*>(u);
  unit->mPrevA = unit->mInBuf[0][0];
  unit->mPrevB = unit->mInBuf[1][0];
  // A block of samples needs an audio-rate input to compute it from: the
  // shapes read a block from an audio input only. Refused at every block
  // size, so that a definition sounds alike in every World.
  if (unit->mCalcRate == kCalcRate_Audio) {
    if (const char* why = ChoosePair(unit).why) {
      Unit_Refuse(unit, "BinaryOpUGen_Ctor", why);
      return;
    }
  }
  UnitCalcFunc f;
  bool firstSampleDone = false;
  if (unit->mBlockLength == 1) {
    f = unit->mCalcRate == kCalcRate_Demand ? BinaryOpUGen_ChooseDemand(unit) : BinaryOpUGen_ChooseOne(unit);
  } else if ((unit->mBlockLength & 15) != 0) {
    f = BinaryOpUGen_ChooseNormal(unit);
  } else {
    BinaryOpUGen_ChooseNormal(unit)(unit, 1);
    firstSampleDone = true;
    f = BinaryOpUGen_ChooseSimd(unit);
  }
  unit->mCalcFunc = f;
  if (unit->mCalcRate == kCalcRate_Demand) {
    // Sources are not pulled before the unit is first run.
    unit->mOutBuf[0][0] = 0.f;
    return;
  }
  if (!firstSampleDone) f(unit, 1);
}

// Any operator may run at demand rate: it computes one value per call there.
constexpr UnitRow kBinaryOp[] = {
    {"BinaryOpUGen", "BinaryOpUGen_Ctor", sizeof(BinaryOpUGen), BinaryOpUGen_Ctor, {2, 1, 0, true}},
};

void BinaryOpUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  StaticTables_Init();  // hypotenuseApprox's constant
  UnitTable_Register<kBinaryOp>(table);
}

}  // namespace orvane
