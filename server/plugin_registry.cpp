/*
 * Sets up the registries, then runs each family's load function once per process, all with the
 * same interface table.
 */
#include "server/plugin_registry.h"

#include "server/command_library.h"
#include "server/commands/command_table.h"
#include "server/unit_registry.h"

namespace orvane {

namespace {

bool gFamiliesLoaded = false;

}  // namespace

void PluginRegistry_Init(const char* /*plugInPath*/) {
  CommandLibrary_Init();
  UnitRegistry_Init();
  Commands_RegisterAll();
}

void PluginRegistry_LoadFamilies(std::span<const UnitFamily> families) {
  if (gFamiliesLoaded || families.empty()) return;
  // Set before the loop, so a load function that calls back in here starts no second round.
  gFamiliesLoaded = true;
  for (const UnitFamily& family : families) family.load(PluginInterface_Get());
}

}  // namespace orvane
