// The unit, buffer-generator and plug-in command registries, and the loading
// of the unit-generator families into them.
//
// The server core does not know the families: whoever builds the World (the
// engine, a test harness) hands their load functions over in their fixed load
// order (WorldConfig::unitFamilies), and the first World_New that has any runs
// them once for the process.
#pragma once

#include <cstdint>
#include <span>

#include "server/plugin_interface.h"

namespace orvane {

// One unit-generator family: its name (for diagnostics) and load function.
struct UnitFamily {
  const char* name;
  PluginLoadFunc load;
};

// Creates the command library and the unit, buffer-generator and plug-in
// command registries and registers the commands. Raises std::runtime_error
// "FAILURE IN SERVER: HashTable allocation failed: out of memory!\n" when a
// registry cannot be created. The path is not used.
void PluginRegistry_Init(const char* plugInPath);

// Runs each family's load function with the process-wide interface table, in
// the order given. Only the first call with a non-empty list loads anything;
// later calls do nothing, so families register once per process.
void PluginRegistry_LoadFamilies(std::span<const UnitFamily> families);

}  // namespace orvane
