/*
 * The static calls are the audio thread's way to a loader it does not own: they read one
 * process-wide atomic pointer and forward to the virtual hooks, or answer false while it is null.
 */
#include "engine/services/sample_loader.h"

#include <atomic>

namespace orvane {
namespace {

std::atomic<SampleLoader*> gInstance{nullptr};
// Audio thread only.
bool gKeepLoadsInPlace = false;

}  // namespace

// Release pairs with the acquire in instance(), so a thread that sees the pointer also sees the
// loader fully constructed.
void SampleLoader::setInstance(SampleLoader* loader) { gInstance.store(loader, std::memory_order_release); }

SampleLoader* SampleLoader::instance() { return gInstance.load(std::memory_order_acquire); }

bool SampleLoader::enqueue(const LoadRequest& request) {
  SampleLoader* loader = instance();
  if (!loader || !request.path || gKeepLoadsInPlace) return false;
  return loader->queueRequest(request);
}

bool SampleLoader::keepLoadsInPlace(bool keep) {
  // Returning the old value lets nested callers restore what they found.
  const bool before = gKeepLoadsInPlace;
  gKeepLoadsInPlace = keep;
  return before;
}

bool SampleLoader::pendingLoadsMeet(const BufferScope& scope) {
  SampleLoader* loader = instance();
  return loader && scope.touchesAny() && loader->loadsMeet(scope);
}

bool SampleLoader::holdSync(const ReplyRoute& route, int32_t id) {
  SampleLoader* loader = instance();
  return loader && loader->queueSync(route, id);
}

}  // namespace orvane
