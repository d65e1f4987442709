// The look-ahead limiter family: "SPLimiter" and "SPLimiter2"
// (sp_limiter.h).
#pragma once

namespace orvane {

struct PluginInterface;

// Registers the family's units.
void SPLimiterUnits_Load(PluginInterface* table);

}  // namespace orvane
