// One registration body for the families whose units are listed as rows:
// each row's constructor is wrapped so that the unit's own state starts
// cleared (a refused unit's destructor still runs and must find no memory to
// return) and the unit passes Unit_Admit before its constructor runs; the
// loader is told the least inputs and outputs each unit reads.
//
//   constexpr UnitRow kRows[] = {{"FreeVerb", "FreeVerb_Ctor", sizeof(FreeVerbState), FreeVerb_Ctor,
//                                 nullptr, {4, 1, Unit_BlockIn(0), false}}};
//   void ReverbUnits_Load(PluginInterface* t) { RegisterUnitRows<kRows>(t); }
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

#include "server/graph.h"
#include "server/plugin_interface.h"
#include "ugens/ugen_helpers.h"

namespace orvane {

struct UnitRow {
  const char* name;
  const char* ctorName;  // named in the refusal line
  size_t size;           // of the unit record, Unit header included
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  UnitNeeds needs;
};

namespace detail {

template <const auto& Rows, size_t I>
void AdmittedUnit_Ctor(Unit* unit) {
  const UnitRow& row = Rows[I];
  std::memset(reinterpret_cast<char*>(unit) + sizeof(Unit), 0, row.size - sizeof(Unit));
  if (Unit_Admit(unit, row.ctorName, row.needs)) row.ctor(unit);
}

template <const auto& Rows, size_t... I>
void RegisterUnitRows(PluginInterface* table, std::index_sequence<I...>) {
  constexpr UnitCtorFunc ctors[] = {AdmittedUnit_Ctor<Rows, I>...};
  for (size_t i = 0; i < sizeof...(I); ++i) {
    const UnitRow& row = Rows[i];
    table->registerUnit(row.name, row.size, ctors[i], row.dtor, 0);
    if (table->setUnitMinIO)
      table->setUnitMinIO(row.name, static_cast<int32_t>(row.needs.minInputs),
                          static_cast<int32_t>(row.needs.minOutputs));
  }
}

}  // namespace detail

// Registers every row of Rows (a constexpr array of UnitRow), in order.
template <const auto& Rows>
void RegisterUnitRows(PluginInterface* table) {
  detail::RegisterUnitRows<Rows>(table, std::make_index_sequence<std::size(Rows)>{});
}

}  // namespace orvane
