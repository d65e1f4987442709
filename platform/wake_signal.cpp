#include "platform/wake_signal.h"

#include <cerrno>
#include <ctime>

namespace orvane::platform {

WakeSignal::WakeSignal() { ::sem_init(&mSem, 0, 0); }

WakeSignal::~WakeSignal() { ::sem_destroy(&mSem); }

// sem_post is an atomic increment plus, when someone waits, a futex wake:
// async-signal-safe, hence free of locks.
void WakeSignal::signal() noexcept { ::sem_post(&mSem); }

void WakeSignal::wait() noexcept {
  while (::sem_wait(&mSem) != 0 && errno == EINTR) {}
}

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  // steady_clock is CLOCK_MONOTONIC here.
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec when{};
  when.tv_sec = static_cast<time_t>(seconds.count());
  when.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  for (;;) {
    if (::sem_clockwait(&mSem, CLOCK_MONOTONIC, &when) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace orvane::platform
