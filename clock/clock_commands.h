// The clock's own "/clock/" commands (clock_commands.cpp) as the rows of
// their table, for the command reference; SuperClock::handleClockCommand
// serves them.
#pragma once

#include <vector>

#include "osc/src/osc/control_command_row.h"

namespace orvane {

[[nodiscard]] std::vector<ControlCommandFacts> clockOwnCommands();

// Whether the clock serves the "/clock/" address itself (with or without a
// timeline source before the verb), and then in *bound what one answer of
// it may take: its row's buffer, or the "/clock/unsupported" it may answer
// instead, whichever is more (none where the row does not bound it).
// Allocates nothing.
[[nodiscard]] bool clockServes(std::string_view address, std::optional<uint32_t>* bound);

}  // namespace orvane
