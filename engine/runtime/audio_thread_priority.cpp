/*
 * Joins the scheduling class and then requests time-critical priority whether or not that worked,
 * since either grant alone counts as success.
 */
#include "engine/runtime/audio_thread_priority.h"

#include "platform/scheduling_class.h"
#include "platform/thread_priority.h"

namespace orvane {

AudioThreadPriority raise_audio_thread_priority() {
  SchedulingClassHandle handle;
  const bool joined = joinSchedulingClass("Pro Audio", &handle);
  if (joined) (void)setSchedulingLevel(handle, SchedulingLevel::High);
  const int error = setThreadTimeCritical();

  AudioThreadPriority result;
  result.priority = currentThreadRealtimePriority();
  // With the class joined, a nonzero error from the priority request is not passed on.
  if (joined || error == 0) {
    result.status = 0;
    result.policy = joined ? 1 : 0;
    return result;
  }
  result.status = 2;
  result.policy = 0;
  result.error = error;
  return result;
}

bool lower_audio_thread_priority() { return setThreadNormalPriority() == 0; }

}  // namespace orvane
