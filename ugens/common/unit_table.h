// A family's registration table: one row per unit type, registered in row
// order, each constructor wrapped so that the unit's own state starts
// cleared (a destructor of a refused unit then finds nothing to free) and
// the family's admission check (Unit_Admit) runs before the unit's own
// constructor.
//
//   constexpr UnitRow kRows[] = {{"Pan2", "Pan2_Ctor", sizeof(State), Pan2_Ctor, {3, 2}}, ...};
//   UnitTable_Register<kRows>(table);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"

namespace orvane {

struct UnitRow {
  const char* name;
  const char* ctorName;  // the name the unit's log lines give
  size_t size;           // the unit record, at least sizeof(Unit)
  UnitCtorFunc ctor;
  UnitNeeds needs;
  UnitDtorFunc dtor = nullptr;
  int32_t flags = 0;  // registerUnit's flags
};

template <const auto& Rows, size_t I>
void UnitTable_Ctor(Unit* unit) {
  const UnitRow& row = Rows[I];
  std::memset(reinterpret_cast<unsigned char*>(unit) + sizeof(Unit), 0, row.size - sizeof(Unit));
  if (Unit_Admit(unit, row.ctorName, row.needs)) row.ctor(unit);
}

template <const auto& Rows, size_t... I>
void UnitTable_RegisterRows(PluginInterface* table, std::index_sequence<I...>) {
  constexpr UnitCtorFunc ctors[] = {UnitTable_Ctor<Rows, I>...};
  for (size_t i = 0; i < sizeof...(I); ++i) {
    const UnitRow& row = Rows[i];
    const bool registered = table->registerUnit(row.name, row.size, ctors[i], row.dtor,
                                                row.flags | (row.needs.demandRate ? kUnitFlag_DemandRate : 0));
    // A name another family took keeps that family's limits.
    if (registered && table->setUnitMinIO)
      table->setUnitMinIO(row.name, static_cast<int32_t>(row.needs.minInputs),
                          static_cast<int32_t>(row.needs.minOutputs));
  }
}

// Registers every row of the table in order.
template <const auto& Rows>
void UnitTable_Register(PluginInterface* table) {
  UnitTable_RegisterRows<Rows>(table, std::make_index_sequence<std::size(Rows)>{});
}

}  // namespace orvane
