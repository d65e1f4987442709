#include "platform/jack_dead_clients.h"

#include <atomic>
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
std::atomic<bool> gServerEnded{false};
}  // namespace

void noteJackServerEnded() { gServerEnded.store(true); }

bool jackServerEndedOnce() { return gServerEnded.load(); }

}  // namespace orvane::platform
