// Reading a command's argument as the type the command wants, whichever
// kind the client sent it as: clients send numbers as 'i', 'h', 'f' or 'd'
// and names as 's' or 'S', and every command takes them alike. None for a
// kind that does not convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "osc/src/osc/osc_arg.h"

namespace orvane::osc_codec {

// 's' or 'S': the text.
[[nodiscard]] std::optional<std::string> arg_text(const OscArg& arg);
// 'i' as it is; 'f' and 'd' truncated towards zero, saturating at the int32
// range, NaN giving 0; 'h' its low 32 bits.
[[nodiscard]] std::optional<int32_t> arg_int32(const OscArg& arg);
// 'i', 'f', 'h' and 'd' as float32.
[[nodiscard]] std::optional<float> arg_float32(const OscArg& arg);

}  // namespace orvane::osc_codec
