// Pieces the libFuzzer targets share: the engine brought up as the audio
// thread sees it, and inputs copied into blocks of exactly their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/services/engine_heap.h"
#include "engine/services/engine_runtime_state.h"
#include "server/world.h"

namespace orvane::fuzz {

// The engine heap and runtime state on the calling (audio) thread, then a
// World from `config`; a World that does not come up ends the target.
inline World* BringUpWorld(const WorldConfig& config, const char* target) {
  orvane_heap_init(kEngineHeapBootBytes);
  engine_attach_area(nullptr);
  engine_set_initialised(true);
  engine_set_audio_thread(true);
  const char* error = nullptr;
  World* world = World_BringUp(config, &error);
  if (!world) {
    std::fprintf(stderr, "%s: World_BringUp failed: %s\n", target, error ? error : "?");
    std::abort();
  }
  return world;
}

// The bytes in a block of exactly their size (one byte when there are none),
// so that the address sanitizer reports any read past them.
template <typename T>
std::unique_ptr<T[]> ExactCopy(const uint8_t* bytes, size_t size) {
  std::unique_ptr<T[]> copy(new T[size ? size : 1]);
  if (size) std::memcpy(copy.get(), bytes, size);
  return copy;
}

}  // namespace orvane::fuzz
