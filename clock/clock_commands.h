// The clock's own "/clock/" commands (clock_commands.cpp) as the rows of
// their table, for the command reference; SuperClock::handleClockCommand
// serves them.
#pragma once

#include <vector>

#include "osc/src/osc/control_command_row.h"

namespace orvane {

[[nodiscard]] std::vector<ControlCommandFacts> clockOwnCommands();

// The verb of a "/clock/" address that names a timeline source before it
// ("tempo/get" of "/clock/link/tempo/get"), which the clock's own row of
// that verb serves; none for an address that names no source. Allocates
// nothing.
[[nodiscard]] std::optional<std::string_view> clockSourcedVerb(std::string_view address);

}  // namespace orvane
