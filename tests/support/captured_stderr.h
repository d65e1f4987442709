// What the code under test writes to the standard error stream, read back:
// gtest's capture, with the host logger's queue written out before the
// capture starts (so that older lines stay out of it) and before it is read
// (so that the lines of the code under test are in it).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host_log.h"

namespace orvane::test {

inline void captureStderr() {
  (void)platform::flushHostLog();
  testing::internal::CaptureStderr();
}

inline std::string capturedStderr() {
  (void)platform::flushHostLog();
  return testing::internal::GetCapturedStderr();
}

}  // namespace orvane::test
