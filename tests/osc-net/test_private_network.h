// Runs a test scenario in a child process inside a network namespace of its
// own, so that a service bound to every interface (0.0.0.0, ::) is reachable
// from nothing but that namespace, and ports are free of other tests.
//
// The namespace's loopback interface is up with 127.0.0.1 and (when the
// kernel has IPv6) ::1, and carries kOtherLocalAddress too: an address that
// is local but not loopback, for showing that a loopback-only socket does not
// take traffic sent to another interface's address.
//
// The scenario reports through ChildChecks; everything the child writes to
// its standard error stream (the service's "[osc] " lines too) comes back in
// the report.
//
// Usage:
//   const ChildReport r = runInPrivateNetwork([](ChildChecks& check) {
//     CHILD_EXPECT(check, 1 + 1 == 2);
//   });
//   if (r.skipped) GTEST_SKIP() << r.output;
//   EXPECT_EQ(r.exitCode, 0) << r.output;
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/socket_address.h"

namespace orvane::osc_net::test_support {

// 10.99.0.1, on the namespace's loopback interface.
platform::SocketAddress otherLocalAddress(uint16_t port);

// Whether ::1 can be bound in the namespace.
bool hasIpv6Loopback();

class ChildChecks {
 public:
  // Counts a failure and writes "CHECK FAILED" with the place and text.
  void expect(bool ok, std::string_view what, const char* file, int line);
  // A note for the report (prefix "note: ").
  void note(std::string_view text);
  int failures() const { return mFailures; }

 private:
  int mFailures = 0;
};

#define CHILD_EXPECT(checks, condition) (checks).expect(static_cast<bool>(condition), #condition, __FILE__, __LINE__)

struct ChildReport {
  bool skipped = false;  // no namespace could be made here; output says why
  int exitCode = -1;     // 0 when every check passed
  std::string output;    // the child's standard error stream
};

// Forks, enters the namespace, runs scenario, and exits with 0 when no check
// failed. A child that runs past limit is killed (by its id) and reported
// with exit code -1.
ChildReport runInPrivateNetwork(const std::function<void(ChildChecks&)>& scenario,
                                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace orvane::osc_net::test_support
