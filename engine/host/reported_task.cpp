/*
 * Runs the task on the calling thread and logs whatever it throws, so the caller carries on
 * normally either way.
 */
#include "engine/host/reported_task.h"

#include <exception>

#include "platform/host_log.h"

namespace orvane {

void runTaskReporting(const char* who, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    platform::hostLog("[orvane] %s task failed: %s\n", who, e.what());
  } catch (...) {
    platform::hostLog("[orvane] %s task failed: unknown exception\n", who);
  }
}

}  // namespace orvane
