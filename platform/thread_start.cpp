/*
 * Supplies the untemplated parts of starting a thread: the error text, the shortened name and the
 * setup run on the new thread before its body.
 */
#include "platform/thread_start.h"

#include <algorithm>
#include <cerrno>

#include "platform/process_signals.h"
#include "platform/thread_name.h"

namespace orvane::platform {

std::string ThreadStart::reason() const {
  if (mError == 0) return {};
  return std::generic_category().message(mError);
}

namespace thread_start_detail {

ThreadName threadNameOf(std::string_view name) noexcept {
  ThreadName cut{};
  // Copies at most 15 bytes into the zeroed array, so the last one stays as terminator.
  std::copy_n(name.begin(), std::min(name.size(), cut.size() - 1), cut.begin());
  return cut;
}

void beginThread(const ThreadName& name) noexcept {
  installThreadCrashStack();
  setCurrentThreadName(name.data());
}

}  // namespace thread_start_detail

}  // namespace orvane::platform
