#include "osc/src/normalize/normalize_name.h"

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "osc/src/normalize/lower_case.h"
#include "osc/src/osc/utf8.h"

namespace orvane::osc_codec {
namespace {

// Characters that clients cannot type inside an OSC address or that OSC
// pattern matching reads as operators.
bool is_separator(char32_t c) {
  switch (c) {
    case ' ':
    case '#':
    case '*':
    case ',':
    case '/':
    case ':':
    case '?':
    case '[':
    case ']':
    case '{':
    case '}': return true;
    default: return false;
  }
}

}  // namespace

std::string normalize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    const Utf8Step step = utf8_next(name, pos);
    if (!step.valid) {
      utf8_append(out, 0xFFFD);
    } else if (is_separator(step.code)) {
      out += '_';
    } else if (step.code >= 'A' && step.code <= 'Z') {
      out += static_cast<char>(step.code - 'A' + 'a');
    } else if (const std::string_view lower = step.code < 0x80 ? std::string_view() : lower_case_of(step.code);
               !lower.empty()) {
      out += lower;
    } else {
      out += name.substr(pos, step.length);
    }
    pos += step.length;  // at least 1
  }
  return out;
}

std::vector<NormalizedName> normalize_names(std::span<const std::string> names) {
  std::vector<NormalizedName> result;
  result.reserve(names.size());
  std::unordered_set<std::string> taken;
  taken.reserve(names.size());
  for (const std::string& name : names) {
    const std::string base = normalize_name(name);
    std::string candidate = base;
    // Each round takes a new suffix; the set is finite, so this ends.
    for (uint64_t n = 2; taken.contains(candidate); ++n) candidate = base + "_" + std::to_string(n);
    taken.insert(candidate);
    result.push_back({name, std::move(candidate)});
  }
  return result;
}

}  // namespace orvane::osc_codec
