// Readers of the arguments of "/midi/" commands, by position. Each argument
// is read as osc/src/osc/arg_coercion.h reads it: numbers as any of the OSC
// number kinds (floats cut toward zero and saturated, NaN 0; a 64-bit
// integer its low 32 bits), names as 's' or 'S'.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "osc/src/osc/osc_arg.h"

namespace orvane::midi {

using Args = std::span<const osc_codec::OscArg>;

// Argument 0 when it is a string or a symbol.
[[nodiscard]] std::optional<std::string> first_arg_string(Args args);
// The argument at index as an int32, when it is a number.
[[nodiscard]] std::optional<int32_t> arg_int(Args args, size_t index);
// arg_int(1), with -1 (every channel, as some clients say it) read as 0.
[[nodiscard]] std::optional<int32_t> arg_channel(Args args);
[[nodiscard]] std::vector<uint8_t> bytes_from_blob(const osc_codec::OscArg& arg);
// One byte (the low 8 bits) per number from index 1 on; other kinds skipped.
[[nodiscard]] std::vector<uint8_t> bytes_from_int_args(Args args);

}  // namespace orvane::midi
