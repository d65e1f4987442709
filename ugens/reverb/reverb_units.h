// The reverb family: "FreeVerb" and "FreeVerb2" (free_verb.h), "GVerb"
// (g_verb.h).
#pragma once

namespace orvane {

struct PluginInterface;

// Registers the family's units.
void ReverbUnits_Load(PluginInterface* table);

}  // namespace orvane
