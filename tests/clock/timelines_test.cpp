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
    mClock = test::makeClock(mTime);
    // Staleness is swept by hand here, between steps the tests choose.
    mClock->stopSessionWorker();
    mClock->setTimelinesChangedCallback([this] { mChanges.fetch_add(1); });
  }

  // MIDI timestamps run in their own time base, 3 s behind Link time.
  uint64_t midiStamp() const { return static_cast<uint64_t>(mTime.micros.load() - 3000000); }

  // Advances time by interval and delivers one tick.
  void tick(int32_t id, int64_t interval) {
    mTime.advanceMicros(interval);
    mClock->onMidiClockTick(id, midiStamp());
  }

  FakeTime mTime;
  std::unique_ptr<SuperClock> mClock;
  std::atomic<int> mChanges{0};
};

TEST_F(TimelinesTest, TicksAtAKnownRateGiveTheTempoAndBeat) {
  struct Case {
    const char* port;
    double bpm;
  };
  const Case cases[] = {{"Ninety", 90.0}, {"OneTwenty", 120.0}, {"OneTwentyFive", 125.0}, {"TwoHundred", 200.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const int32_t id = mClock->addMidiClockTimeline(c.port, nullptr);
    ASSERT_GE(id, 1);
    mClock->setTimelineTransport(id, kTimelineStart, 0.0);
    const double interval = 6e7 / (c.bpm * 24.0);
    // 49 ticks on the grid (timestamps rounded to whole microseconds).
    double ideal = 0.0;
    int64_t sent = 0;
    int64_t firstTickLink = 0;
    for (int k = 0; k <= 48; ++k) {
      const int64_t next = std::llround(ideal);
      tick(id, k == 0 ? 1000 : next - sent);
      if (k == 0) firstTickLink = mTime.micros.load();
      sent = next;
      ideal += interval;
    }
    EXPECT_NEAR(mClock->timelineTempo(id), c.bpm, 0.01);
    // The first tick after start is beat 0, the 25th beat 1, the 49th beat 2.
    EXPECT_NEAR(mClock->timelineBeatAtTime(id, LinkMicros{firstTickLink}, 4.0), 0.0, 1e-3);
    EXPECT_NEAR(mClock->timelineBeatAtTime(id, LinkMicros{mTime.micros.load()}, 4.0), 2.0, 1e-9);
    EXPECT_NEAR(mClock->timelinePhaseAtTime(id, LinkMicros{mTime.micros.load()}, 1.5), 0.5, 1e-9);
    const int64_t beat3 = mClock->timelineTimeAtBeat(id, 3.0, 4.0).count;
    EXPECT_NEAR(static_cast<double>(beat3 - mTime.micros.load()), 24 * interval, 1.0);
    EXPECT_TRUE(mClock->timelineIsPlaying(id));
    EXPECT_TRUE(mClock->timelinePositionKnown(id));
  }
}

TEST_F(TimelinesTest, ANewTimelineAnnouncesItselfThenItsFirstTempos) {
  const int32_t id = mClock->addMidiClockTimeline("Port A", "Synth A");
  ASSERT_EQ(id, 1);
  EXPECT_EQ(mChanges.load(), 1);  // created
  tick(id, 0);
  EXPECT_EQ(mChanges.load(), 2);  // first tick: 60 BPM, announced since nothing was before
  EXPECT_DOUBLE_EQ(mClock->timelineTempo(id), 60.0);
  tick(id, 20833);
  EXPECT_EQ(mChanges.load(), 3);  // second tick: one 120 BPM interval measured
  EXPECT_NEAR(mClock->timelineTempo(id), 120.0, 0.01);
  tick(id, 20834);
  EXPECT_EQ(mChanges.load(), 3);  // same tempo: quiet
}

TEST_F(TimelinesTest, OutliersAreRejectedUntilThreeInARowRestartTheWindow) {
  const int32_t id = mClock->addMidiClockTimeline("Drum", nullptr);
  mClock->setTimelineTransport(id, kTimelineStart, 0.0);
  tick(id, 0);
  for (int k = 0; k < 12; ++k) tick(id, 20000);  // 125 BPM
  ASSERT_DOUBLE_EQ(mClock->timelineTempo(id), 125.0);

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
    EXPECT_DOUBLE_EQ(mClock->timelineTempo(id), s.tempoAfter);
  }
}

TEST_F(TimelinesTest, EveryTickCountsTowardTheBeatIncludingDuplicates) {
  const int32_t id = mClock->addMidiClockTimeline("Keys", nullptr);
  mClock->setTimelineTransport(id, kTimelineStart, 0.0);
  tick(id, 0);
  for (int k = 0; k < 11; ++k) tick(id, 20000);
  EXPECT_DOUBLE_EQ(mClock->timelineBeatAtTime(id, LinkMicros{mTime.micros.load()}, 4.0), 11.0 / 24.0);
  tick(id, 1000);  // a duplicate still advances the count by 1/24
  EXPECT_DOUBLE_EQ(mClock->timelineBeatAtTime(id, LinkMicros{mTime.micros.load()}, 4.0), 12.0 / 24.0);

  // Song position: the next tick is the given beat.
  mClock->setTimelineTransport(id, kTimelineSongPosition, 16.0);
  tick(id, 20000);
  EXPECT_DOUBLE_EQ(mClock->timelineBeatAtTime(id, LinkMicros{mTime.micros.load()}, 4.0), 16.0);
  mClock->setTimelineTransport(id, kTimelineStop, 0.0);
  EXPECT_FALSE(mClock->timelineIsPlaying(id));
  EXPECT_EQ(mClock->timelineTransportTime(id).count, mTime.micros.load());
}

TEST_F(TimelinesTest, LosingTheClockSourceFallsBackToTheNextLiveTimeline) {
  const int32_t a = mClock->addMidiClockTimeline("A", nullptr);
  const int32_t b = mClock->addMidiClockTimeline("B", nullptr);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  EXPECT_EQ(mClock->findTimeline("midi"), a);

  // A falls silent; B keeps ticking.
  for (int k = 0; k < 80; ++k) tick(b, 20000);  // 1.6 s
  const int before = mChanges.load();
  mClock->sweepStaleTimelines();
  EXPECT_GT(mChanges.load(), before);
  EXPECT_EQ(mClock->findTimeline("midi"), b);

  std::vector<TimelineInfo> list = mClock->timelines();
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
  mTime.advanceMicros(2000000);
  mClock->sweepStaleTimelines();
  EXPECT_EQ(mClock->findTimeline("midi"), a);

  // A tick revives A and announces it even though its tempo is unchanged.
  const int revive = mChanges.load();
  tick(a, 0);
  EXPECT_EQ(mChanges.load(), revive + 1);
  EXPECT_EQ(mClock->findTimeline("midi"), a);
  EXPECT_TRUE(mClock->timelines()[1].active);
}

TEST_F(TimelinesTest, ANinthPortTakesTheOldestStaleSlotOrNone) {
  for (int k = 1; k <= 8; ++k) {
    ASSERT_EQ(mClock->addMidiClockTimeline(std::string("P").append(std::to_string(k)).c_str(), nullptr), k);
  }
  EXPECT_EQ(mClock->addMidiClockTimeline("P9", nullptr), -1);

  // P3 goes stale first, then everything else except P5.
  mTime.advanceMicros(1600000);
  for (int k = 1; k <= 8; ++k) {
    if (k != 3) mClock->setTimelineTransport(k, 99, 0.0);  // any message keeps a port alive
  }
  mClock->sweepStaleTimelines();
  mTime.advanceMicros(1600000);
  mClock->setTimelineTransport(5, 99, 0.0);
  mClock->sweepStaleTimelines();

  EXPECT_EQ(mClock->addMidiClockTimeline("P9", nullptr), 3);
  EXPECT_EQ(mClock->findTimeline("midi:P3"), -1);
  EXPECT_EQ(mClock->findTimeline("midi:P9"), 3);
}

TEST_F(TimelinesTest, IdsWithoutATimelineBehaveAsSixtyBpmFromLinkTimeZero) {
  const int32_t ids[] = {5, -1, 9};
  for (int32_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_DOUBLE_EQ(mClock->timelineBeatAtTime(id, LinkMicros{3000000}, 4.0), 3.0);
    EXPECT_DOUBLE_EQ(mClock->timelinePhaseAtTime(id, LinkMicros{3000000}, 2.0), 1.0);
    EXPECT_EQ(mClock->timelineTimeAtBeat(id, 2.0, 4.0).count, 2000000);
    EXPECT_DOUBLE_EQ(mClock->timelineTempo(id), 60.0);
    EXPECT_FALSE(mClock->timelineIsPlaying(id));
    EXPECT_FALSE(mClock->timelinePositionKnown(id));
    EXPECT_EQ(mClock->timelineTransportTime(id).count, 0);
  }
  // Finding never creates; acquiring does.
  EXPECT_EQ(mClock->findTimeline("midi:Nobody"), -1);
  EXPECT_EQ(mClock->timelines().size(), 1u);
  EXPECT_EQ(mClock->acquireTimeline("midi:Nobody"), 1);
  EXPECT_EQ(mClock->findTimeline("midi:Nobody"), 1);
  EXPECT_EQ(mClock->acquireTimeline("midi:"), -1);
  EXPECT_EQ(mClock->acquireTimeline("link"), 0);
  EXPECT_EQ(mClock->acquireTimeline("tape"), -1);
}

}  // namespace
}  // namespace orvane
