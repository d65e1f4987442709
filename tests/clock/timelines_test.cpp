// MIDI clock timelines: tempo and beat from ticks, outliers, transport,
// staleness and the fallback of the source "midi".
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "clock/super_clock.h"
#include "fake_time.h"

namespace orvane {
namespace {

using test::FakeTime;

class TimelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = test::makeClock(time_);
    // Staleness is swept by hand here, between steps the tests choose.
    clock_->stopSessionWorker();
    clock_->setTimelinesChangedCallback([this] { changes_.fetch_add(1); });
  }

  // MIDI timestamps run in their own time base, 3 s behind Link time.
  uint64_t midiStamp() const { return static_cast<uint64_t>(time_.micros.load() - 3000000); }

  // Advances time by interval and delivers one tick.
  void tick(int32_t id, int64_t interval) {
    time_.advanceMicros(interval);
    clock_->onMidiClockTick(id, midiStamp());
  }

  FakeTime time_;
  std::unique_ptr<SuperClock> clock_;
  std::atomic<int> changes_{0};
};

TEST_F(TimelinesTest, TicksAtAKnownRateGiveTheTempoAndBeat) {
  struct Case {
    const char* port;
    double bpm;
  };
  const Case cases[] = {{"Ninety", 90.0}, {"OneTwenty", 120.0}, {"OneTwentyFive", 125.0}, {"TwoHundred", 200.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const int32_t id = clock_->addMidiClockTimeline(c.port, nullptr);
    ASSERT_GE(id, 1);
    clock_->setTimelineTransport(id, kTimelineStart, 0.0);
    const double interval = 6e7 / (c.bpm * 24.0);
    // 49 ticks on the grid (timestamps rounded to whole microseconds).
    double ideal = 0.0;
    int64_t sent = 0;
    int64_t firstTickLink = 0;
    for (int k = 0; k <= 48; ++k) {
      const int64_t next = std::llround(ideal);
      tick(id, k == 0 ? 1000 : next - sent);
      if (k == 0) firstTickLink = time_.micros.load();
      sent = next;
      ideal += interval;
    }
    EXPECT_NEAR(clock_->timelineTempo(id), c.bpm, 0.01);
    // The first tick after start is beat 0, the 25th beat 1, the 49th beat 2.
    EXPECT_NEAR(clock_->timelineBeatAtTime(id, firstTickLink, 4.0), 0.0, 1e-3);
    EXPECT_NEAR(clock_->timelineBeatAtTime(id, time_.micros.load(), 4.0), 2.0, 1e-9);
    EXPECT_NEAR(clock_->timelinePhaseAtTime(id, time_.micros.load(), 1.5), 0.5, 1e-9);
    const int64_t beat3 = clock_->timelineTimeAtBeat(id, 3.0, 4.0);
    EXPECT_NEAR(static_cast<double>(beat3 - time_.micros.load()), 24 * interval, 1.0);
    EXPECT_TRUE(clock_->timelineIsPlaying(id));
    EXPECT_TRUE(clock_->timelinePositionKnown(id));
  }
}

TEST_F(TimelinesTest, ANewTimelineAnnouncesItselfThenItsFirstTempos) {
  const int32_t id = clock_->addMidiClockTimeline("Port A", "Synth A");
  ASSERT_EQ(id, 1);
  EXPECT_EQ(changes_.load(), 1);  // created
  tick(id, 0);
  EXPECT_EQ(changes_.load(), 2);  // first tick: 60 BPM, announced since nothing was before
  EXPECT_DOUBLE_EQ(clock_->timelineTempo(id), 60.0);
  tick(id, 20833);
  EXPECT_EQ(changes_.load(), 3);  // second tick: one 120 BPM interval measured
  EXPECT_NEAR(clock_->timelineTempo(id), 120.0, 0.01);
  tick(id, 20834);
  EXPECT_EQ(changes_.load(), 3);  // same tempo: quiet
}

TEST_F(TimelinesTest, OutliersAreRejectedUntilThreeInARowRestartTheWindow) {
  const int32_t id = clock_->addMidiClockTimeline("Drum", nullptr);
  clock_->setTimelineTransport(id, kTimelineStart, 0.0);
  tick(id, 0);
  for (int k = 0; k < 12; ++k) tick(id, 20000);  // 125 BPM
  ASSERT_DOUBLE_EQ(clock_->timelineTempo(id), 125.0);

  struct Step {
    int64_t interval;
    double tempoAfter;
  };
  const Step steps[] = {
      {40000, 125.0},                                  // one late tick: an outlier, not measured
      {20000, 125.0},                                  // back on the grid
      {1000, 125.0},                                   // duplicate 1 ms later: not measured
      {19000, 125.0},                                  // the rest of that interval: below the mean, an outlier
      {20000, 125.0}, {40000, 125.0},                  // three long intervals in a row: the tempo really halved
      {40000, 125.0}, {40000, 62.5},  {300000, 62.5},  // 300 ms (below 10 BPM) is never measured
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.interval);
    tick(id, s.interval);
    EXPECT_DOUBLE_EQ(clock_->timelineTempo(id), s.tempoAfter);
  }
}

TEST_F(TimelinesTest, EveryTickCountsTowardTheBeatIncludingDuplicates) {
  const int32_t id = clock_->addMidiClockTimeline("Keys", nullptr);
  clock_->setTimelineTransport(id, kTimelineStart, 0.0);
  tick(id, 0);
  for (int k = 0; k < 11; ++k) tick(id, 20000);
  EXPECT_DOUBLE_EQ(clock_->timelineBeatAtTime(id, time_.micros.load(), 4.0), 11.0 / 24.0);
  tick(id, 1000);  // a duplicate still advances the count by 1/24
  EXPECT_DOUBLE_EQ(clock_->timelineBeatAtTime(id, time_.micros.load(), 4.0), 12.0 / 24.0);

  // Song position: the next tick is the given beat.
  clock_->setTimelineTransport(id, kTimelineSongPosition, 16.0);
  tick(id, 20000);
  EXPECT_DOUBLE_EQ(clock_->timelineBeatAtTime(id, time_.micros.load(), 4.0), 16.0);
  clock_->setTimelineTransport(id, kTimelineStop, 0.0);
  EXPECT_FALSE(clock_->timelineIsPlaying(id));
  EXPECT_EQ(clock_->timelineTransportTime(id), time_.micros.load());
}

TEST_F(TimelinesTest, LosingTheClockSourceFallsBackToTheNextLiveTimeline) {
  const int32_t a = clock_->addMidiClockTimeline("A", nullptr);
  const int32_t b = clock_->addMidiClockTimeline("B", nullptr);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  EXPECT_EQ(clock_->findTimeline("midi"), a);

  // A falls silent; B keeps ticking.
  for (int k = 0; k < 80; ++k) tick(b, 20000);  // 1.6 s
  const int before = changes_.load();
  clock_->sweepStaleTimelines();
  EXPECT_GT(changes_.load(), before);
  EXPECT_EQ(clock_->findTimeline("midi"), b);

  std::vector<TimelineInfo> list = clock_->timelines();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "link");
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[1].id, "midi:A");
  EXPECT_FALSE(list[1].active);
  EXPECT_TRUE(list[1].stale);
  EXPECT_FALSE(list[1].current);
  EXPECT_EQ(list[2].id, "midi:B");
  EXPECT_TRUE(list[2].current);

  // Everything silent: "midi" falls back to the lowest timeline in use.
  time_.advanceMicros(2000000);
  clock_->sweepStaleTimelines();
  EXPECT_EQ(clock_->findTimeline("midi"), a);

  // A tick revives A and announces it even though its tempo is unchanged.
  const int revive = changes_.load();
  tick(a, 0);
  EXPECT_EQ(changes_.load(), revive + 1);
  EXPECT_EQ(clock_->findTimeline("midi"), a);
  EXPECT_TRUE(clock_->timelines()[1].active);
}

TEST_F(TimelinesTest, ANinthPortTakesTheOldestStaleSlotOrNone) {
  for (int k = 1; k <= 8; ++k) {
    ASSERT_EQ(clock_->addMidiClockTimeline(("P" + std::to_string(k)).c_str(), nullptr), k);
  }
  EXPECT_EQ(clock_->addMidiClockTimeline("P9", nullptr), -1);

  // P3 goes stale first, then everything else except P5.
  time_.advanceMicros(1600000);
  for (int k = 1; k <= 8; ++k) {
    if (k != 3) clock_->setTimelineTransport(k, 99, 0.0);  // any message keeps a port alive
  }
  clock_->sweepStaleTimelines();
  time_.advanceMicros(1600000);
  clock_->setTimelineTransport(5, 99, 0.0);
  clock_->sweepStaleTimelines();

  EXPECT_EQ(clock_->addMidiClockTimeline("P9", nullptr), 3);
  EXPECT_EQ(clock_->findTimeline("midi:P3"), -1);
  EXPECT_EQ(clock_->findTimeline("midi:P9"), 3);
}

TEST_F(TimelinesTest, IdsWithoutATimelineBehaveAsSixtyBpmFromLinkTimeZero) {
  const int32_t ids[] = {5, -1, 9};
  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_DOUBLE_EQ(clock_->timelineBeatAtTime(id, 3000000, 4.0), 3.0);
    EXPECT_DOUBLE_EQ(clock_->timelinePhaseAtTime(id, 3000000, 2.0), 1.0);
    EXPECT_EQ(clock_->timelineTimeAtBeat(id, 2.0, 4.0), 2000000);
    EXPECT_DOUBLE_EQ(clock_->timelineTempo(id), 60.0);
    EXPECT_FALSE(clock_->timelineIsPlaying(id));
    EXPECT_FALSE(clock_->timelinePositionKnown(id));
    EXPECT_EQ(clock_->timelineTransportTime(id), 0);
  }
  // Finding never creates; acquiring does.
  EXPECT_EQ(clock_->findTimeline("midi:Nobody"), -1);
  EXPECT_EQ(clock_->timelines().size(), 1u);
  EXPECT_EQ(clock_->acquireTimeline("midi:Nobody"), 1);
  EXPECT_EQ(clock_->findTimeline("midi:Nobody"), 1);
  EXPECT_EQ(clock_->acquireTimeline("midi:"), -1);
  EXPECT_EQ(clock_->acquireTimeline("link"), 0);
  EXPECT_EQ(clock_->acquireTimeline("tape"), -1);
}

}  // namespace
}  // namespace orvane
