// The MIDI clock generator against the engine's scheduler, with times the
// test chooses: where the 24 ticks of a beat fall, which block takes them,
// and the bounds that keep the audio thread's flush cheap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/engine_scheduler.h"
#include "midi/midi_clock_generator.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {
namespace {

constexpr double kT = 3'908'900'000.25;  // an NTP time in seconds

struct Scheduled {
  uint64_t bits;
  std::string port;
};

// Everything the scheduler holds, in time order, emptied.
std::vector<Scheduled> drainScheduler() {
  std::vector<Scheduled> all;
  while (!engine_scheduler().empty()) {
    const Scheduler::Event e = scheduler_pop();
    EXPECT_EQ(e.tag, kScheduleTagMidiClock);
    EXPECT_EQ(e.sourceId, 0u);
    const auto m = osc_codec::osc_decode_message(std::span(e.payload, e.length));
    EXPECT_TRUE(m && m->address == "/midi/clock/tick" && m->args.size() == 1);
    all.push_back({e.time.bits, m ? m->args[0].asText() : ""});
    scheduler_release(e.slot);
  }
  return all;
}

uint64_t ntpBits(double seconds) {
  NtpTime t;
  EXPECT_TRUE(NtpTime::fromSeconds(seconds, &t));
  return t.bits;
}

class MidiClockGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override { scheduler_reset(); }
  void TearDown() override { scheduler_reset(); }
  MidiClockGenerator generator{4 * MidiClockGenerator::kTicksPerBeat};
};

TEST_F(MidiClockGeneratorTest, ABeatIsTwentyFourTicksSpreadOverIt) {
  ASSERT_EQ(generator.queueBeat(kT, "*", 0.5), MidiClockGenerator::QueueResult::Queued);
  generator.flushDue(kT + 0.5);
  const auto ticks = drainScheduler();
  ASSERT_EQ(ticks.size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(ticks[i].bits, ntpBits(static_cast<double>(i) * 0.5 / 24.0 + kT)) << i;
    EXPECT_EQ(ticks[i].port, "*");
  }
  EXPECT_EQ(generator.pending(), 0u);

  // No duration: all 24 at now; a negative one puts them before now.
  ASSERT_EQ(generator.queueBeat(kT, "p", 0.0), MidiClockGenerator::QueueResult::Queued);
  ASSERT_EQ(generator.queueBeat(kT, "p", -0.24), MidiClockGenerator::QueueResult::Queued);
  // Horizon kT - 0.195: only the last four ticks before now are due.
  generator.flushDue(kT - 0.205);
  EXPECT_EQ(generator.pending(), 44u);
  generator.flushDue(kT);
  EXPECT_EQ(drainScheduler().size(), 48u);
  EXPECT_EQ(generator.pending(), 0u);
}

TEST_F(MidiClockGeneratorTest, ATickTenMillisecondsAheadGoesInThisBlockOneMicrosecondLaterInTheNext) {
  ASSERT_EQ(generator.queueBeat(kT + 0.01, "a", 0.0), MidiClockGenerator::QueueResult::Queued);
  ASSERT_EQ(generator.queueBeat(kT + 0.01 + 1e-6, "b", 0.0), MidiClockGenerator::QueueResult::Queued);
  generator.flushDue(kT);
  auto ticks = drainScheduler();
  ASSERT_EQ(ticks.size(), 24u);
  EXPECT_EQ(ticks.front().port, "a");
  EXPECT_EQ(generator.pending(), 24u);
  generator.flushDue(kT + 64.0 / 48000.0);
  ticks = drainScheduler();
  ASSERT_EQ(ticks.size(), 24u);
  EXPECT_EQ(ticks.front().port, "b");
}

TEST_F(MidiClockGeneratorTest, AHeldLockLeavesTheTicksForTheNextBlock) {
  ASSERT_EQ(generator.queueBeat(kT, "*", 0.5), MidiClockGenerator::QueueResult::Queued);
  {
    std::lock_guard<std::mutex> held(generator.mutex());
    generator.flushDue(kT + 1.0);
  }
  EXPECT_TRUE(drainScheduler().empty());
  EXPECT_EQ(generator.pending(), 24u);
  generator.clear();
  generator.flushDue(kT + 1.0);
  EXPECT_TRUE(drainScheduler().empty());
}

TEST_F(MidiClockGeneratorTest, RefusedBeatsQueueNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using R = MidiClockGenerator::QueueResult;
  EXPECT_EQ(generator.queueBeat(kT, "*", nan), R::BadDuration);
  EXPECT_EQ(generator.queueBeat(kT, "*", inf), R::BadDuration);
  EXPECT_EQ(generator.queueBeat(kT, "*", -inf), R::BadDuration);
  // The tick is one message of at most 128 bytes.
  EXPECT_EQ(generator.queueBeat(kT, std::string(104, 'p'), 0.5), R::PortTooLong);
  EXPECT_EQ(generator.queueBeat(kT, std::string(103, 'p'), 0.5), R::Queued);
  EXPECT_EQ(generator.pending(), 24u);
  // A beat whose last tick (23/24 of it ahead) passes the end of the NTP era
  // would never fall due: refused, however many come.
  const double room = kScheduleLastSecond - kT;
  for (double seconds : {1e297, 1e12, room * 24.0 / 23.0 * 1.001})
    EXPECT_EQ(generator.queueBeat(kT, "*", seconds), R::TooFarAhead) << seconds;
  EXPECT_EQ(generator.queueBeat(kT, "*", room * 24.0 / 23.0 * 0.999), R::Queued);
  EXPECT_EQ(generator.pending(), 48u);
  EXPECT_EQ(generator.droppedBeats(), 0u);
}

// A full list keeps the newest beats: the oldest ticks make room.
TEST_F(MidiClockGeneratorTest, AFullListKeepsTheNewestBeats) {
  using R = MidiClockGenerator::QueueResult;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(generator.queueBeat(kT, "b" + std::to_string(i), 0.5), R::Queued) << i;
  EXPECT_EQ(generator.pending(), 96u);
  EXPECT_EQ(generator.droppedBeats(), 2u);
  generator.flushDue(kT + 1.0);
  std::vector<std::string> ports;
  for (const Scheduled& t : drainScheduler())
    if (ports.empty() || ports.back() != t.port) ports.push_back(t.port);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"b2", "b3", "b4", "b5"}));
  EXPECT_EQ(generator.pending(), 0u);
}

// "/sched/flush clock" reaches the list through the scheduler's flush hook,
// on the audio thread: the next flush or beat empties it first. Other tags
// leave it.
TEST_F(MidiClockGeneratorTest, AScheduleFlushOfTheClockEmptiesTheList) {
  MidiClockGenerator& shared = MidiClockGenerator::instance();
  shared.clear();
  scheduler_set_flush_hook(&MidiClockGenerator::onScheduleFlush);
  const auto flush = [](const std::string& tag) {
    const osc_codec::OscArg args[] = {osc_codec::OscArg::string(tag)};
    const std::vector<uint8_t> packet = osc_codec::osc_encode_message("/sched/flush", args);
    EXPECT_TRUE(handle_sched_flush(nullptr, nullptr, packet.data(), static_cast<uint32_t>(packet.size())));
  };
  ASSERT_EQ(shared.queueBeat(kT, "*", 100.0), MidiClockGenerator::QueueResult::Queued);
  flush("synth");
  shared.flushDue(kT);  // the first tick goes to the scheduler
  EXPECT_EQ(shared.pending(), 23u);
  flush("clock");
  EXPECT_TRUE(drainScheduler().empty()) << "the tick handed over is cancelled";
  shared.flushDue(kT + 200.0);
  EXPECT_EQ(shared.pending(), 0u);
  EXPECT_TRUE(drainScheduler().empty());

  // Flushed before a beat is queued: the beat after it stands.
  ASSERT_EQ(shared.queueBeat(kT, "*", 100.0), MidiClockGenerator::QueueResult::Queued);
  flush("clock");
  ASSERT_EQ(shared.queueBeat(kT, "p", 0.5), MidiClockGenerator::QueueResult::Queued);
  EXPECT_EQ(shared.pending(), 24u);
  shared.flushDue(kT + 200.0);
  const auto ticks = drainScheduler();
  ASSERT_EQ(ticks.size(), 24u);
  EXPECT_EQ(ticks.front().port, "p");
  scheduler_set_flush_hook(nullptr);
  shared.clear();
}

TEST_F(MidiClockGeneratorTest, AFarPastTickIsDueAtOnce) {
  // Before the NTP era: clamped to its start rather than refused.
  ASSERT_EQ(generator.queueBeat(-1.0e12, "*", 0.0), MidiClockGenerator::QueueResult::Queued);
  generator.flushDue(kT);
  const auto ticks = drainScheduler();
  ASSERT_EQ(ticks.size(), 24u);
  EXPECT_EQ(ticks[0].bits, 0u);
  // A time that is no number is refused at the scheduler's door.
  const uint8_t payload[4] = {'/', 'x', 0, 0};
  EXPECT_FALSE(schedule_seconds(std::numeric_limits<double>::quiet_NaN(), kScheduleTagMidiClock, 0, payload, 4));
  EXPECT_TRUE(engine_scheduler().empty());
}

}  // namespace
}  // namespace orvane
