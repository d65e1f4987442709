// The engine heap's keeper: a thread named "Orvane-HeapKeep" that maps (and
// touches) the large regions the audio thread will need and gives emptied
// regions and areas back to the system, so that the audio thread never waits
// on the memory map or zero-fills fresh pages.
//
// It sleeps on a semaphore that the heap posts (a post never blocks, so the
// audio thread may post); while prepared regions wait to be taken it also
// wakes when the oldest may be given back.
//
// Threads: start and stop on a host thread (bring-up, shutdown). Both are
// idempotent.
#pragma once

#include "platform/thread_start.h"

namespace orvane {

inline constexpr const char* kHeapKeeperThreadName = "Orvane-HeapKeep";

// Starts the thread and attaches it to the engine heap; the refusal when the
// system makes no thread (the heap then works on its callers' threads, and
// the bring-up fails).
[[nodiscard]] platform::ThreadStart heap_keeper_start();

// Detaches it from the heap, lets it give back everything it still holds and
// joins it. From then on the heap works on its callers' threads.
void heap_keeper_stop();

bool heap_keeper_running();

}  // namespace orvane
