// The Link units and "linkclock" against a fake clock the test sets: the
// tempo clamps, quantum 0 and below, beat requests and forced beats, -1 and
// one message per loss of Link, no published clock, and the command's
// arguments through a real "/cmd".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/services/published_super_clock.h"
#include "fixtures/test_values.h"
#include "ugens/link/link_units.h"
#include "ugens/unit_render.h"
#include "ugens/unit_signal_render.h"

namespace orvane {
namespace {

using test::SignalRender;

using ::orvane::test::kNaN;

// A session the test steers: every call is recorded.
class FakeLink final : public AudioThreadLink {
 public:
  // Both kinds of beat call go into one list, so a test sees their relative order as well as their
  // arguments; `forced` records which method was called.
  struct BeatRequest {
    double beat;
    int64_t at;
    double quantum;
    bool forced;
  };

  bool enabled = true;
  int64_t now = 5'000'000;
  // In BPM, while the unit reports beats per second: 90 reads as 90 / 60 = 1.5.
  double sessionTempo = 90.0;  // what a capture finds
  double phase = 1.25;
  int captures = 0, commits = 0;
  std::vector<std::pair<double, int64_t>> tempos;  // setTempo calls
  // Mutable because phaseAtTime is const and still has to record what it was asked.
  mutable std::vector<double> phaseQuanta;
  std::vector<BeatRequest> beats;
  std::vector<bool> enableRequests;

  bool isEnabled() const override { return enabled; }
  int64_t clockMicros() const override { return now; }
  // Takes a copy of the session's tempo. A later change of sessionTempo stays unseen until the
  // next capture.
  void captureAudioSessionState() override {
    ++captures;
    mCaptured = sessionTempo;
  }
  // Only here does a captured or set tempo reach the session. Without an earlier capture or
  // setTempo there is nothing to write back.
  void commitAudioSessionState() override {
    ++commits;
    if (mCaptured) sessionTempo = *mCaptured;
  }
  // Before a capture this gives -100, about -1.67 beats per second. That matches neither the
  // session's 1.5 nor the -1 for no Link, so a unit that reads without capturing fails its case.
  double tempo() const override { return mCaptured.value_or(-100.0); }
  // Changes the captured copy alone; the session keeps its old tempo until the commit.
  void setTempo(double bpm, int64_t at) override {
    tempos.emplace_back(bpm, at);
    mCaptured = bpm;
  }
  // The phase is the same for every quantum, so the tests judge the quantum by the recorded list.
  // The time must be the clock's current one.
  double phaseAtTime(int64_t at, double quantum) const override {
    EXPECT_EQ(at, now);
    phaseQuanta.push_back(quantum);
    return phase;
  }
  void requestBeatAtTime(double beat, int64_t at, double quantum) override {
    beats.push_back({beat, at, quantum, false});
  }
  void forceBeatAtTime(double beat, int64_t at, double quantum) override { beats.push_back({beat, at, quantum, true}); }
  void requestEnable(bool enable) override { enableRequests.push_back(enable); }

 private:
  std::optional<double> mCaptured;
};

// The source installed in SetUp captures nothing and reaches the fixture's fake through this
// pointer.
FakeLink* gFake = nullptr;

class LinkUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake;
    LinkUnits_SetLinkSource([]() -> AudioThreadLink* { return gFake; });
  }
  void TearDown() override {
    // The source goes first, so that it is no longer installed when the pointer is cleared.
    LinkUnits_SetLinkSource(nullptr);
    gFake = nullptr;
  }

  // The unit's output after each of `blocks` blocks.
  static std::vector<float> Run(SignalRender& r, Unit* unit, int blocks, const std::function<void(int)>& between = {}) {
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
      // `between(b)` runs before block b, so what it changes already shows in out[b].
      if (between) between(b);
      out.push_back(r.Collect(unit, {}, 1)[0][0]);
    }
    return out;
  }

  FakeLink fake;
};

TEST_F(LinkUnits, LinkTempoClampsWhatItSetsAndReportsTheSessionOtherwise) {
  struct Case {
    const char* name;
    float gate, tempo;  // tempo in beats per second
    // 0 can serve as the mark for "nothing set" because the lowest tempo the unit sets is 20.
    double bpmSet;      // 0: nothing set
    float out;
  };
  // The inputs are beats per second: 0.25 x 60 = 15 is raised to 20 and comes out as 20 / 60, and
  // 20 x 60 = 1200 is lowered to 999. Where nothing is set, the output is the session's 90 / 60 =
  // 1.5.
  const std::vector<Case> cases = {
      {"15 BPM is raised to 20", 1.f, 0.25f, 20.0, static_cast<float>(20.0 / 60.0)},
      {"1200 BPM is lowered to 999", 1.f, 20.f, 999.0, static_cast<float>(999.0 / 60.0)},
      {"120 BPM", 1.f, 2.f, 120.0, 2.f},
      {"gate 0 reads the session", 0.f, 2.f, 0.0, 1.5f},
      {"a NaN gate reads the session", kNaN, 2.f, 0.0, 1.5f},
      {"a NaN tempo sets nothing", 1.f, kNaN, 0.0, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning in place clears the records of the last case and keeps the address, so gFake stays
    // valid.
    fake = FakeLink{};
    SignalRender r(64);
    Unit* unit = r.Start({"LinkTempo", {c.gate, c.tempo}, 1, test::Rate::Control}, 0);
    ASSERT_NE(unit, nullptr);
    const std::vector<float> out = Run(r, unit, 3);
    for (float x : out) EXPECT_FLOAT_EQ(x, c.out);
    if (c.bpmSet == 0.0) {
      EXPECT_TRUE(fake.tempos.empty());
      EXPECT_EQ(fake.commits, 0);
    } else {
      // Set in every block (and at construction), at Link's time now.
      ASSERT_EQ(fake.tempos.size(), 4u);
      for (const auto& [bpm, at] : fake.tempos) {
        EXPECT_EQ(bpm, c.bpmSet);
        EXPECT_EQ(at, fake.now);
      }
      EXPECT_EQ(fake.commits, 4);
    }
  }
}

TEST_F(LinkUnits, LinkPhaseAsksWithAQuantumOfAtLeastOneMillionth) {
  // Zero, negative, NaN and too small quanta all become 1e-6. The comparison is between doubles,
  // so a limit held as the float 1e-6f would not pass.
  for (const auto& [quantum, asked] :
       std::vector<std::pair<float, double>>{{4.f, 4.0}, {0.f, 1e-6}, {-3.f, 1e-6}, {kNaN, 1e-6}, {1e-7f, 1e-6}}) {
    SCOPED_TRACE(quantum);
    fake = FakeLink{};
    SignalRender r(64);
    Unit* unit = r.Start({"LinkPhase", {quantum}, 1, test::Rate::Control}, 0);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(Run(r, unit, 2), std::vector<float>(2, 1.25f));
    // One question at construction and one in each of the two blocks.
    ASSERT_EQ(fake.phaseQuanta.size(), 3u);
    for (double q : fake.phaseQuanta) EXPECT_EQ(q, asked);
    EXPECT_EQ(fake.commits, 0) << "reading commits nothing";
  }
}

TEST_F(LinkUnits, LinkJumpRequestsOrForcesTheBeatWhileTheGateIsOpen) {
  SignalRender r(64);
  // The inputs are gate, beat, quantum and force. The gate starts shut, so construction requests
  // nothing.
  Unit* unit = r.Start({"LinkJump", {0.f, 8.f, 4.f, 0.f}, 1, test::Rate::Control}, 0);
  ASSERT_NE(unit, nullptr);
  // Gate shut, open (request), open and forced with quantum 0, shut again.
  const std::vector<float> out = Run(r, unit, 4, [&](int b) {
    const float gate[] = {0.f, 1.f, 1.f, 0.f};
    (void)r.h.Set(SignalRender::kSynth, "p0", gate[b]);
    // Forcing with quantum 0 shows that the lower limit of 1e-6 holds for jumps too.
    if (b == 2) {
      (void)r.h.Set(SignalRender::kSynth, "p3", 1.f);
      (void)r.h.Set(SignalRender::kSynth, "p2", 0.f);
    }
  });
  EXPECT_EQ(out, std::vector<float>(4, 0.f));
  // Blocks 1 and 2 each give a call although the gate stays open between them: the unit acts on an
  // open gate, not on its rise.
  ASSERT_EQ(fake.beats.size(), 2u);
  EXPECT_EQ(fake.beats[0].beat, 8.0);
  EXPECT_EQ(fake.beats[0].at, fake.now);
  EXPECT_EQ(fake.beats[0].quantum, 4.0);
  EXPECT_FALSE(fake.beats[0].forced);
  EXPECT_TRUE(fake.beats[1].forced);
  EXPECT_EQ(fake.beats[1].quantum, 1e-6);
  EXPECT_EQ(fake.commits, 2);
}

TEST_F(LinkUnits, WithoutLinkEachUnitWritesMinusOneAndSaysSoOncePerLoss) {
  struct Case {
    const char* unit;
    std::vector<float> params;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"LinkTempo", {1.f, 2.f}, "Error: Link not active, can not access tempo\n"},
      {"LinkPhase", {4.f}, "Error: Link not active, can not access phase\n"},
      {"LinkJump", {1.f, 0.f, 4.f, 0.f}, "Error: Link not active, can not jump\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    fake = FakeLink{};
    // Link is off before the unit starts, so construction and the first three blocks together
    // count as one loss.
    fake.enabled = false;
    SignalRender r(64);
    Unit* unit = r.Start({c.unit, c.params, 1, test::Rate::Control}, 0);
    ASSERT_NE(unit, nullptr);
    // Off for three blocks, on for two, off again for three.
    const std::vector<float> out = Run(r, unit, 8, [&](int b) { fake.enabled = b >= 3 && b < 5; });
    for (int b : {0, 1, 2, 5, 6, 7}) EXPECT_EQ(out[static_cast<size_t>(b)], -1.f) << b;
    // With Link on the outputs are 2 for the tempo, 1.25 for the phase and 0 for the jump.
    for (int b : {3, 4}) EXPECT_NE(out[static_cast<size_t>(b)], -1.f) << b;
    EXPECT_EQ(test::CountLines(r.h.TakeLog(), c.message), 2) << "once for each loss";
  }
  // No published clock and no source but the product's: no Link at all.
  LinkUnits_SetLinkSource(nullptr);
  // A precondition of this part: a clock left published by another test could supply a Link.
  ASSERT_EQ(gPublishedSuperClock.load(), nullptr);
  SignalRender r(64);
  Unit* unit = r.Start({"LinkTempo", {1.f, 2.f}, 1, test::Rate::Control}, 0);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(Run(r, unit, 3), std::vector<float>(3, -1.f));
  EXPECT_EQ(test::CountLines(r.h.TakeLog(), "Error: Link not active, can not access tempo\n"), 1);
}

TEST_F(LinkUnits, LinkclockTakesZeroOrOne) {
  struct Case {
    const char* name;
    std::function<void(osc::OutboundPacketStream&)> args;
    // Empty means that the argument is refused, which must also log the error once.
    std::vector<bool> requests;
  };
  // Fractions are cut before the range check, so 1.9 counts as 1, while the string "1" is not read
  // as a number.
  const std::vector<Case> cases = {
      {"1", [](auto& p) { p << 1; }, {true}},
      {"0", [](auto& p) { p << 0; }, {false}},
      {"1.9 is truncated to 1", [](auto& p) { p << 1.9f; }, {true}},
      {"2", [](auto& p) { p << 2; }, {}},
      {"-1", [](auto& p) { p << -1; }, {}},
      {"no argument", [](auto&) {}, {}},
      {"a string", [](auto& p) { p << "1"; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeLink{};
    SignalRender r(64);
    EXPECT_EQ(r.h.Perform(test::OscMessage("/cmd",
                                           [&](auto& p) {
                                             p << "linkclock";
                                             c.args(p);
                                           })),
              0);
    EXPECT_EQ(fake.enableRequests, c.requests);
    EXPECT_EQ(test::CountLines(r.h.TakeLog(), "ERROR: linkclock requires 0 or 1\n"), c.requests.empty() ? 1 : 0);
    EXPECT_TRUE(r.h.harness().TakeReplies().empty()) << "no reply";
  }
  // Without a published clock the command does nothing.
  LinkUnits_SetLinkSource(nullptr);
  // Even a valid argument logs nothing here, and the command still returns 0.
  SignalRender r(64);
  EXPECT_EQ(r.h.Perform(test::OscMessage("/cmd", [](auto& p) { p << "linkclock" << 1; })), 0);
  EXPECT_TRUE(r.h.TakeLog().empty());
}

}  // namespace
}  // namespace orvane
