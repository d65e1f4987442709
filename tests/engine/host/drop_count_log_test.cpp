// The count of what a full ring dropped: one line at most each second, every
// drop counted in exactly one line, for the IN ring's datagrams and the OUT
// ring's replies alike.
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.ring);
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

}  // namespace
}  // namespace orvane
