// A crash on the engine's own threads, a stack overflow included, ends with
// the crash report like one on the main thread: here the time-slice thread
// that writes recordings, in a forked child.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/runtime/time_slice_thread.h"
#include "fixtures/crash_report_child.h"

namespace orvane::test {
namespace {

struct Overflowing final : TimeSliceClient {
  int useTimeSlice() override { return overflowStack(0); }
};

TEST(EngineThreadCrash, AnOverflowOnTheTimeSliceThreadEndsWithTheCrashReport) {
  const ChildEnd end = runInCrashReportingChild([] {
    Overflowing client;
    TimeSliceThread io("Orvane-RecordIO");
    io.addClient(&client);
    if (!io.start().empty()) return;  // the status then tells
    std::this_thread::sleep_for(std::chrono::seconds(20));
  });
  EXPECT_EQ(end.status, 128 + SIGSEGV) << end.err;
  EXPECT_NE(end.err.find(crashReportLines(SIGSEGV)), std::string::npos) << end.err;
}

}  // namespace
}  // namespace orvane::test
