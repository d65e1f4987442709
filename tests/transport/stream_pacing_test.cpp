// StreamPacing against probes the test moves: a client's packet waits while
// its replies wait unsent at the mark or its packets not yet taken may answer
// past the budget, goes as soon as either clears, and a wait ends when the
// program stops taking packets. Clients are paced apart.
#include "transport/stream_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Long enough for a waiting admit to have looked many times.
constexpr auto kStillWaiting = 50ms;
// A released admit returns within this on any machine.
constexpr auto kReleased = 10s;

// What the probes answer, changed by the test while an admit waits.
struct Probe {
  std::mutex mutex;
  std::map<uint32_t, size_t> unsent;   // per client
  std::atomic<int64_t> takenUpTo{-1};  // sequences up to this are taken
  std::atomic<bool> taking{true};

  void setUnsent(uint32_t client, size_t bytes) {
    const std::lock_guard lock(mutex);
    unsent[client] = bytes;
  }
  StreamPacingProbes probes() {
    return {.unsentReplyBytes =
                [this](uint32_t client) {
                  const std::lock_guard lock(mutex);
                  return unsent[client];
                },
            .taken = [this](uint32_t sequence) { return int64_t{sequence} <= takenUpTo.load(); },
            .performed = [](InRecordWatch&) { return true; },
            .taking = [this] { return taking.load(); }};
  }
};

constexpr StreamPacingLimits kLimits{.unsentMark = 100, .answerBudget = 1000, .poll = 100us};

// An admit on a thread of its own, as a connection's reader calls it.
std::future<bool> admitAsync(StreamPacing& pacing, uint32_t client, uint64_t answer) {
  return std::async(std::launch::async, [&pacing, client, answer] { return pacing.admit(client, answer); });
}

// An admit of client's that must still wait after `meanwhile` (which must
// not wait) and, once `release` has run, returns `admitted`.
void ExpectHeldUntil(StreamPacing& pacing, uint32_t client, uint64_t answer, const std::function<void()>& meanwhile,
                     const std::function<void()>& release, bool admitted = true) {
  auto next = admitAsync(pacing, client, answer);
  meanwhile();
  EXPECT_EQ(next.wait_for(kStillWaiting), std::future_status::timeout) << "went at once";
  release();
  ASSERT_EQ(next.wait_for(kReleased), std::future_status::ready) << "still held";
  EXPECT_EQ(next.get(), admitted);
}

TEST(StreamPacing, APacketWaitsWhileWhatItsClientsEarlierPacketsMayAnswerIsPastTheBudget) {
  Probe probe;
  StreamPacing pacing(probe.probes(), kLimits);
  // A packet larger than the whole budget goes when nothing is outstanding,
  // and holds the next until it is taken.
  ASSERT_TRUE(pacing.admit(1, 5000));
  pacing.offered(1, 0, 5000);
  ExpectHeldUntil(
      pacing, 1, 10, [] {}, [&] { probe.takenUpTo = 0; });

  // Within the budget packets go at once; the one that would pass it waits
  // until enough of the oldest are taken, in order, while another client is
  // not held by them.
  for (uint32_t sequence = 1; sequence <= 4; ++sequence) {
    ASSERT_TRUE(pacing.admit(1, 250)) << sequence;
    pacing.offered(1, sequence, 250);
  }
  ExpectHeldUntil(
      pacing, 1, 250, [&] { EXPECT_TRUE(pacing.admit(2, 250)); }, [&] { probe.takenUpTo = 1; });
}

TEST(StreamPacing, APacketWaitsWhileItsClientsRepliesWaitUnsentAtTheMark) {
  Probe probe;
  StreamPacing pacing(probe.probes(), kLimits);
  probe.setUnsent(1, 100);
  ExpectHeldUntil(
      pacing, 1, 10, [&] { EXPECT_TRUE(pacing.admit(2, 10)) << "held by another client's replies"; },
      [&] { probe.setUnsent(1, 99); });
}

TEST(StreamPacing, AWaitEndsUnadmittedWhenTheProgramStopsTakingPackets) {
  Probe probe;
  StreamPacing pacing(probe.probes(), kLimits);
  probe.setUnsent(1, 1000);
  ExpectHeldUntil(
      pacing, 1, 10, [] {}, [&] { probe.taking = false; }, false);
}

TEST(StreamPacing, AClientForgottenStartsAfreshUnderItsId) {
  Probe probe;
  StreamPacing pacing(probe.probes(), kLimits);
  ASSERT_TRUE(pacing.admit(7, 1000));
  pacing.offered(7, 0, 1000);
  pacing.forget(7);
  // Nothing it handed over before counts against a new connection that
  // comes to have the same id.
  auto next = admitAsync(pacing, 7, 1000);
  ASSERT_EQ(next.wait_for(kReleased), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace orvane
