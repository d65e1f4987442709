// The "/gamepad/" addresses the service knows and how their arguments become
// a GamepadCommand. Arguments past the ones a command takes are ignored;
// fewer, or one of a kind that does not convert, drop the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gamepad/src/schema/gamepad_command.h"
#include "osc/src/osc/osc_arg.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::gamepad {

// 's' or 'S': the text.
std::optional<std::string> arg_text(const osc::OscArg& arg);
// 'i' as it is; 'f' and 'd' truncated towards zero, saturating at the int32
// range, NaN giving 0; 'h' its low 32 bits.
std::optional<int32_t> arg_int32(const osc::OscArg& arg);
// 'i', 'f', 'h' and 'd' as float32.
std::optional<float> arg_float32(const osc::OscArg& arg);

// The command of a message whose address is one of the eight exactly, with
// arguments that convert; none otherwise.
std::optional<GamepadCommand> parse_gamepad_command(const osc::DecodedOscMessage& message);

}  // namespace orvane::gamepad
