#include "platform/jack_dead_clients.h"

#include <mutex>
#include <vector>

namespace orvane::platform {

void keepUntilExit(const void* object) {
  static std::mutex mutex;
  static auto* kept = new std::vector<const void*>();  // never freed: see the header
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(object);
}

namespace {
std::atomic<uint64_t> gServerEnds{0};
}  // namespace

void noteJackServerEnded() { gServerEnds.fetch_add(1); }

uint64_t jackServerEnds() { return gServerEnds.load(); }

std::shared_mutex& jackOpenLock() {
  static auto* lock = new std::shared_mutex();  // never freed: calls may outlive the exit's destructors
  return *lock;
}

}  // namespace orvane::platform
