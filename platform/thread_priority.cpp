/*
 * Raises, resets and reads the scheduling priority of the calling thread, using its nice value and
 * its scheduling policy.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {

int setThreadTimeCritical() noexcept {
  // On Linux a nice value given to a thread id applies to that thread only.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, -20) != 0) return errno;
  return 0;
}

int setThreadNormalPriority() noexcept {
  const sched_param normal{};
  // SCHED_OTHER accepts only priority 0, which the empty parameters give. pthread calls return
  // their error, while setpriority leaves it in errno. If the nice value then fails, the policy
  // change remains.
  if (const int error = pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal); error != 0) return error;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, 0) != 0) return errno;
  return 0;
}

int currentThreadRealtimePriority() noexcept {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return 0;
  return (policy == SCHED_FIFO || policy == SCHED_RR) ? param.sched_priority : 0;
}

}  // namespace orvane
