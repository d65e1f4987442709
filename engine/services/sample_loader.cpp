#include "engine/services/sample_loader.h"

#include <atomic>

namespace orvane {
namespace {

std::atomic<SampleLoader*> gInstance{nullptr};

}  // namespace

void SampleLoader::setInstance(SampleLoader* loader) { gInstance.store(loader, std::memory_order_release); }

SampleLoader* SampleLoader::instance() { return gInstance.load(std::memory_order_acquire); }

bool SampleLoader::enqueue(World* world, int32_t bufferNumber, const char* path, int32_t startFrame,
                           int32_t frameCount) {
  SampleLoader* loader = instance();
  if (!loader || !path) return false;
  return loader->queueRequest(world, bufferNumber, path, startFrame, frameCount);
}

}  // namespace orvane
