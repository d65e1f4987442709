// Pieces the libFuzzer targets share: the engine brought up as the audio
// thread sees it, a World (brought up by the test tools) on a fresh engine
// heap (so that one input cannot leave state behind for the next), and inputs
// copied into blocks of exactly their size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/services/engine_heap.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/rt_pool.h"
#include "server/random_seed.h"
#include "server/world.h"
#include "test-tools/world_harness.h"

namespace orvane::fuzz {

// Once per process: the engine runtime state on the calling (audio) thread.
inline void InitEngineThread() {
  test::AttachEngineArea();
  engine_set_audio_thread(true);
}

// An engine heap as new, with a first area of `bytes`: the previous heap's
// blocks are all gone. A heap that holds only its first area is reset in place
// (no memory taken from the system, which is most of the cost of a new one);
// any other starts over.
inline void FreshHeap(size_t bytes) {
  const EngineHeapInfo info = orvane_heap_info();
  if (!info.exists || info.furtherAreas != 0 || info.firstAreaBytes < bytes ||
      info.firstAreaBytes > bytes + RtPool::kAreaOverheadBytes)
    orvane_heap_destroy();
  orvane_heap_init(bytes);
}

// A World from `config` on the current heap, its random generators seeded
// alike every time (so that an input behaves the same on every run); a World
// that does not come up ends the target.
inline World* BringUpWorld(const WorldConfig& config, const char* target) {
  const char* error = nullptr;
  World* world = test::BringUpWorld(config, &error);
  if (!world) {
    std::fprintf(stderr, "%s: World_BringUp failed: %s\n", target, error ? error : "?");
    std::abort();
  }
  for (uint32_t i = 0; i < world->mNumRandomGenerators; ++i) RGen_Seed(&world->mRandomGenerators[i], 12345 + i);
  return world;
}

// The address of an OSC packet and its size, or "#bundle", on stderr: what a
// target shows when asked to be verbose, to follow a finding.
inline void PrintMessage(const char* what, const char* bytes, int32_t size) {
  const int32_t shown = static_cast<int32_t>(strnlen(bytes, size > 0 ? static_cast<size_t>(size) : 0));
  std::fprintf(stderr, "%s: %.*s (%d bytes)\n", what, std::min(shown, 64), bytes, size);
}

// Empties the engine's OUT ring (log lines, node notices), so that it never
// fills up over a long run; with `print`, log lines go to stderr.
inline void DrainOutRing(bool print) {
  drain_out_ring(
      [](void* context, uint32_t, uint32_t, const uint8_t* payload, uint32_t len, uint32_t) {
        if (!context) return;
        // A log line is "/orvane/debug" ",s" and its text.
        constexpr uint32_t kText = 20;
        const char* p = reinterpret_cast<const char*>(payload);
        if (len <= kText || std::strncmp(p, "/orvane/debug", 14) != 0) return;
        const int n = static_cast<int>(strnlen(p + kText, len - kText));
        std::fprintf(stderr, "log: %.*s%s", n, p + kText, n > 0 && p[kText + n - 1] == '\n' ? "" : "\n");
      },
      print ? &print : nullptr, 0xFFFFFFFFu);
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
