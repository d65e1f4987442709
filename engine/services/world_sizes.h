// The sizes a World is built with: tables, buses, channels, block and memory.
//
// One record for every place that carries them: the World's configuration
// (server/world.h WorldConfig), the options the device callback hands to the
// engine runtime (engine/runtime/engine_runtime.h EngineOptions) and the
// copy in the shared segment's world options block, which outside readers
// see (engine/services/shared_segment_layout.h WorldOptionsBlock). The
// fields are eleven 32-bit words in the order of that block, so the record
// is copied whole between them; its size and field offsets are pinned below.
//
// The defaults are the values the World uses when nobody overrides them.
// The engine host takes its own from the command line (engine/host/
// engine_config.h) and overrides every field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

struct WorldSizes {
  uint32_t numBuffers = 1024;
  uint32_t maxNodes = 1024;      // a power of two
  uint32_t maxGraphDefs = 1024;  // a power of two
  uint32_t maxWireBuffers = 64;
  uint32_t numAudioBuses = 1024;
  uint32_t numInputs = 8;
  uint32_t numOutputs = 8;
  uint32_t numControlBuses = 16384;
  uint32_t blockSize = 64;
  uint32_t realTimeMemoryKB = 8192;
  uint32_t numRGens = 64;
};

// Part of the shared segment's layout: eleven words, no padding.
static_assert(sizeof(WorldSizes) == 44);
static_assert(alignof(WorldSizes) == 4);
static_assert(offsetof(WorldSizes, maxNodes) == 4);
static_assert(offsetof(WorldSizes, numInputs) == 20);
static_assert(offsetof(WorldSizes, blockSize) == 32);
static_assert(offsetof(WorldSizes, numRGens) == 40);

}  // namespace orvane
