// Link Audio through the clock: the SuperClock operations for inputs and
// sinks on the in-process backend, publishing the main output and user
// sinks, a sink played back into an input across sample rates (checked
// sample by sample against link_audio_reference.h), the metrics the hub
// feeds, and what a build without Link Audio answers.
#include <gtest/gtest.h>

#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clock/clock_core.h"
#include "clock/in_process_link_audio.h"
#include "clock/link_audio_hub.h"
#include "clock/link_audio_samples.h"
#include "clock/link_session.h"
#include "clock/super_clock.h"
#include "engine/services/shared_segment_layout.h"
#include "link_audio_reference.h"

namespace orvane {
namespace {

// At 120 bpm a beat lasts half a second, so 48000 Hz audio runs 24000 frames to the beat. The beat
// arithmetic in the loopback and constant-signal tests below rests on this value.
constexpr double kTempo = 120.0;         // Link's session tempo, never changed here
constexpr uint64_t kT0 = 5'000'000'000;  // a Link time, microseconds

// A clock whose Link Audio is the in-process backend; backend() stays valid
// while the clock lives.
struct ClockWithLinkAudio {
  // The raw pointer is taken before the move, because afterwards the backend is reached only
  // through the clock that owns it. Tests use that pointer to add peer channels, deliver buffers
  // and collect commits, and must not touch it once the clock is gone.
  ClockWithLinkAudio() {
    auto owned = std::make_unique<InProcessLinkAudio>();
    backend = owned.get();
    SuperClock::Options options;
    options.linkAudio = std::move(owned);
    clock = std::make_unique<SuperClock>(std::move(options));
    clock->stopSessionWorker();
  }
  InProcessLinkAudio* backend = nullptr;
  std::unique_ptr<SuperClock> clock;
};

// One "peer/channel@bus" string per input, in the order the clock lists them, so comparing the
// whole vector checks order as well as content: "Peer A/Drums@4" is the pair that starts at bus 4.
std::vector<std::string> InputRows(SuperClock& clock) {
  std::vector<std::string> rows;
  for (const LinkAudioInputInfo& i : clock.linkAudioInputs())
    rows.push_back(i.peerName + "/" + i.channelName + "@" + std::to_string(i.bus));
  return rows;
}

// One string per sink holding name, first bus, channel count and activity: "A@5x1-" is sink A on
// bus 5 with one channel, inactive, and a trailing plus means active.
std::vector<std::string> SinkRows(SuperClock& clock) {
  std::vector<std::string> rows;
  for (const LinkAudioSinkInfo& s : clock.linkAudioSinks())
    rows.push_back(s.name + "@" + std::to_string(s.bus) + "x" + std::to_string(s.channels) + (s.active ? "+" : "-"));
  return rows;
}

TEST(LinkAudioClock, ListsTheSessionsChannels) {
  ClockWithLinkAudio c;
  const LinkAudioId drums = c.backend->addPeerChannel("Peer A", "Drums");
  c.backend->addPeerChannel("Peer B", "Bass");
  const std::vector<LinkAudioChannelInfo> list = c.clock->linkAudioChannels();
  ASSERT_EQ(list.size(), 2u);
  char hex[17];
  // Each pass writes two digits and a terminator that the next pass overwrites. The last one ends
  // at hex[16], which is why eight identifier bytes need 17 characters.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", drums[i]);
  EXPECT_EQ(list[0].channelId, hex);
  EXPECT_EQ(list[0].channelName, "Drums");
  EXPECT_EQ(list[0].peerName, "Peer A");
  EXPECT_EQ(list[0].peerId.size(), 16u);
  EXPECT_EQ(list[0].peerId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(list[1].peerName, "Peer B");
  EXPECT_NE(list[0].peerId, list[1].peerId);
}

TEST(LinkAudioClock, InputsAddMoveRemoveAndRefuseOverlappingPairs) {
  ClockWithLinkAudio c;
  SuperClock& clock = *c.clock;
  c.backend->addPeerChannel("Peer A", "Drums");
  c.backend->addPeerChannel("Peer A", "Bass");
  c.backend->addPeerChannel("Peer B", "Keys");

  // An input occupies its bus and the next one, so an accepted row needs both free. The list is
  // compared after refused rows too, which shows that a refusal leaves the earlier inputs as they
  // were, including the one a failed move named.
  struct Row {
    const char* peer;
    const char* channel;
    int32_t bus;
    bool accepted;
    std::vector<std::string> list;  // after the row
    const char* why;
  };
  // Rows run in order against one clock.
  const std::vector<Row> rows = {
      {"Peer A", "Drums", 4, true, {"Peer A/Drums@4"}, "first input"},
      {"Peer A", "Bass", 3, false, {"Peer A/Drums@4"}, "pair 3-4 overlaps 4-5"},
      {"Peer A", "Bass", 4, false, {"Peer A/Drums@4"}, "the same pair"},
      {"Peer A", "Bass", 5, false, {"Peer A/Drums@4"}, "pair 5-6 overlaps 4-5"},
      {"Peer A", "Bass", 6, true, {"Peer A/Drums@4", "Peer A/Bass@6"}, "6-7 is free"},
      {"Peer B", "Keys", 2, true, {"Peer A/Drums@4", "Peer A/Bass@6", "Peer B/Keys@2"}, "2-3 is free"},
      {"Peer A", "Drums", 10, true, {"Peer A/Drums@10", "Peer A/Bass@6", "Peer B/Keys@2"}, "the same names move"},
      {"Peer A", "Drums", 7, false, {"Peer A/Drums@10", "Peer A/Bass@6", "Peer B/Keys@2"}, "a move onto another pair"},
      {"Peer A", "Keys", 20, false, {"Peer A/Drums@10", "Peer A/Bass@6", "Peer B/Keys@2"}, "no such channel"},
      {"Peer C", "Drums", 20, false, {"Peer A/Drums@10", "Peer A/Bass@6", "Peer B/Keys@2"}, "no such peer"},
      {"Peer A", "Drums", -1, false, {"Peer A/Drums@10", "Peer A/Bass@6", "Peer B/Keys@2"}, "a negative bus"},
      {"Peer A", "Drums", INT32_MIN, false, {"Peer A/Drums@10", "Peer A/Bass@6", "Peer B/Keys@2"}, "the most negative"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(clock.addLinkAudioInput(r.peer, r.channel, r.bus), r.accepted) << r.why;
    EXPECT_EQ(InputRows(clock), r.list) << r.why;
  }
  EXPECT_FALSE(clock.addLinkAudioInput(nullptr, "Drums", 30));
  EXPECT_FALSE(clock.addLinkAudioInput("Peer A", nullptr, 30));
  // A move keeps the subscription; three inputs, three subscriptions.
  EXPECT_EQ(c.backend->subscriptionCount(), 3u);

  // Latency: refused outside [0, 2] s, for names without an input, and for
  // a value that is not a number.
  EXPECT_TRUE(clock.setLinkAudioInputLatency("Peer A", "Bass", 2.0));
  EXPECT_TRUE(clock.setLinkAudioInputLatency("Peer B", "Keys", 0.0));
  EXPECT_FALSE(clock.setLinkAudioInputLatency("Peer A", "Bass", 2.5));
  EXPECT_FALSE(clock.setLinkAudioInputLatency("Peer A", "Bass", -0.01));
  EXPECT_FALSE(clock.setLinkAudioInputLatency("Peer A", "Bass", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(clock.setLinkAudioInputLatency("Peer A", "Keys", 0.1));
  EXPECT_FALSE(clock.setLinkAudioInputLatency(nullptr, "Keys", 0.1));
  const std::vector<LinkAudioInputInfo> infos = clock.linkAudioInputs();
  // Drums still has the latency it was created with, 0.05 s, even though it was moved to another
  // bus. Bass keeps 2.0 because the refused values after it changed nothing.
  EXPECT_EQ(infos[0].latency, 0.05);
  EXPECT_EQ(infos[1].latency, 2.0);
  EXPECT_EQ(infos[2].latency, 0.0);
  EXPECT_EQ(infos[0].state, kLinkAudioInputWaiting);

  // The peer publishes its channel anew (a new identifier): adding the same
  // names again subscribes to the new channel.
  const std::vector<LinkAudioChannel> before = c.backend->channels();
  // This index relies on Drums being the first channel added, and so the first one listed.
  c.backend->removePeerChannel(before[0].channelId);
  const LinkAudioId renewed = c.backend->addPeerChannel("Peer A", "Drums");
  EXPECT_TRUE(clock.addLinkAudioInput("Peer A", "Drums", 10));
  // Still three: the subscription to the vanished channel was replaced, not joined by a fourth.
  // The two deliveries below confirm it, with one taker under the new identifier and none under
  // the old.
  EXPECT_EQ(c.backend->subscriptionCount(), 3u);
  LinkAudioReceived nothing;
  EXPECT_EQ(c.backend->deliver(renewed, nothing), 1u);
  EXPECT_EQ(c.backend->deliver(before[0].channelId, nothing), 0u);

  clock.removeLinkAudioInput("Peer A", "Bass");
  // Removing with a null name is accepted and takes nothing away, as the two remaining rows show.
  clock.removeLinkAudioInput(nullptr, "Bass");
  EXPECT_EQ(InputRows(clock), (std::vector<std::string>{"Peer A/Drums@10", "Peer B/Keys@2"}));
  EXPECT_EQ(c.backend->subscriptionCount(), 2u);
  clock.clearLinkAudioInputs();
  EXPECT_TRUE(clock.linkAudioInputs().empty());
  EXPECT_EQ(c.backend->subscriptionCount(), 0u);
}

// Sinks are keyed by name: adding a known name replaces that sink but keeps its position in the
// list, and the backend's count shows that the old one does not linger beside it.
TEST(LinkAudioClock, SinksAddReplaceAndRemoveByName) {
  ClockWithLinkAudio c;
  SuperClock& clock = *c.clock;
  EXPECT_TRUE(clock.addLinkAudioSink("A", 0, 2));
  EXPECT_TRUE(clock.addLinkAudioSink("B", 3, 1));
  EXPECT_TRUE(clock.addLinkAudioSink("A", 5, 1));  // replaces A in its place
  EXPECT_EQ(SinkRows(clock), (std::vector<std::string>{"A@5x1-", "B@3x1-"}));
  EXPECT_EQ(c.backend->sinkCount(), 2u) << "the replaced sink was released";
  // A sink has one or two channels, a non-null name and a bus that is not negative. Each refusal
  // here breaks one of these rules, and the count afterwards shows that none of them left a sink
  // behind.
  EXPECT_FALSE(clock.addLinkAudioSink("C", 0, 0));
  EXPECT_FALSE(clock.addLinkAudioSink("C", 0, 3));
  EXPECT_FALSE(clock.addLinkAudioSink(nullptr, 0, 1));
  EXPECT_FALSE(clock.addLinkAudioSink("C", -2, 2));
  EXPECT_EQ(clock.linkAudioSinks().size(), 2u);
  // The sinks are channels of this peer.
  std::set<std::string> names;
  for (const LinkAudioChannelInfo& ch : clock.linkAudioChannels()) names.insert(ch.peerName + "/" + ch.channelName);
  EXPECT_EQ(names, (std::set<std::string>{"Orvane/A", "Orvane/B"}));
  clock.removeLinkAudioSink("A");
  clock.removeLinkAudioSink(nullptr);
  clock.removeLinkAudioSink("none");
  EXPECT_EQ(SinkRows(clock), (std::vector<std::string>{"B@3x1-"}));
  EXPECT_EQ(c.backend->sinkCount(), 1u);
}

TEST(LinkAudioClock, PublishesSinksWhoseBusesExist) {
  ClockWithLinkAudio c;
  SuperClock& clock = *c.clock;
  constexpr uint32_t kFrames = 4;
  constexpr int32_t kBuses = 4;
  // Bus b holds the values row b.
  const float values[kBuses][kFrames] = {
      {1.0f, -1.0f, 0.5f, 0.0f},
      {-0.5f, 2.0f, -3.0f, 0.25f},
      {0.1f, 0.2f, 0.3f, 0.4f},
      {-0.1f, -0.2f, 1.0f / 32768, 1.5f / 32768},
  };
  // Buses lie one after another in a single block, so frame i of bus b is at b * frames + i. With
  // four frames, bus 2 starts at index 8.
  std::vector<float> buses(&values[0][0], &values[0][0] + kBuses * kFrames);
  ASSERT_TRUE(clock.addLinkAudioSink("last pair", 3, 2));         // needs bus 4: skipped
  ASSERT_TRUE(clock.addLinkAudioSink("second-last pair", 2, 2));  // buses 2 and 3
  ASSERT_TRUE(clock.addLinkAudioSink("main pair", 0, 2));
  // Three sinks name bus 3, which is allowed: sinks only read the buses, so they may share them,
  // whereas two inputs may not overlap.
  ASSERT_TRUE(clock.addLinkAudioSink("mono last", 3, 1));

  const uint64_t host = kT0 + 1234;
  clock.publishSinks(buses.data(), kFrames, kBuses, 44100, host, 4.0);
  const std::vector<InProcessLinkAudio::Commit> commits = c.backend->takeCommits();
  // Four sinks, three commits: buses 0 to 3 exist, and the sink that needs bus 4 is left out. The
  // others commit in the order they were added, which the table below depends on.
  ASSERT_EQ(commits.size(), 3u);
  const struct {
    const char* sink;
    uint32_t channels;
    // Channels are interleaved, left then right. A sample is the float times 32768, rounded and
    // held to the int16 range: 0.1 gives 3276.8 and so 3277, 1.5 / 32768 gives 2, 1.0 and 2.0 both
    // give 32767, and -3.0 gives -32768.
    std::vector<int16_t> samples;
  } want[] = {
      {"second-last pair", 2, {3277, -3277, 6554, -6554, 9830, 1, 13107, 2}},
      {"main pair", 2, {32767, -16384, -32768, 32767, 16384, -32768, 0, 8192}},
      {"mono last", 1, {-3277, -6554, 1, 2}},
  };
  for (size_t i = 0; i < commits.size(); ++i) {
    SCOPED_TRACE(want[i].sink);
    EXPECT_EQ(commits[i].sink, want[i].sink);
    EXPECT_EQ(commits[i].channels, want[i].channels);
    EXPECT_EQ(commits[i].frames, kFrames);
    EXPECT_EQ(commits[i].sampleRate, 44100u);
    EXPECT_EQ(commits[i].samples, want[i].samples);
    // Stamped with the block's beat on the shared grid.
    EXPECT_EQ(commits[i].stamp.beat, clock.beatAtTime(LinkMicros{static_cast<int64_t>(host)}, 4.0));
    EXPECT_EQ(commits[i].stamp.quantum, 4.0);
    EXPECT_EQ(commits[i].stamp.tempo, kTempo);
    EXPECT_EQ(commits[i].stamp.hostTime, static_cast<int64_t>(host));
  }
  // The skipped sink stays inactive, while the three that had their buses turn active with this
  // block.
  EXPECT_EQ(SinkRows(clock),
            (std::vector<std::string>{"last pair@3x2-", "second-last pair@2x2+", "main pair@0x2+", "mono last@3x1+"}));

  // A block of 4096 frames fills a one-channel sink's buffer exactly and
  // overflows a two-channel one's: only the one-channel sink publishes, yet
  // every sink gave a buffer.
  std::vector<float> big(4096 * kBuses, 0.25f);
  clock.publishSinks(big.data(), 4096, kBuses, 48000, host, 4.0);
  const std::vector<InProcessLinkAudio::Commit> bigCommits = c.backend->takeCommits();
  ASSERT_EQ(bigCommits.size(), 1u);
  EXPECT_EQ(bigCommits[0].sink, "mono last");
  EXPECT_EQ(bigCommits[0].frames, 4096u);
  // Activity follows the handing out of a buffer, not the commit, so both two-channel sinks keep
  // their plus although 2 * 4096 samples did not fit. The sink that lacks bus 4 is still inactive.
  EXPECT_EQ(SinkRows(clock),
            (std::vector<std::string>{"last pair@3x2-", "second-last pair@2x2+", "main pair@0x2+", "mono last@3x1+"}));

  // Sinks that give no buffer publish nothing and show inactive.
  c.backend->setSinksGiveBuffers(false);
  clock.publishSinks(buses.data(), kFrames, kBuses, 44100, host, 4.0);
  EXPECT_TRUE(c.backend->takeCommits().empty());
  EXPECT_EQ(SinkRows(clock),
            (std::vector<std::string>{"last pair@3x2-", "second-last pair@2x2-", "main pair@0x2-", "mono last@3x1-"}));

  // Nothing for no buses at all.
  c.backend->setSinksGiveBuffers(true);
  clock.publishSinks(nullptr, kFrames, kBuses, 44100, host, 4.0);
  clock.publishSinks(buses.data(), kFrames, 0, 44100, host, 4.0);
  EXPECT_TRUE(c.backend->takeCommits().empty());

  EngineMetrics metrics{};
  clock.exportLinkStatus(&metrics, 4.0);
  // All four sinks are counted, whether or not they could publish. The published metric stays 0
  // despite the commits above, because it concerns the main output and not user sinks.
  EXPECT_EQ(metrics.linkAudioSinks.load(), 4u);
  EXPECT_EQ(metrics.linkAudioPublished.load(), 0u);
}

// The hub on its own, so that the main sink can exist without enabling
// Link (which would reach the network).
class MainSinkTest : public ::testing::Test {
 protected:
  MainSinkTest() : mCore(ClockTimeSources{}), mSession(mCore, nullptr, "Orvane", mBackend), mHub(mBackend, mSession) {}

  // Members are built in the order of declaration and destroyed in reverse. The session is built
  // from the core and the backend, and the hub from the backend and the session, so this order
  // must stay as it is.
  InProcessLinkAudio mBackend;
  ClockCore mCore;
  LinkSession mSession;
  LinkAudioHub mHub;
  // The hub writes its published flag into the state it is handed, so the test can read the bit
  // here next to the hub's own answer.
  ClockState mState = kInitialClockState;
};

TEST_F(MainSinkTest, PublishesTheMainOutputWhileOnAndLinked) {
  const float left[3] = {1.0f, 0.5f, -1.0f};
  const float right[3] = {-0.5f, 0.0f, 0.999f};

  // Link off: only the flag.
  mHub.setAudioPublished(true, mState, false);
  EXPECT_TRUE(mHub.isAudioPublished());
  EXPECT_EQ(mState.flags & kClockAudioPublished, kClockAudioPublished);
  EXPECT_FALSE(mHub.hasMainSink());
  EXPECT_FALSE(mHub.publishMainOutput(left, right, 3, 48000, kT0, 4.0));
  // Link enabled later: "Main" appears.
  mHub.restoreMainSink();
  // The hub remembered that publishing was on, so restoring needs no second call to switch it on.
  // The publishing checks that follow are meaningless without this sink, hence the assertion.
  ASSERT_TRUE(mHub.hasMainSink());
  EXPECT_EQ(mBackend.channels().at(0).channelName, "Main");

  ASSERT_TRUE(mHub.publishMainOutput(left, right, 3, 48000, kT0, 4.0));
  // A null right channel makes the commit mono; it is not treated as a silent second channel.
  ASSERT_TRUE(mHub.publishMainOutput(left, nullptr, 3, 44100, kT0 + 100, 4.0));
  std::vector<InProcessLinkAudio::Commit> commits = mBackend.takeCommits();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].sink, "Main");
  EXPECT_EQ(commits[0].channels, 2u);
  // Left and right alternate: frame 2 is -1.0 and 0.999, which become -32768 and 32735 (0.999 *
  // 32768 = 32735.2).
  EXPECT_EQ(commits[0].samples, (std::vector<int16_t>{32767, -16384, 16384, 0, -32768, 32735}));
  EXPECT_EQ(commits[0].stamp.beat, mSession.beatAtTime(static_cast<int64_t>(kT0), 4.0));
  EXPECT_EQ(commits[1].channels, 1u);
  EXPECT_EQ(commits[1].sampleRate, 44100u);
  EXPECT_EQ(commits[1].samples, (std::vector<int16_t>{32767, 16384, -32768}));
  // The count numbers the commits of one sink starting from 1, and goes on across changes of
  // channel count and sample rate.
  EXPECT_EQ(commits[1].count, 2u);

  // 4096 frames: one channel fits the sink's buffer, two do not.
  std::vector<float> big(4096, 0.5f);
  EXPECT_TRUE(mHub.publishMainOutput(big.data(), nullptr, 4096, 48000, kT0, 4.0));
  EXPECT_FALSE(mHub.publishMainOutput(big.data(), big.data(), 4096, 48000, kT0, 4.0));
  EXPECT_FALSE(mHub.publishMainOutput(nullptr, nullptr, 3, 48000, kT0, 4.0));
  mBackend.setSinksGiveBuffers(false);
  EXPECT_FALSE(mHub.publishMainOutput(left, right, 3, 48000, kT0, 4.0));
  mBackend.setSinksGiveBuffers(true);
  // Of the four calls since commits were last taken, only the mono one with 4096 frames got
  // through. The others failed for size, for a missing left channel and for want of a buffer.
  EXPECT_EQ(mBackend.takeCommits().size(), 1u);

  EngineMetrics metrics{};
  mHub.exportStatus(&metrics);
  EXPECT_EQ(metrics.linkAudioPublished.load(), 1u);

  // Off (Link on) takes every user sink with it; on again makes only Main.
  ASSERT_TRUE(mHub.addSink("user", 0, 2));
  mHub.setAudioPublished(false, mState, true);
  EXPECT_EQ(mState.flags & kClockAudioPublished, 0u);
  EXPECT_FALSE(mHub.hasMainSink());
  EXPECT_TRUE(mHub.sinks().empty());
  EXPECT_EQ(mBackend.sinkCount(), 0u);
  // With Link already on, switching publishing on creates the main sink at once; with Link off, as
  // at the start of this test, it had to wait for restoreMainSink. User sinks dropped earlier do
  // not come back.
  mHub.setAudioPublished(true, mState, true);
  EXPECT_TRUE(mHub.hasMainSink());
  EXPECT_TRUE(mHub.sinks().empty());
  EXPECT_EQ(mBackend.sinkCount(), 1u);

  // A visibility change drops everything but keeps the flag.
  ASSERT_TRUE(mHub.addSink("user", 0, 2));
  mHub.dropAll();
  EXPECT_FALSE(mHub.hasMainSink());
  EXPECT_TRUE(mHub.isAudioPublished());
  EXPECT_EQ(mBackend.sinkCount(), 0u);
  mHub.exportStatus(&metrics);
  // The metric follows the main sink and not the flag: publishing is still switched on here, yet
  // it reads 0.
  EXPECT_EQ(metrics.linkAudioPublished.load(), 0u);
}

// Buses the hub marked written.
std::vector<uint32_t> gWrittenBuses;
// The render calls this with nothing but a bus number, so the numbers are gathered in a variable
// outside the test. It has to be cleared before each render whose buses are checked.
void NoteWritten(uint32_t bus) { gWrittenBuses.push_back(bus); }

// Rates are in Hz and blocks in frames. The rates are doubles so that dividing a frame count by
// them keeps the fraction of a second.
struct LoopbackCase {
  const char* name;
  double senderRate;
  double receiverRate;
  uint32_t senderBlock;
  uint32_t receiverBlock;
};

TEST(LinkAudioClock, SinkPlaysBackIntoAnInputAcrossSampleRates) {
  // One clock publishes a user sink at one rate and renders it back as an
  // input at another; the input must match the reference rendering of the
  // very buffers the sink committed, on the beats Link gives both sides.
  const LoopbackCase cases[] = {
      {"44.1 kHz sink into a 48 kHz input", 44100, 48000, 128, 128},
      {"48 kHz sink into a 44.1 kHz input", 48000, 44100, 128, 64},
      {"48 kHz both ways", 48000, 48000, 256, 128},
  };
  for (const LoopbackCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    ClockWithLinkAudio c;
    SuperClock& clock = *c.clock;
    // The sink must come first, because an input is refused while its channel does not exist. The
    // input then finds the sink under this clock's own peer name, reads what buses 0 and 1 sent
    // and plays it on buses 2 and 3.
    ASSERT_TRUE(clock.addLinkAudioSink("Loop", 0, 2));
    ASSERT_TRUE(clock.addLinkAudioInput(c.backend->peerName().c_str(), "Loop", 2));

    // The fixed seed makes each run send the same noise, and staying within 0.9 keeps the
    // conversion to int16 from clipping.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    std::vector<float> sendBuses(2 * lc.senderBlock);
    const uint32_t rb = lc.receiverBlock;
    // Five buses leave two before the input's pair and one after it, so a write outside the pair
    // would show on either side.
    std::vector<float> receiveBuses(5 * rb);
    std::vector<test::ReferenceBuffer> sent;
    test::ReferenceInputRenderer reference;
    std::vector<double> wantLeft, wantRight;
    const auto micros = [](double seconds) { return static_cast<uint64_t>(std::floor(seconds * 1e6)); };

    uint64_t senderBlocks = 0;
    int rendered = 0;
    int silent = 0;
    const int kBlocks = static_cast<int>(lc.receiverRate / rb);  // one second
    for (int r = 0; r < kBlocks; ++r) {
      const uint64_t receiveTime = kT0 + micros(r * rb / lc.receiverRate);
      // The sender runs 10 ms ahead of the receiver.
      for (;;) {
        // The sender's clock is its own block count, so the loop sends as many blocks as are due.
        // At 44100 Hz a block of 128 lasts about 2902 microseconds, so the first round sends four,
        // at 0, 2902, 5804 and 8707; the next, at 11609, lies beyond the 10000 lead.
        const uint64_t sendTime = kT0 + micros(senderBlocks * lc.senderBlock / lc.senderRate);
        if (sendTime > receiveTime + 10000) break;
        for (float& s : sendBuses) s = noise(random);
        clock.publishSinks(sendBuses.data(), lc.senderBlock, 2, static_cast<int32_t>(lc.senderRate), sendTime, 4.0);
        ++senderBlocks;
        for (const InProcessLinkAudio::Commit& commit : c.backend->takeCommits()) {
          ASSERT_EQ(commit.stamp.beat, clock.beatAtTime(LinkMicros{static_cast<int64_t>(sendTime)}, 4.0));
          ASSERT_EQ(commit.frames, lc.senderBlock);
          test::ReferenceBuffer b;
          for (size_t i = 0; i < commit.frames; ++i) {
            // The sink converted the buses it was given.
            ASSERT_EQ(commit.samples[2 * i], linkAudioSampleFromFloat(sendBuses[i]));
            ASSERT_EQ(commit.samples[2 * i + 1], linkAudioSampleFromFloat(sendBuses[lc.senderBlock + i]));
            // The reference is fed the rounded int16 values and not the original floats, since
            // those are what the input receives; otherwise the rounding would show up as an error.
            b.left.push_back(commit.samples[2 * i] / 32768.0);
            b.right.push_back(commit.samples[2 * i + 1] / 32768.0);
          }
          b.beginBeat = commit.stamp.beat;
          // The end comes from the frame count, for example 128 / 44100 * 2 = 0.0058 beats, while
          // the next buffer's begin comes from a time cut to whole microseconds. The two can
          // therefore differ slightly where buffers meet.
          b.endBeat = b.beginBeat + commit.frames / lc.senderRate * kTempo / 60.0;
          sent.push_back(std::move(b));
        }
      }

      // 7 lies outside the noise, so a bus nobody wrote is easy to tell. It also shows that the
      // input replaces the contents of its pair and does not add to them.
      std::fill(receiveBuses.begin(), receiveBuses.end(), 7.f);
      gWrittenBuses.clear();
      clock.renderLinkAudioInputs(receiveBuses.data(), rb, 5, static_cast<uint32_t>(lc.receiverRate), receiveTime,
                                  &NoteWritten);
      // The pair is reported as written in each round, the silent ones at the start included.
      EXPECT_EQ(gWrittenBuses, (std::vector<uint32_t>{2, 3}));
      const int64_t end = static_cast<int64_t>(receiveTime) + static_cast<int64_t>(rb / lc.receiverRate * 1e6);
      // The reference gets its start and end beats from the same clock, with the end cut to whole
      // microseconds. A result of 0 marks the block as silent.
      const uint32_t want = reference.render(sent, sent.size(), kTempo,
                                             clock.beatAtTime(LinkMicros{static_cast<int64_t>(receiveTime)}, 4.0),
                                             clock.beatAtTime(LinkMicros{end}, 4.0), rb, &wantLeft, &wantRight);
      (want == 0 ? silent : rendered) += 1;
      for (uint32_t i = 0; i < rb; ++i) {
        ASSERT_NEAR(receiveBuses[2 * rb + i], wantLeft[i], 1e-6) << "block " << r << " frame " << i;
        ASSERT_NEAR(receiveBuses[3 * rb + i], wantRight[i], 1e-6) << "block " << r << " frame " << i;
        // Buses other than the input's pair keep what they held.
        ASSERT_EQ(receiveBuses[i], 7.f);
        ASSERT_EQ(receiveBuses[4 * rb + i], 7.f);
      }
    }
    // Silent for the 50 ms latency, then never again: the beats Link stamps
    // are rounded, and the gaps that leaves between buffers stop nothing.
    EXPECT_LE(silent, static_cast<int>(0.05 * lc.receiverRate / rb) + 2);
    EXPECT_EQ(rendered + silent, kBlocks);

    EngineMetrics metrics{};
    clock.exportLinkStatus(&metrics, 4.0);
    // The hub must count as short exactly the blocks the reference found silent, which ties the
    // metric to the audio compared above.
    EXPECT_EQ(metrics.linkAudioInShortRenders.load(), static_cast<uint32_t>(silent));
    EXPECT_EQ(metrics.linkAudioInChannels.load(), 2u);
    EXPECT_EQ(metrics.linkAudioInSampleRate.load(), static_cast<uint32_t>(lc.senderRate));
    EXPECT_NEAR(metrics.linkAudioInMaxBufferMs.load(), 50 + 10, 10);
    // The field is unsigned but carries a signed deviation, so it is cast back first. A 44100 Hz
    // sender into 48000 Hz gives about -81250 ppm, and the reverse about +88435.
    EXPECT_NEAR(static_cast<int32_t>(metrics.linkAudioInRatePpm.load()), (lc.senderRate / lc.receiverRate - 1) * 1e6,
                1500);
    EXPECT_EQ(metrics.linkAudioSinks.load(), 1u);
    const std::vector<LinkAudioInputInfo> info = clock.linkAudioInputs();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].state, kLinkAudioInputReceiving);
    // One buffer arrived for each block sent, and the single sum below covers lost, duplicate and
    // overflowing buffers together.
    EXPECT_EQ(info[0].received, senderBlocks);
    EXPECT_EQ(info[0].lost + info[0].duplicates + info[0].overflows, 0u);
  }
}

TEST(LinkAudioClock, RendersNothingWhenItCannot) {
  ClockWithLinkAudio c;
  SuperClock& clock = *c.clock;
  const LinkAudioId id = c.backend->addPeerChannel("Peer", "Ch");
  ASSERT_TRUE(clock.addLinkAudioInput("Peer", "Ch", 1));
  // 512 stereo frames of 8192, which is 0.25 in float. A constant signal lets the last checks
  // expect one exact value in both channels.
  std::vector<int16_t> samples(2 * 512, 8192);
  LinkAudioReceived b;
  b.samples = samples.data();
  b.frames = 512;
  b.channels = 2;
  b.sampleRate = 48000;
  b.tempo = kTempo;
  b.sessionId = c.backend->sessionId();
  // Each buffer covers 512 / 24000 = 0.0213 beats, so twenty reach from 0.5 to about 0.073 beats
  // before kT0. With the 50 ms latency, which is 0.1 beats, a block of 128 frames rendered at kT0
  // falls inside that stretch.
  for (uint64_t m = 0; m < 20; ++m) {
    b.count = m + 1;
    b.beginBeat = clock.beatAtTime(LinkMicros{static_cast<int64_t>(kT0)}, 4.0) - 0.5 + m * 512 / 24000.0;
    c.backend->deliver(id, b);
  }
  // A pair past the last bus is skipped; blocks over 4096 frames render
  // nothing; either way the buses keep what they held.
  std::vector<float> buses(3 * 8192, 7.f);
  // The input holds buses 1 and 2, so with two buses its pair does not fit. Index 128 is the first
  // frame of bus 1, which would have changed first. The null callback is accepted in all these
  // calls.
  clock.renderLinkAudioInputs(buses.data(), 128, 2, 48000, kT0, nullptr);
  EXPECT_EQ(buses[128], 7.f);
  clock.renderLinkAudioInputs(buses.data(), 8192, 3, 48000, kT0, nullptr);
  EXPECT_EQ(buses[8192], 7.f);
  clock.renderLinkAudioInputs(nullptr, 128, 3, 48000, kT0, nullptr);
  // A fitting pair renders the constant.
  clock.renderLinkAudioInputs(buses.data(), 128, 3, 48000, kT0, nullptr);
  // These are frame 100 of bus 1 and of bus 2, at 128 frames to a bus.
  EXPECT_EQ(buses[128 + 100], 0.25f);
  EXPECT_EQ(buses[256 + 100], 0.25f);
}

// Sends the request through the command handler and flattens the reply into its address and
// arguments, parted by spaces. Arguments that are not strings are read as int32, so another type
// would throw. The result is empty if no reply comes, and the callback must run before the handler
// returns, since the text is returned right after.
std::string CapabilitiesReply(SuperClock& clock) {
  char packet[64];
  osc::OutboundPacketStream out(packet, sizeof packet);
  out << osc::BeginMessage("/clock/capabilities/get") << osc::EndMessage;
  std::string reply;
  clock.handleClockCommand(out.Data(), static_cast<uint32_t>(out.Size()), [&](const char* data, uint32_t size) {
    osc::ReceivedMessage m{osc::ReceivedPacket(data, static_cast<osc::osc_bundle_element_size_t>(size))};
    reply = m.AddressPattern();
    for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it) {
      reply += ' ';
      reply += it->IsString() ? std::string(it->AsString()) : std::to_string(it->AsInt32());
    }
  });
  return reply;
}

TEST(LinkAudioClock, WithoutLinkAudioEveryOperationSaysSo) {
  SuperClock clock;  // the product's backend
  clock.stopSessionWorker();
  EXPECT_FALSE(clock.linkAudioAvailable());
  EXPECT_EQ(CapabilitiesReply(clock), "/clock/capabilities.reply link 1 link_audio 0 midi 1");
  EXPECT_TRUE(clock.linkAudioChannels().empty());
  EXPECT_FALSE(clock.addLinkAudioInput("Peer", "Ch", 0));
  EXPECT_FALSE(clock.addLinkAudioSink("Out", 0, 2));
  EXPECT_TRUE(clock.linkAudioSinks().empty());
  EXPECT_TRUE(clock.linkAudioInputs().empty());
  EXPECT_FALSE(clock.setLinkAudioInputLatency("Peer", "Ch", 0.1));
  // The published flag is kept even without Link Audio, but it produces no sink, so publishing the
  // main output still reports false.
  clock.setAudioPublished(true);
  EXPECT_TRUE(clock.isAudioPublished());
  const float block[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_FALSE(clock.publishMainOutput(block, nullptr, 4, 48000, 0, 4.0));
  std::vector<float> buses(8, 3.f);
  clock.renderLinkAudioInputs(buses.data(), 4, 2, 48000, 0, nullptr);
  EXPECT_EQ(buses, std::vector<float>(8, 3.f));
  EngineMetrics metrics;
  // Filling the metrics with ones first means a field the export leaves alone would read
  // 4294967295. The zeros expected below must therefore have been written. On failure the message
  // gives the field's byte offset in the struct.
  std::memset(static_cast<void*>(&metrics), 0xFF, sizeof metrics);
  clock.exportLinkStatus(&metrics, 4.0);
  for (const std::atomic<uint32_t>* field :
       {&metrics.linkAudioInChannels, &metrics.linkAudioInSampleRate, &metrics.linkAudioInShortRenders,
        &metrics.linkAudioInMaxBufferMs, &metrics.linkAudioInRatePpm, &metrics.linkAudioPublished,
        &metrics.linkAudioSinks})
    EXPECT_EQ(field->load(), 0u) << (reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&metrics));

  // The same query against a clock with the in-process backend shows that link_audio follows the
  // backend and that the other two capabilities do not change.
  ClockWithLinkAudio c;
  EXPECT_EQ(CapabilitiesReply(*c.clock), "/clock/capabilities.reply link 1 link_audio 1 midi 1");
}

}  // namespace
}  // namespace orvane
