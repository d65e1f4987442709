// The unit-generator families this server is built with, in their fixed load
// order. Whoever builds a World hands this list to it (WorldConfig::
// unitFamilies); the server core itself knows no family.
#pragma once

#include <span>

#include "server/plugin_registry.h"

namespace orvane {

std::span<const UnitFamily> UnitFamilies();

}  // namespace orvane
