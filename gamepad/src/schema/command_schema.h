// The "/gamepad/" commands the service knows, as the rows of one table, and
// how their arguments become a GamepadCommand (read by the control argument
// reader's any-number rule, as osc/src/osc/arg_coercion.h reads them).
// Arguments past the ones a command takes are ignored; fewer, or one of a
// kind that does not convert, drop the command. The rows are the control
// side's door's too: it answers an address no row takes, and a text that is
// not UTF-8 where the command reads one, before a message comes here.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "gamepad/src/schema/gamepad_command.h"
#include "osc/src/osc/control_command_row.h"
#include "osc/src/osc/osc_decoder.h"

namespace orvane::gamepad {

// The command of a message whose address is one of the eight exactly, with
// arguments that convert; none otherwise.
std::optional<GamepadCommand> parse_gamepad_command(const osc_codec::DecodedOscMessage& message);

// The rows of the table, for the command reference.
[[nodiscard]] std::vector<ControlCommandFacts> gamepad_commands();

}  // namespace orvane::gamepad
