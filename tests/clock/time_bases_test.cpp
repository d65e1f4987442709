// Time bases: NTP conversion, the audio timebase's drift tracker, and the
// audio clock snapshot under a concurrent reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock_state.h"
#include "clock/super_clock.h"
#include "engine/services/shared_segment_layout.h"
#include "fake_time.h"
#include "fixtures/engine_area_fixture.h"

namespace orvane {
namespace {

using test::FakeTime;
using test::makeClock;

TEST(TimeBases, NtpConversionOfKnownInstants) {
  struct Case {
    const char* instant;
    int64_t system100ns;
    double ntpSeconds;
    int64_t ntpMicros;
  };
  const Case cases[] = {
      {"1970-01-01 (system epoch)", 0, 2208988800.0, 2208988800000000},
      {"one second later", 10000000, 2208988801.0, 2208988801000000},
      {"2000-01-01", 946684800LL * 10000000, 3155673600.0, 3155673600000000},
      {"2023-11-14 22:13:20.25", 17000000002500000, 3908988800.25, 3908988800250000},
      {"2036-02-07 06:28:16, NTP era 1", 2085978496LL * 10000000, 4294967296.0, 4294967296000000},
      {"1969-12-31 23:59:59.5", -5000000, 2208988799.5, 2208988799500000},
  };
  FakeTime time;
  auto clock = makeClock(time);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instant);
    time.system100ns = c.system100ns;
    EXPECT_EQ(clock->wallClockNow(), c.ntpSeconds);
    EXPECT_EQ(clock->wallClockNtpMicros().count, c.ntpMicros);
    EXPECT_EQ(ntpMicrosFromSystemTime(c.system100ns), c.ntpMicros);
  }
}

TEST(TimeBases, LinkAndNtpMicrosConvertThroughTheCurrentOffset) {
  FakeTime time;
  time.system100ns = 17000000000000000;  // NTP 3908988800 s
  time.micros = 5000000;
  auto clock = makeClock(time);
  const int64_t wall = 3908988800000000;
  EXPECT_EQ(clock->linkNowMicros().count, 5000000);
  struct Case {
    int64_t link;
    int64_t ntp;
  };
  const Case cases[] = {{5000000, wall}, {6500000, wall + 1500000}, {0, wall - 5000000}, {-1000000, wall - 6000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(clock->linkMicrosToNtpMicros(LinkMicros{c.link}).count, c.ntp) << c.link;
    EXPECT_EQ(clock->ntpMicrosToLinkMicros(NtpMicros{c.ntp}).count, c.link) << c.ntp;
  }
  // A hostile time wraps instead of overflowing.
  EXPECT_EQ(clock->ntpMicrosToLinkMicros(NtpMicros{INT64_MAX}).count,
            static_cast<int64_t>(uint64_t{5000000} + uint64_t{INT64_MAX} - static_cast<uint64_t>(wall)));
}

TEST(TimeBases, SamplePositionWordTruncatesAndConvertsLargeValuesAsUnsigned) {
  struct Case {
    double position;
    uint64_t word;
  };
  const Case cases[] = {
      {0.0, 0},
      {1.9, 1},
      {48000.5, 48000},
      {9223372036854775808.0, uint64_t{1} << 63},
      {9223372036854777856.0, (uint64_t{1} << 63) + 2048},
      {std::nan(""), uint64_t{1} << 63},
  };
  for (const Case& c : cases) EXPECT_EQ(samplePositionFromDouble(c.position), c.word) << c.position;
}

// The drift reports are read back from the engine log's OUT ring, where the
// audio thread posts them.
using AudioTimebaseDrift = test::EngineAreaTest;

TEST_F(AudioTimebaseDrift, ReportsReachTheEngineLogAtMostOncePerMinuteWithTheHitsSinceTheLast) {
  FakeTime time;
  const int64_t start = 17000000000000000;
  time.system100ns = start;
  auto clock = makeClock(time);
  engine_set_audio_thread(true);
  const double rate = 48000.0;
  clock->reanchor(0.0, rate);

  // Each block: the audio time t (seconds) and how far the wall clock runs
  // ahead of it; the base follows 1 % of every error.
  struct Block {
    double t;
    int64_t wallAhead100ns;
    const char* report;  // expected new log line, or null
  };
  const Block blocks[] = {
      {1, 200000,
       "DRIFT: wall clock +20.0ms from audio timebase, re-converging (peak 20.0ms, 1 hits since last "
       "report, 1 total)"},
      {30, 200000, nullptr},
      {60, 200000, nullptr},  // 59 s after the first report: counted, not reported
      {61, 200000,
       "DRIFT: wall clock +19.4ms from audio timebase, re-converging (peak 19.8ms, 3 hits since last "
       "report, 4 total)"},
      {62, 0, nullptr},  // within the tolerance: no hit
      {200, 200000,
       "DRIFT: wall clock +19.2ms from audio timebase, re-converging (peak 19.2ms, 1 hits since "
       "last report, 5 total)"},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.t);
    time.system100ns = start + static_cast<int64_t>(b.t) * 10000000 + b.wallAhead100ns;
    clock->advanceAudioTimebase(b.t * rate, rate);
    const std::vector<std::string> expected =
        b.report != nullptr ? std::vector<std::string>{b.report} : std::vector<std::string>{};
    EXPECT_EQ(TakeOutLog(), expected);
  }
  EXPECT_EQ(metrics->debugTextsPosted.load(), 3u);
}

TEST(AudioTimebase, FrozenTimebaseFollowsOnlyTheSampleCount) {
  FakeTime time;
  auto clock = makeClock(time);
  clock->setTimebaseFrozen(true);
  const double rate = 44100.0;
  clock->reanchor(0.0, rate);
  const double base = clock->audioTimebaseNow();
  time.system100ns += 36000LL * 10000000;  // the wall clock jumps an hour
  EXPECT_EQ(clock->advanceAudioTimebase(rate * 2, rate), base + 2.0);
  EXPECT_EQ(clock->audioTimebaseNow(), base + 2.0);
  // A rate that is not positive leaves the timebase where it was.
  EXPECT_EQ(clock->advanceAudioTimebase(rate * 3, 0.0), base + 2.0);
}

TEST(AudioTimebase, HostTimeEstimatorStartsExactlyAndThenSmooths) {
  FakeTime time;
  time.micros = 1000000;
  auto clock = makeClock(time);
  clock->reanchor(0.0, 48000.0);
  // Rate 0: the current Link time, and the estimator stays unset.
  EXPECT_EQ(clock->hostTimeForSample(480.0, 0.0).count, 1000000);
  EXPECT_EQ(clock->hostTimeForSample(48000.0, 48000.0).count, 1000000);  // offset set exactly: 0
  time.micros = 2001000;                                                 // one second of samples later, 1 ms late
  EXPECT_EQ(clock->hostTimeForSample(96000.0, 48000.0).count, 2000010);  // 1 % of the 1 ms error
}

TEST(AudioClockSnapshot, ReaderNeverSeesATornSnapshot) {
  FakeTime time;
  auto clock = makeClock(time);
  AudioClockSnapshot snapshot{};
  clock->attachAudioClockBlock(&snapshot);

  // The writer runs until the reader has copied plenty of snapshots, so the
  // two overlap however the threads are scheduled.
  const uint64_t minimumReads = 100000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> torn{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      AudioClockSnapshot copy{};
      if (!tryReadAudioClockSnapshot(snapshot, &copy)) continue;
      reads.fetch_add(1, std::memory_order_relaxed);
      if (copy.sequence == 0) continue;  // nothing published yet
      // Every field of block k is derived from k.
      const uint64_t k = copy.samplePosition / 128;
      const bool consistent =
          copy.samplePosition % 128 == 0 && copy.sampleRate == 48000 && copy.latencySamples == k % 1000 &&
          copy.outputNtp == static_cast<double>(k) * 0.5 + static_cast<double>(k % 1000) / 48000.0 &&
          copy.sequence % 2 == 0 && copy.sequence == 2 * (k + 1);
      if (!consistent) torn.fetch_add(1, std::memory_order_relaxed);
    }
  });
  uint64_t k = 0;
  for (; k < 1000 || reads.load(std::memory_order_relaxed) < minimumReads; ++k) {
    clock->publishAudioClock(static_cast<double>(k * 128), 48000.0, static_cast<double>(k) * 0.5,
                             static_cast<uint32_t>(k % 1000));
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(torn.load(), 0u);
  const AudioClockSnapshot last = readAudioClockSnapshot(snapshot);
  EXPECT_EQ(last.samplePosition, (k - 1) * 128);
  EXPECT_EQ(clock->samplePosition(), (k - 1) * 128);

  // Rate 0: the position word moves, the snapshot and its sequence do not.
  clock->publishAudioClock(7.0, 0.0, 1.0, 0);
  EXPECT_EQ(clock->samplePosition(), 7u);
  EXPECT_EQ(readAudioClockSnapshot(snapshot).sequence, last.sequence);
  clock->attachAudioClockBlock(nullptr);
}

TEST(ClockState, AttachingMovesTheStateAndLaterWritesGoToTheBlock) {
  FakeTime time;
  auto clock = makeClock(time);
  clock->setTempo(90.0);
  clock->setStartStopSync(true);
  ClockState block{};
  clock->attachSharedState(&block);
  EXPECT_EQ(clock->sharedState(), &block);
  EXPECT_EQ(block.tempo, 90.0);
  EXPECT_EQ(block.flags, kClockStartStopSync);
  clock->setTempo(0.25);  // held to the session's lowest tempo
  EXPECT_EQ(block.tempo, 20.0);
  clock->setTempo(std::nan(""));  // ignored
  EXPECT_EQ(block.tempo, 20.0);
  // Attaching the current block again copies nothing.
  block.tempo = 77.0;
  clock->attachSharedState(&block);
  EXPECT_EQ(clock->tempo(), 77.0);
}

TEST(ClockState, BeatMetricsFromTheCurrentState) {
  FakeTime time;
  auto clock = makeClock(time);
  ClockState block{};
  clock->attachSharedState(&block);
  EngineMetrics metrics{};
  struct Case {
    double tempo;
    double beatZeroNtp;
    uint32_t playing;
    double ntpNow;
    uint32_t tempoWord, beatWord, phaseWord, playingWord;
  };
  const Case cases[] = {
      {120.0, 1000.0, 1, 1002.75, 120000, 550, 150, 1},  // beat 5.5, phase 1.5
      {0.0, 1000.0, 0, 1002.75, 0, 0, 0, 0},             // no tempo: all zero
      {60.0, 1000.0, 0, 998.5, 60000, 0, 250, 0},        // beat -1.5: phase wraps to 2.5
  };
  for (const Case& c : cases) {
    block.tempo = c.tempo;
    block.beatZeroNtp = c.beatZeroNtp;
    block.playing = c.playing;
    clock->exportBeatMetrics(&metrics, c.ntpNow, 4.0);
    EXPECT_EQ(metrics.tempoX1000.load(), c.tempoWord);
    EXPECT_EQ(metrics.beatX100.load(), c.beatWord);
    EXPECT_EQ(metrics.phaseX100.load(), c.phaseWord);
    EXPECT_EQ(metrics.playing.load(), c.playingWord);
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(ClockState, LinkStatusMetricsFromTheSessionWhileLinkIsOff) {
  // Link is never enabled here: its session state exists without a network.
  test::FakeTime time;
  auto clock = test::makeClock(time);
  clock->setTempo(100.0);
  EngineMetrics metrics;
  std::memset(static_cast<void*>(&metrics), 0xFF, sizeof metrics);
  clock->exportLinkStatus(&metrics, 4.0);
  EXPECT_EQ(metrics.linkPeers.load(), 0u);
  EXPECT_EQ(metrics.linkTempoX1000.load(), 100000u);
  EXPECT_EQ(metrics.linkPlaying.load(), 0u);
  EXPECT_LT(metrics.linkPhaseX100.load(), 400u);  // within the quantum
  EXPECT_EQ(metrics.linkAudioPublished.load(), 0u);
  EXPECT_EQ(metrics.linkAudioSinks.load(), 0u);
  EXPECT_EQ(metrics.linkAudioInChannels.load(), 0u);
  EXPECT_EQ(metrics.linkAudioInShortRenders.load(), 0u);
  // Fields outside the Link status are left alone.
  EXPECT_EQ(metrics.reserved68, 0xFFFFFFFFu);
  EXPECT_EQ(metrics.reserved9C.load(), 0xFFFFFFFFu);
  EXPECT_EQ(metrics.tempoX1000.load(), 0xFFFFFFFFu);

  // Publishing without Link Audio only records the wish.
  clock->setAudioPublished(true);
  EXPECT_TRUE(clock->isAudioPublished());
  EXPECT_EQ(clock->sharedState()->flags & kClockAudioPublished, kClockAudioPublished);
  clock->exportLinkStatus(&metrics, 4.0);
  EXPECT_EQ(metrics.linkAudioPublished.load(), 0u);
  EXPECT_FALSE(clock->linkAudioAvailable());
}

}  // namespace
}  // namespace orvane
