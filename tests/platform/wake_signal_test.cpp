// The wake-up call: counted signals (none lost when sent before the wait),
// and a wait that ends at its deadline without one.
#include "platform/wake_signal.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, SignalsAreCountedAndWaitsEndAtTheirDeadline) {
  WakeSignal wake;
  const auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_FALSE(wake.waitUntil(past)) << "nothing sent";
  wake.signal();
  wake.signal();
  EXPECT_TRUE(wake.waitUntil(past)) << "sent before the wait";
  EXPECT_TRUE(wake.waitUntil(past));
  EXPECT_FALSE(wake.waitUntil(past)) << "two signals, two waits";

  std::thread other([&] { wake.signal(); });
  EXPECT_TRUE(wake.waitUntil(std::chrono::steady_clock::now() + 60s));
  other.join();
}

}  // namespace
}  // namespace orvane::platform
