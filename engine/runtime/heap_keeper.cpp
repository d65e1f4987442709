#include "engine/runtime/heap_keeper.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <thread>

#include "engine/services/engine_heap.h"
#include "platform/thread_start.h"

namespace orvane {
namespace {

// Lives for the process: the heap may post it after the keeper stopped
// (a wake read just before the detach).
sem_t gWake;
std::atomic<bool> gStopRequested{false};
// Owned from start to stop; never destroyed while joinable at exit.
std::thread* gThread = nullptr;

uint64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void Wake() { ::sem_post(&gWake); }

// Waits for a post; with a deadline only while prepared regions wait.
void WaitForWork(bool regionsWait) {
  if (!regionsWait) {
    while (::sem_wait(&gWake) != 0 && errno == EINTR) {}
    return;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(kEngineHeapReadyHoldNs / 1'000'000'000ull);
  while (::sem_clockwait(&gWake, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {}
}

void Run() {
  bool regionsWait = false;
  while (!gStopRequested.load(std::memory_order_acquire)) {
    WaitForWork(regionsWait);
    regionsWait = orvane_heap_keeper_round(NowNs(), false);
  }
  // Detached already: nothing new arrives; give back what is left.
  orvane_heap_keeper_round(NowNs(), true);
}

}  // namespace

platform::ThreadStart heap_keeper_start() {
  if (gThread) return {};
  static const bool semReady = ::sem_init(&gWake, 0, 0) == 0;
  if (!semReady) return {};
  gStopRequested.store(false, std::memory_order_release);
  auto* thread = new (std::nothrow) std::thread();
  if (!thread) return platform::ThreadStart::refused(ENOMEM);
  if (const platform::ThreadStart started = platform::startThread(*thread, kHeapKeeperThreadName, Run); !started) {
    delete thread;
    return started;
  }
  gThread = thread;
  orvane_heap_attach_keeper(Wake);
  return {};
}

void heap_keeper_stop() {
  if (!gThread) return;
  orvane_heap_attach_keeper(nullptr);
  gStopRequested.store(true, std::memory_order_release);
  Wake();
  gThread->join();
  delete gThread;
  gThread = nullptr;
  // Posts that raced the detach are forgotten.
  while (::sem_trywait(&gWake) == 0) {}
}

bool heap_keeper_running() { return gThread != nullptr; }

}  // namespace orvane
