// Crash reports from every thread: a stack overflow, which leaves no room
// on the overflowing stack for a handler, on the main thread, on a thread
// the program starts, and on a thread it does not start (a device's audio
// callback). Each runs in a forked child, as the program would crash.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "fixtures/crash_report_child.h"
#include "platform/process_signals.h"

namespace orvane::test {
namespace {

void onThread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(CrashStacks, AnOverflowOnAnyThreadEndsWithTheTwoLinesAnd139) {
  struct Row {
    const char* what;
    std::function<void()> body;
  };
  const Row rows[] = {
      {"the main thread", [] { overflowStack(0); }},
      {"a thread the program starts",
       [] {
         onThread([] {
           platform::installThreadCrashStack();
           overflowStack(0);
         });
       }},
      {"a device's thread",
       [] {
         onThread([] {
           platform::adoptCrashStack();
           platform::adoptCrashStack();  // every callback calls it
           overflowStack(0);
         });
       }},
      // A thread that ended gave its stack back (switched off first): the
      // next one has its own.
      {"a thread after another ended",
       [] {
         onThread([] { platform::installThreadCrashStack(); });
         onThread([] {
           platform::installThreadCrashStack();
           platform::installThreadCrashStack();
           overflowStack(0);
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ChildEnd end = runInCrashReportingChild(row.body);
    EXPECT_EQ(end.status, 128 + SIGSEGV) << end.err;
    EXPECT_NE(end.err.find(crashReportLines(SIGSEGV)), std::string::npos) << end.err;
  }
}

// What every thread without its own stack suffered: the system ends the
// process by the signal, with no report.
TEST(CrashStacks, WithoutAnAlternateStackAnOverflowDiesSilently) {
  const ChildEnd end = runInCrashReportingChild([] {
    onThread([] {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
      overflowStack(0);
    });
  });
  EXPECT_EQ(end.status, -SIGSEGV) << end.err;
  EXPECT_EQ(end.err.find("FATAL"), std::string::npos) << end.err;
}

}  // namespace
}  // namespace orvane::test
