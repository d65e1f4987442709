// The count of what a full ring dropped: one line at most each second, every
// drop counted in exactly one line, for the IN ring's datagrams, the OUT
// ring's replies and the World's notifications alike.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/host/drop_count_log.h"
#include "fixtures/captured_stderr.h"

namespace orvane {
namespace {

TEST(DropCountLog, ABurstIsReportedOnceASecondWithItsCount) {
  struct Row {
    DropLineText text;
    std::string first;  // the line of the first drop
    std::string rest;   // the line of the 999 after it
  };
  const Row rows[] = {
      {kInboundDropText, "[orvane] inbound ring full: 1 command packet dropped\n",
       "[orvane] inbound ring full: 999 command packets dropped\n"},
      {kReplyDropText, "[orvane] reply ring full: 1 reply dropped\n",
       "[orvane] reply ring full: 999 replies dropped\n"},
      {kNotificationDropText, "[orvane] 1 notification dropped: sent slower than made\n",
       "[orvane] 999 notifications dropped: sent slower than made\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.many);
    DropCountLog drops(row.text);
    test::captureStderr();
    drops.report();
    drops.report(0);
    for (int i = 0; i < 333; ++i) drops.report(3);
    drops.flush();
    EXPECT_EQ(test::capturedStderr(), row.first) << "the first drop at once, the rest of the burst held back";

    test::captureStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(DropCountLog::kIntervalMs + 100));
    drops.flush();
    drops.flush();
    EXPECT_EQ(test::capturedStderr(), row.rest) << "the end of the burst, once, after a second";

    test::captureStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(DropCountLog::kIntervalMs + 100));
    drops.flush();
    EXPECT_EQ(test::capturedStderr(), "") << "nothing dropped, nothing said";
  }
}

TEST(DropCountLog, WhatWaitsIsToldAtOnceWhenFlushedNow) {
  DropCountLog drops(kReplyDropText);
  test::captureStderr();
  drops.report();
  drops.report(4);
  drops.flushNow();
  drops.flushNow();
  EXPECT_EQ(test::capturedStderr(),
            "[orvane] reply ring full: 1 reply dropped\n[orvane] reply ring full: 4 replies dropped\n")
      << "the rest of the second is not waited for, and nothing is told twice";
}

uint64_t gCounted = 0;
uint64_t counted() { return gCounted; }

// A count kept elsewhere is told by what it grew: what it held before the
// start is not told, nothing is told twice, and the end tells the rest at once.
TEST(DropCountFollower, TellsWhatTheCountGrewBySinceTheLastLook) {
  gCounted = 7;
  DropCountFollower drops(kNotificationDropText, &counted);
  drops.skipPast();
  test::captureStderr();
  drops.look();
  gCounted += 2;
  drops.look();
  gCounted += 5;
  drops.look();
  EXPECT_EQ(test::capturedStderr(), "[orvane] 2 notifications dropped: sent slower than made\n")
      << "the seven before the start are not told; the five within the second wait";
  test::captureStderr();
  drops.lookNow();
  drops.lookNow();
  EXPECT_EQ(test::capturedStderr(), "[orvane] 5 notifications dropped: sent slower than made\n");
}

}  // namespace
}  // namespace orvane
