// The count of datagrams a full IN ring dropped: one line at most each
// second, every drop counted in exactly one line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/host/inbound_drop_log.h"
#include "support/captured_stderr.h"

namespace orvane {
namespace {

std::string Line(const char* count) { return std::string("[orvane] inbound ring full: ") + count + " dropped\n"; }

TEST(InboundDropLog, ABurstIsReportedOnceASecondWithItsCount) {
  InboundDropLog drops;
  test::captureStderr();
  for (int i = 0; i < 1000; ++i) drops.report();
  drops.flush();
  EXPECT_EQ(test::capturedStderr(), Line("1 command packet"))
      << "the first drop at once, the rest of the burst held back";

  test::captureStderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(InboundDropLog::kIntervalMs + 100));
  drops.flush();
  drops.flush();
  EXPECT_EQ(test::capturedStderr(), Line("999 command packets")) << "the end of the burst, once, after a second";

  test::captureStderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(InboundDropLog::kIntervalMs + 100));
  drops.flush();
  EXPECT_EQ(test::capturedStderr(), "") << "nothing dropped, nothing said";
}

}  // namespace
}  // namespace orvane
