// The clock's own "/clock/" commands (clock_commands.cpp) as the rows of
// their table, for the command reference; SuperClock::handleClockCommand
// serves them.
#pragma once

#include <vector>

#include "osc/src/osc/control_command_row.h"

namespace orvane {

[[nodiscard]] std::vector<ControlCommandFacts> clockOwnCommands();

}  // namespace orvane
