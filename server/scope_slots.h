// Scope slots of the shared segment, claimed and released by scope units
// through the interface table (audio thread).
#pragma once

#include <cstdint>

#include "server/plugin_interface.h"

namespace orvane {

// Acquire claims slot index for the handle: false without an engine area or
// for an index above 31. The channel count is 1 or 2 (anything else becomes 2).
bool ScopeBuffer_Acquire(World* world, int32_t index, int32_t channels, int32_t maxFrames, ScopeBufferHandle* handle);
void ScopeBuffer_Push(World* world, ScopeBufferHandle* handle);
void ScopeBuffer_Release(World* world, ScopeBufferHandle* handle);

}  // namespace orvane
