// A family's registration table: one row per unit type (name, constructor,
// state size, destructor, registration flags, what its calculation functions
// read), registered in row order with the admission check of
// ugens/ugen_helpers.h in front of every constructor.
//
//   constexpr UnitRow kRows[] = {
//       {"Foo", "Foo_Ctor", sizeof(FooState), Foo_Ctor, nullptr, 0, {2, 1, Unit_BlockIn(0), false}},
//   };
//   void FooUnits_Load(PluginInterface* table) { UnitTable_Register<kRows>(table); }
//
// The registered constructor clears the unit's state beyond the Unit header
// first: a refused unit's destructor still runs, and then finds no pointer to
// free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "server/plugin_interface.h"
#include "ugens/ugen_helpers.h"

namespace orvane {

struct UnitRow {
  const char* name;
  const char* ctorName;  // named in the refusal and allocation-failure lines
  size_t size;           // the unit's state, Unit header included
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;  // none when the unit frees nothing
  int32_t flags;      // registerUnit's flags (1: outputs never share an input's buffer)
  UnitNeeds needs;
};

namespace unit_table_detail {

template <const auto& Rows, size_t I>
void Admitted_Ctor(Unit* unit) {
  const UnitRow& row = Rows[I];
  std::memset(reinterpret_cast<char*>(unit) + sizeof(Unit), 0, row.size - sizeof(Unit));
  if (Unit_Admit(unit, row.ctorName, row.needs)) row.ctor(unit);
}

template <const auto& Rows, size_t... I>
constexpr std::array<UnitCtorFunc, sizeof...(I)> AdmittedCtors(std::index_sequence<I...>) {
  return {Admitted_Ctor<Rows, I>...};
}

}  // namespace unit_table_detail

// Registers every row through the interface table, with the least inputs and
// outputs its definitions must give.
template <const auto& Rows>
void UnitTable_Register(PluginInterface* table) {
  static constexpr auto kCtors = unit_table_detail::AdmittedCtors<Rows>(std::make_index_sequence<std::size(Rows)>{});
  for (size_t i = 0; i < std::size(Rows); ++i) {
    const UnitRow& row = Rows[i];
    table->registerUnit(row.name, row.size, kCtors[i], row.dtor, row.flags);
    if (table->setUnitMinIO)
      table->setUnitMinIO(row.name, static_cast<int32_t>(row.needs.minInputs),
                          static_cast<int32_t>(row.needs.minOutputs));
  }
}

}  // namespace orvane
