/*
 * Binary-searches a table that must be sorted by ascending code; a code without an entry gives an
 * empty view.
 */
#include "osc/src/normalize/lower_case.h"

#include <algorithm>

namespace orvane::osc_codec {

std::string_view lower_case_of(char32_t code) {
  const LowerCaseEntry* end = kLowerCaseTable + kLowerCaseTableSize;
  const LowerCaseEntry* e =
      std::lower_bound(kLowerCaseTable, end, code, [](const LowerCaseEntry& a, char32_t c) { return a.code < c; });
  // The search stops at the first code not below the one sought, possibly a larger one.
  if (e == end || e->code != code) return {};
  return e->lower;
}

}  // namespace orvane::osc_codec
