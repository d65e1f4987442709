// Text helpers shared by the device-name rules: ASCII case folding and
// white-space splitting. Non-ASCII bytes are left as they are, so device names
// in any encoding fold the same way on every machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// ASCII letters A-Z folded to a-z; every other byte unchanged.
[[nodiscard]] std::string foldAsciiLower(std::string_view text);

// Words of the text split at blank, tab, new line, vertical tab, form feed
// and carriage return; empty words are dropped.
[[nodiscard]] std::vector<std::string> splitWords(std::string_view text);

}  // namespace orvane
