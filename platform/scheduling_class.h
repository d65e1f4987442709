// Scheduling classes for time-critical threads.
//
// A thread joins a class by task name ("Pro Audio" for the audio thread,
// "Distribution" for network threads that keep clocks in step) and may then
// be given a level within it. Here a class is a best-effort SCHED_FIFO
// request; without the right to it (EPERM) the calls fail and the thread
// keeps its normal scheduling, which callers treat as the class being
// unavailable.
#pragma once

namespace orvane {

// What a thread had before it joined, so that leaving restores it.
struct SchedulingClassHandle {
  bool joined = false;
  int basePriority = 0;
  int previousPolicy = 0;
  int previousPriority = 0;
};

enum class SchedulingLevel { Low = -1, Normal = 0, High = 1, Critical = 2 };

// Moves the calling thread into the class of the named task. Returns false
// and leaves the thread unchanged when the system refuses.
bool joinSchedulingClass(const char* task, SchedulingClassHandle* handle) noexcept;

// Sets the calling thread's level within the class it joined.
bool setSchedulingLevel(const SchedulingClassHandle& handle, SchedulingLevel level) noexcept;

// Returns the calling thread to the scheduling it had before joining.
bool leaveSchedulingClass(SchedulingClassHandle* handle) noexcept;

}  // namespace orvane
