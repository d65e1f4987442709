// Whether bytes are one well-formed OSC message with nothing after its last
// argument: the only packets handed to oscpack's reader, which runs past the
// end of some others (hostile blob sizes, bytes after the arguments).
#pragma once

#include <cstdint>

namespace orvane {

[[nodiscard]] bool isExactOscMessage(const char* data, uint32_t size);

}  // namespace orvane
