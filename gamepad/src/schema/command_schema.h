// The "/gamepad/" addresses the service knows and how their arguments become
// a GamepadCommand (read as osc/src/osc/arg_coercion.h reads them). Arguments past the ones a command takes are
// ignored; fewer, or one of a kind that does not convert, drop the command.
#pragma once

#include <optional>

#include "gamepad/src/schema/gamepad_command.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::gamepad {

// The command of a message whose address is one of the eight exactly, with
// arguments that convert; none otherwise.
std::optional<GamepadCommand> parse_gamepad_command(const osc_codec::DecodedOscMessage& message);

}  // namespace orvane::gamepad
