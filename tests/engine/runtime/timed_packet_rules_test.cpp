// The rules of what a flush does to a timed packet, one table for every
// store: the scheduler cancels by them what it holds, as a writer's hand
// drops by them what it holds (held_bundles_test.cpp).
#include "engine/runtime/timed_packet_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/runtime/engine_scheduler.h"
#include "test-tools/osc_client.h"

namespace orvane {
namespace {

struct FlushRow {
  std::vector<test::OscArg> args;  // of "/sched/flush"
  std::vector<TimedKind> cancelled;
};

TEST(TimedPacketRules, AFlushCancelsTheKindsOfItsOwnTagWhereverTheyWait) {
  const std::vector<FlushRow> rows{
      {{}, {TimedKind::Scheduled}},
      {{test::OscArg::string("")}, {TimedKind::Scheduled}},
      {{test::OscArg::string("default")}, {TimedKind::Scheduled}},
      {{test::OscArg::string("synth")}, {TimedKind::Bundle}},
      {{test::OscArg::string("clock")}, {TimedKind::ClockTick}},
      {{test::OscArg::string("other")}, {}},
  };
  const std::vector<TimedKind> kinds{TimedKind::Bundle, TimedKind::Scheduled, TimedKind::ClockTick};
  const test::Bytes payload = test::message("/sync", {test::OscArg::int32(1)});
  for (const FlushRow& row : rows) {
    const test::Bytes flush = test::message("/sched/flush", row.args);
    SCOPED_TRACE(row.args.empty() ? std::string("no tag") : "\"" + row.args[0].asText() + "\"");
    scheduler_reset();
    for (const TimedKind kind : kinds)
      ASSERT_TRUE(scheduler_insert(NtpTime::fromBits(uint64_t{1} << 40), timed_tag_of(kind), 1, payload.data(),
                                   static_cast<uint32_t>(payload.size())));
    (void)handle_sched_flush(nullptr, nullptr, flush.data(), static_cast<uint32_t>(flush.size()));
    std::vector<TimedKind> left;
    engine_scheduler().forEachWaiting([&](const Scheduler::Event& e) { left.push_back(*timed_kind_of_tag(e.tag)); });
    for (const TimedKind kind : kinds) {
      const bool cancelled = std::find(row.cancelled.begin(), row.cancelled.end(), kind) != row.cancelled.end();
      EXPECT_EQ(std::find(left.begin(), left.end(), kind) == left.end(), cancelled) << static_cast<int>(kind);
      const uint32_t tag = row.args.empty() || row.args[0].asText().empty() ? kScheduleTagDefault
                                                                            : schedule_tag_hash(row.args[0].asText());
      EXPECT_EQ(flush_cancels(tag, kind), cancelled) << static_cast<int>(kind);
    }
  }
  scheduler_reset();
}

// A client's packet as a timed one: a bundle with a time tag, a "/schedule"
// (what the scheduler holds of it is its inner packet); not what runs at
// once or a "/schedule" whose time is no time.
TEST(TimedPacketRules, AClientsPacketIsTimedByItsTagOrItsSchedule) {
  const test::Bytes sync = test::message("/sync", {test::OscArg::int32(1)});
  const auto bundled = test::bundle(uint64_t{1} << 40, {sync});
  const auto timed = timed_packet_of(bundled.data(), static_cast<uint32_t>(bundled.size()));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->kind, TimedKind::Bundle);
  EXPECT_EQ(timed->held.size(), bundled.size());
  const test::Bytes scheduled =
      test::message("/schedule", {test::OscArg::int64(int64_t{1} << 40), test::OscArg::blob(sync)});
  const auto inner = timed_packet_of(scheduled.data(), static_cast<uint32_t>(scheduled.size()));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->kind, TimedKind::Scheduled);
  EXPECT_EQ(std::vector<uint8_t>(inner->held.begin(), inner->held.end()), sync);
  const auto atOnce = test::bundle(1, {sync});
  EXPECT_FALSE(timed_packet_of(atOnce.data(), static_cast<uint32_t>(atOnce.size())));
  EXPECT_FALSE(timed_packet_of(sync.data(), static_cast<uint32_t>(sync.size())));
  const test::Bytes negative = test::message("/schedule", {test::OscArg::float64(-1.0), test::OscArg::blob(sync)});
  EXPECT_FALSE(timed_packet_of(negative.data(), static_cast<uint32_t>(negative.size())));
}

}  // namespace
}  // namespace orvane
