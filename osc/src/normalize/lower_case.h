// Locale-independent lower-casing of single Unicode characters: the full
// lower-case mapping, each character taken alone (no final-sigma rule), from
// a table that tools/gen-lower-case-table generates and the tests check.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::osc_codec {

struct LowerCaseEntry {
  char32_t code;
  const char* lower;  // UTF-8, one or more characters
};

// Sorted by code, one entry per character whose mapping differs from itself.
extern const LowerCaseEntry kLowerCaseTable[];
extern const size_t kLowerCaseTableSize;

// The lower-case form of code as UTF-8, or an empty view when the character
// has none (it stays as it is).
std::string_view lower_case_of(char32_t code);

}  // namespace orvane::osc_codec
