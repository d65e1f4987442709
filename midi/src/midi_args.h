// What "/midi/" commands read beyond the control argument reader's fields
// (osc/src/osc/control_args.h, by its any-number rule: numbers as any of the
// OSC number kinds, floats cut toward zero and saturated, NaN 0; a 64-bit
// integer its low 32 bits; names as 's' or 'S'): a channel, and raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "osc/src/osc/control_args.h"

namespace orvane::midi {

// The next number as a channel, with -1 (every channel, as some clients say
// it) read as 0.
[[nodiscard]] std::optional<int32_t> read_channel(ControlArgs& args);
// The rest as bytes: a blob's, or one byte (the low 8 bits) per number,
// other kinds skipped.
[[nodiscard]] std::vector<uint8_t> read_bytes(ControlArgs& args);

}  // namespace orvane::midi
