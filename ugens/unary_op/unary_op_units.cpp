// Registration, constructor and choosers of "UnaryOpUGen". The five choice
// tables are built at compile time from the operator table.
#include "ugens/unary_op/unary_op_units.h"

#include <array>
#include <utility>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/common/zero_output.h"

namespace orvane {

namespace {

using unary_op::kCopy;
using unary_op::kNumCodes;
using unary_op::kOperators;
using unary_op::Row;

using Table = std::array<UnitCalcFunc, kNumCodes>;

enum class Choice : uint8_t { kDemand, kOne, kNormal, kSimd, kSimd64 };

// Picks the function for one operator and one choice at compile time. Demand is tested before the
// rows, since the block functions would read a demand-rate operand without running its source.
template <int Code, Choice C>
constexpr UnitCalcFunc Entry() {
  constexpr Row row = kOperators[Code].row;
  if constexpr (C == Choice::kDemand) {
    // Both arms are compiled whatever the row, so the demand form of UnaryOp_Plain must exist for
    // codes of Row::None as well.
    return row == Row::None ? &UnaryOpUGen_passThrough_d : &UnaryOp_Plain<Code, UnaryShape::kDemand>;
  } else if constexpr (row == Row::None) {
    if constexpr (C == Choice::kSimd64) return &UnaryOpUGen_passThrough_simd64;
    if constexpr (C == Choice::kSimd) return &Unit_PassThrough;
    return &UnaryOpUGen_passThrough;
  } else if constexpr (row == Row::Zero) {
    if constexpr (C == Choice::kSimd64) return &Unit_ZeroOutput64;
    if constexpr (C == Choice::kSimd) return &Unit_ZeroOutputSimd;
    return &Unit_ZeroOutputBlock;
  } else if constexpr (C == Choice::kOne) {
    return &UnaryOp_Plain<Code, UnaryShape::kOne>;
  } else if constexpr (C == Choice::kNormal || row == Row::Loop) {
    return &UnaryOp_Plain<Code, UnaryShape::kBlock>;
  } else {
    // Only kSimd and kSimd64 arrive here, for rows other than None, Zero and Loop. A Library row
    // asked for kSimd64 gets the counted form, the only vector form instantiated for it.
    return &UnaryOp_Vector < Code, C == Choice::kSimd64 && row == Row::Unrolled > ;
  }
}

template <Choice C>
constexpr Table MakeTable() {
  // The sequence runs 0 .. kNumCodes - 1, so entry i of a table belongs to operator code i, the
  // order Lookup relies on.
  return []<int... Codes>(std::integer_sequence<int, Codes...>) { return Table{Entry<Codes, C>()...}; }
  (std::make_integer_sequence<int, kNumCodes>{});
}

constexpr Table kDemand = MakeTable<Choice::kDemand>();
constexpr Table kOne = MakeTable<Choice::kOne>();
constexpr Table kNormal = MakeTable<Choice::kNormal>();
constexpr Table kSimd = MakeTable<Choice::kSimd>();
constexpr Table kSimd64 = MakeTable<Choice::kSimd64>();

UnitCalcFunc Lookup(const Table& table, const Unit* unit) {
  // The array's operator[] checks no bounds, so Unary_Code must return a code in 0 .. kNumCodes -
  // 1.
  return table[static_cast<size_t>(unary_op::Unary_Code(unit->mSpecialIndex))];
}

}  // namespace

UnitCalcFunc UnaryOpUGen_ChooseDemand(Unit* unit) { return Lookup(kDemand, unit); }
UnitCalcFunc UnaryOpUGen_ChooseOne(Unit* unit) { return Lookup(kOne, unit); }
UnitCalcFunc UnaryOpUGen_ChooseNormal(Unit* unit) { return Lookup(kNormal, unit); }
UnitCalcFunc UnaryOpUGen_ChooseSimd(Unit* unit) { return Lookup(unit->mBlockLength == 64 ? kSimd64 : kSimd, unit); }

void UnaryOpUGen_Ctor(Unit* unit) {
  // At audio rate the operand is read as a block.
  if (!Unit_Admit(unit, "UnaryOpUGen_Ctor", UnitNeeds{1, 1, Unit_BlockIn(0), true})) return;
  UnitCalcFunc f;
  if (unit->mCalcRate == kCalcRate_Demand) {
    f = UnaryOpUGen_ChooseDemand(unit);
  } else if (unit->mBlockLength == 1) {
    f = UnaryOpUGen_ChooseOne(unit);
  } else if ((unit->mBlockLength & 15) != 0) {
    // A length of 10 leaves 10 after the mask and takes the plain loop; 64 and 128 leave 0 and go
    // on to the vector functions.
    f = UnaryOpUGen_ChooseNormal(unit);
  } else {
    // Sample 0 from the plain formula, every later block vectorised.
    UnaryOpUGen_ChooseNormal(unit)(unit, 1);
    // Installed only after the one-sample call because the vector forms work on whole blocks: the
    // 64-sample one would write 64 samples even for a count of 1. The first full block computes
    // sample 0 again.
    unit->mCalcFunc = UnaryOpUGen_ChooseSimd(unit);
    return;
  }
  unit->mCalcFunc = f;
  f(unit, 1);
}

// Any operator may run at demand rate: it computes one value per call there.
constexpr UnitRow kUnaryOp[] = {
    {"UnaryOpUGen", "UnaryOpUGen_Ctor", sizeof(Unit), UnaryOpUGen_Ctor, {1, 1, 0, true}},
};

void UnaryOpUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kUnaryOp>(table);
}

}  // namespace orvane
