// The calling thread's own priority, apart from the scheduling classes of
// platform/scheduling_class.h.
//
// "Time-critical" is the highest priority a thread can be given without a
// real-time class. Here that is the lowest nice value (-20) for the calling
// thread alone; it needs the right to raise priority (CAP_SYS_NICE or a
// RLIMIT_NICE that allows it), and without it the request is refused and the
// thread keeps its priority.
#pragma once

namespace orvane {

// Asks for time-critical priority for the calling thread. Returns 0, or the
// system's error code (EACCES or EPERM when refused).
int setThreadTimeCritical() noexcept;

// Returns the calling thread to normal scheduling: no real-time policy and
// the default nice value. Always allowed (it only lowers). Returns 0, or the
// system's error code.
int setThreadNormalPriority() noexcept;

// The calling thread's real-time priority (1 to 99) while it runs under a
// real-time policy (SCHED_FIFO, SCHED_RR), else 0.
int currentThreadRealtimePriority() noexcept;

}  // namespace orvane
