#include "engine/services/sample_loader.h"

#include <atomic>

namespace orvane {
namespace {

std::atomic<SampleLoader*> gInstance{nullptr};

}  // namespace

void SampleLoader::setInstance(SampleLoader* loader) { gInstance.store(loader, std::memory_order_release); }

SampleLoader* SampleLoader::instance() { return gInstance.load(std::memory_order_acquire); }

bool SampleLoader::enqueue(const LoadRequest& request) {
  SampleLoader* loader = instance();
  if (!loader || !request.path) return false;
  return loader->queueRequest(request);
}

bool SampleLoader::holdSync(const ReplyRoute& route, int32_t id) {
  SampleLoader* loader = instance();
  return loader && loader->queueSync(route, id);
}

}  // namespace orvane
