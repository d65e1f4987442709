// The command demonstration family: the plug-in command "pluginCmdDemo"
// (reached through "/cmd") and the unit "UnitCmdDemo" with its unit commands
// "setValue" and "testCommand" (reached through "/u_cmd"). Both staged
// commands run through the server's staged runner and report every stage in
// the engine log; the only effect on sound is the value UnitCmdDemo outputs.
#pragma once

#include <cstdint>

namespace orvane {

struct PluginInterface;

// Sets the plug-in user data (a = 1.2, b = 3.4), keeps the interface table
// and registers the command, the unit and its two commands.
void CommandDemoUnits_Load(PluginInterface* table);

// The most floats "testCommand" allocates; a larger size is a bad size.
inline constexpr int32_t kTestCommandMaxFloats = 1 << 22;

}  // namespace orvane
