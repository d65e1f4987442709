// The low-frequency, line, range and envelope family: lines, constants and
// rate converters (line_units.h), "EnvGen" (env_gen.h), "Linen", "IEnvGen"
// and the "env" buffer generator (env_units.h). The low-frequency
// oscillators and the range and conversion units join the same table.
//
// The family's folder: lf_units.cpp holds the registration table,
// line_units, env_gen, env_units and env_buffer one group each, env_shapes
// the envelope shapes, lf_shared.h what the groups share.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's units and "env".
void LfUnits_Load(PluginInterface* table);

}  // namespace orvane
