// Runs a task that is meant to catch its own failures; one that does not
// must not end the process (an exception leaving a thread terminates it), so
// what it throws is logged as "[orvane] <who> task failed: <what>".
#pragma once

#include <functional>

namespace orvane {

void runTaskReporting(const char* who, const std::function<void()>& task);

}  // namespace orvane
