/*
 * Moves the calling thread into SCHED_FIFO and back, with the state kept in the caller's handle.
 * Joining records the old policy and priority, a level is computed from the stored base, and
 * leaving restores the record. The handle names no thread, so all three calls must come from the
 * one that joined.
 */
#include "platform/scheduling_class.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace orvane {

namespace {

// Audio outranks clock distribution, which outranks anything else that asks.
int basePriorityFor(const char* task) {
  if (task != nullptr && std::strcmp(task, "Pro Audio") == 0) return 70;
  if (task != nullptr && std::strcmp(task, "Distribution") == 0) return 40;
  return 20;
}

int clampFifoPriority(int priority) {
  return std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
}

}  // namespace

bool joinSchedulingClass(const char* task, SchedulingClassHandle* handle) noexcept {
  if (handle == nullptr) return false;
  int policy = 0;
  sched_param previous{};
  if (pthread_getschedparam(pthread_self(), &policy, &previous) != 0) return false;
  const int base = clampFifoPriority(basePriorityFor(task));
  sched_param wanted{};
  wanted.sched_priority = base;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) != 0) return false;
  // Filled only after the switch succeeded, so a refused join leaves the handle as it was.
  handle->joined = true;
  handle->basePriority = base;
  handle->previousPolicy = policy;
  handle->previousPriority = previous.sched_priority;
  return true;
}

bool setSchedulingLevel(const SchedulingClassHandle& handle, SchedulingLevel level) noexcept {
  if (!handle.joined) return false;
  sched_param wanted{};
  // Counted from the base, so levels do not add up: base 70 gives 65 at Low and 80 at Critical.
  wanted.sched_priority = clampFifoPriority(handle.basePriority + 5 * static_cast<int>(level));
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) == 0;
}

bool leaveSchedulingClass(SchedulingClassHandle* handle) noexcept {
  if (handle == nullptr || !handle->joined) return false;
  sched_param previous{};
  previous.sched_priority = handle->previousPriority;
  // On failure the handle stays joined, so leaving can be tried again.
  if (pthread_setschedparam(pthread_self(), handle->previousPolicy, &previous) != 0) return false;
  *handle = SchedulingClassHandle{};
  return true;
}

}  // namespace orvane
