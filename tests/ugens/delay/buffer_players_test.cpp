// "PlayBuf" and "BufRd": which buffer a number names (world, local, world
// buffer 0), the loop and its done action, the frame reader against a model
// of the edge rules, sample-exact results whatever the block size, and the
// warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <osc/OscReceivedElements.h>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/common/interpolation.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/delay/buffer_players.h"

namespace orvane::test {
namespace {

// ---------------------------------------------------------------------------
// A model of the reader, written from the rules: fold, then frames i - 1 ..
// i + 2 with the edge cases spelled out.

double ModelFold(double p, int32_t frames, bool loop) {
  if (loop) {
    p = std::fmod(p, static_cast<double>(frames));
    return p < 0.0 ? p + frames : p;
  }
  return p < 0.0 ? 0.0 : (p > frames - 1 ? frames - 1 : p);
}

// interp: 1 none, 2 linear, else cubic.
float ModelRead(const std::vector<float>& data, int32_t frames, int32_t channels, int32_t c, double p, bool loop,
                int interp) {
  const auto i = static_cast<int32_t>(p);
  const auto x = static_cast<float>(p - i);
  auto frame = [&](int32_t f) { return data[static_cast<size_t>(f * channels + c)]; };
  const float y1 = frame(i);
  if (interp == 1) return y1;
  if (interp == 2) {
    const float y2 = i + 1 < frames ? frame(i + 1) : (loop ? frame(0) : y1);
    return y1 + x * (y2 - y1);
  }
  const float y0 = i > 0 ? frame(i - 1) : (loop ? frame(frames - 1) : y1);
  float y2, y3;
  if (i == frames - 1) {
    y2 = loop ? frame(0) : y1;
    y3 = loop ? frame(1 % frames) : y1;  // a one-frame buffer has no frame 1
  } else {
    y2 = frame(i + 1);
    y3 = i == frames - 2 ? (loop ? frame(0) : y2) : frame(i + 2);
  }
  return Interp_Cubic(x, y0, y1, y2, y3);
}

std::vector<float> Values(size_t count, float scale, float offset = 0.f) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = offset + scale * std::sin(0.7f * static_cast<float>(i) + 0.3f);
  return v;
}

// ---------------------------------------------------------------------------
// Lookup

// World buffers 0 (100), 5 (5) and 15 (none) and, in the synth, local buffer
// 0 (7): which one a number plays in each form. The World has 16 buffers.
TEST(BufferLookup, WhichBufferANumberNames) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {1.f};  // rate
  SeqTables()[2] = {0.f};  // trigger, phase
  ASSERT_EQ(h.world()->mNumBuffers, 16u);
  BufFrames(h, 0, 4, 1, {100.f, 100.f, 100.f, 100.f});
  BufFrames(h, 5, 4, 1, {5.f, 5.f, 5.f, 5.f});

  // MaxLocalBufs 1, LocalBuf (1 channel, 4 frames), SetBuf fills it with 7;
  // then the unit on the number control "b".
  auto define = [](const char* name, const char* unit, bool audio) {
    SynthDefBuilder d(name);
    d.addControl("b", 0.f);
    d.controlUnit();
    d.addUnit("MaxLocalBufs", Rate::Scalar, {d.constant(1.f)}, 0);
    const int local = d.addUnit("LocalBuf", Rate::Scalar, {d.constant(1.f), d.constant(4.f)}, 1);
    d.addUnit("SetBuf", Rate::Scalar,
              {SynthDefBuilder::output(local), d.constant(0.f), d.constant(4.f), d.constant(7.f), d.constant(7.f),
               d.constant(7.f), d.constant(7.f)},
              1);
    const int seqRate = d.addUnit("TestSeq", Rate::Audio, {d.constant(1.f)}, 1);
    const int seqZero = d.addUnit("TestSeq", Rate::Audio, {d.constant(2.f)}, 1);
    if (std::string(unit) == "BufRd") {
      d.addUnit("BufRd", Rate::Audio,
                {d.control(0), SynthDefBuilder::output(seqZero), d.constant(1.f), d.constant(1.f)}, 1);
    } else {
      const SynthDefInput rate = audio ? SynthDefBuilder::output(seqRate) : d.constant(1.f);
      const SynthDefInput trigger = audio ? SynthDefBuilder::output(seqZero) : d.constant(0.f);
      d.addUnit("PlayBuf", Rate::Audio,
                {d.control(0), rate, trigger, d.constant(0.f), d.constant(1.f), d.constant(0.f)}, 1);
    }
    return d;
  };
  const SynthDefBuilder kk = define("kk", "PlayBuf", false), aa = define("aa", "PlayBuf", true),
                        rd = define("rd", "BufRd", false);
  ASSERT_TRUE(h.AddDef(kk) && h.AddDef(aa) && h.AddDef(rd));

  struct Case {
    const char* why;
    float number;
    float kk, aa, rd;  // the value each plays
  };
  const Case cases[] = {
      {"a world buffer", 5.f, 5.f, 5.f, 5.f},
      {"a fraction is truncated", 5.9f, 5.f, 5.f, 5.f},
      {"-3 is raised to 0; out of range for the world-only lookup", -3.f, 100.f, 100.f, 100.f},
      {"the synth's local buffer 0; world buffer 0 for the world-only lookup", 16.f, 7.f, 100.f, 7.f},
      {"mNumBuffers + mLocalBufferCount names no buffer", 17.f, 100.f, 100.f, 100.f},
      {"not a number", kNaN, 100.f, 100.f, 100.f},
      {"beyond the 32-bit range", 1e10f, 100.f, 100.f, 100.f},
      {"a world buffer without data plays silence", 15.f, 0.f, 0.f, 0.f},
  };
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& [def, expected] : {std::pair{&kk, c.kk}, std::pair{&aa, c.aa}, std::pair{&rd, c.rd}}) {
      SCOPED_TRACE(def->name());
      ASSERT_EQ(h.NewSynth(def->name(), id, {{"b", c.number}}), 0);
      const Outputs out = RenderOutputs(h, id, 128);
      ASSERT_EQ(out[0].size(), 128u);
      for (float v : out[0]) ASSERT_EQ(v, expected);
      ASSERT_EQ(h.Free(id), 0);
      ++id;
    }
  }
}

// ---------------------------------------------------------------------------
// PlayBuf

// 100 frames, rate 1, no loop, done action 2: the phase reaches frame 99 in
// the second block, whose end frees the synth ("/n_end").
TEST(PlayBuf, AOneShotRunEndsItsSynth) {
  RenderHarness h(64);
  std::vector<float> ramp(100);
  for (int f = 0; f < 100; ++f) ramp[static_cast<size_t>(f)] = static_cast<float>(f);
  BufFrames(h, 0, 100, 1, ramp);
  ASSERT_EQ(h.Perform(Osc("/notify", [](auto& p) { p << 1; })), 0);
  h.harness().TakeReplies();

  const SynthDefBuilder d =
      OneUnit("PlayBuf", Rate::Audio, {Ctl(0.f), Ctl(1.f), Ctl(0.f), Ctl(0.f), Ctl(0.f), Ctl(2.f)}, 1);
  ASSERT_TRUE(Start(h, d, kId));
  const Outputs first = RenderOutputs(h, kId, 64);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(first[0][static_cast<size_t>(k)], static_cast<float>(k));
  EXPECT_EQ(LastUnit(h, kId)->mDone, 0);
  std::vector<std::string> ended;
  for (const CapturedReply& r : h.harness().TakeReplies())
    ended.push_back(osc::ReceivedMessage(osc::ReceivedPacket(r.bytes.data(), r.bytes.size())).AddressPattern());
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "/n_end"), 0);

  const Outputs second = RenderOutputs(h, kId, 64);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(second[0][static_cast<size_t>(k)], static_cast<float>(std::min(64 + k, 99)));
  h.RenderBlock();
  EXPECT_EQ(h.Synth(kId), nullptr);
  ended.clear();
  for (const CapturedReply& r : h.harness().TakeReplies())
    ended.push_back(osc::ReceivedMessage(osc::ReceivedPacket(r.bytes.data(), r.bytes.size())).AddressPattern());
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "/n_end"), 1);
}

struct Form {
  const char* name;
  bool audioRate;
  bool audioTrigger;
};

// Every form, a stereo buffer of 1000 frames, looping at rates 1 and 1.5:
// the model's samples, the same at block sizes 64, 48, 10 and 1.
TEST(PlayBuf, SamplesMatchTheModelAtEveryBlockSize) {
  const int32_t frames = 1000;
  const std::vector<float> data = Values(size_t{frames} * 2, 0.8f);
  for (const Form form :
       {Form{"kk", false, false}, Form{"ka", false, true}, Form{"ak", true, false}, Form{"aa", true, true}}) {
    for (float rate : {1.f, 1.5f, -0.75f}) {
      // The model: start 3.25, fold (loop), read, then add the rate.
      std::vector<float> model[2];
      double phase = 3.25;
      for (int k = 0; k < 3000; ++k) {
        const double p = ModelFold(phase, frames, true);
        for (int c = 0; c < 2; ++c) model[c].push_back(ModelRead(data, frames, 2, c, p, true, 4));
        phase = p + rate;
      }
      for (int32_t block : kFormBlockSizes) {
        SCOPED_TRACE(std::string(form.name) + std::string(" rate ").append(std::to_string(rate)) +
                     std::string(" block ").append(std::to_string(block)));
        RenderHarness h(block);
        RegisterTestSeq();
        SeqTables()[1] = {rate};
        SeqTables()[2] = {0.f};
        BufFrames(h, 0, frames, 2, data);
        const SynthDefBuilder d = OneUnit("PlayBuf", Rate::Audio,
                                          {Ctl(0.f), form.audioRate ? Seq(1) : Ctl(rate),
                                           form.audioTrigger ? Seq(2) : Ctl(0.f), Ctl(3.25f), Ctl(1.f), Ctl(0.f)},
                                          2);
        ASSERT_TRUE(Start(h, d, kId));
        const Outputs out = RenderOutputs(h, kId, 3000);
        for (int c = 0; c < 2; ++c) {
          ASSERT_EQ(out[c].size(), 3000u);
          EXPECT_EQ(FirstDifference(out[c], model[c]), -1) << "channel " << c;
        }
      }
    }
  }
}

TEST(PlayBuf, EdgesOfTheLoop) {
  RenderHarness h(64);
  std::vector<float> ramp(10);
  for (int f = 0; f < 10; ++f) ramp[static_cast<size_t>(f)] = static_cast<float>(f);
  BufFrames(h, 0, 10, 1, ramp);
  int32_t id = kId;

  // Looping with rate -1 from phase 0: frame 0, then the last frame.
  ASSERT_TRUE(
      Start(h, OneUnit("PlayBuf", Rate::Audio, {Ctl(0.f), Ctl(-1.f), Ctl(0.f), Ctl(0.f), Ctl(1.f), Ctl(0.f)}, 1), id));
  Outputs out = RenderOutputs(h, id, 12);
  EXPECT_EQ(std::vector<float>(out[0].begin(), out[0].begin() + 4), (std::vector<float>{0.f, 9.f, 8.f, 7.f}));
  EXPECT_EQ(out[0][10], 0.f);
  ++id;

  // The audio-rate rate form with start -1 starts at the frame count: the
  // last frame, done, when not looping; frame 0 when looping.
  RegisterTestSeq();
  SeqTables()[1] = {0.f};
  for (const auto& [loop, first, done] : {std::tuple{0.f, 9.f, 1}, std::tuple{1.f, 0.f, 0}}) {
    SCOPED_TRACE(loop);
    ASSERT_TRUE(Start(h,
                      OneUnit("PlayBuf", Rate::Audio, {Ctl(0.f), Seq(1), Ctl(0.f), Ctl(-1.f), Ctl(loop), Ctl(0.f)}, 1,
                              std::string("ak").append(std::to_string(id))),
                      id));
    out = RenderOutputs(h, id, 64);
    EXPECT_EQ(out[0][0], first);
    EXPECT_EQ(LastUnit(h, id)->mDone, done);
    ++id;
  }

  // A trigger restarts at the start position and clears the done flag.
  ASSERT_TRUE(
      Start(h, OneUnit("PlayBuf", Rate::Audio, {Ctl(0.f), Ctl(1.f), Ctl(0.f), Ctl(2.f), Ctl(0.f), Ctl(0.f)}, 1), id));
  RenderOutputs(h, id, 64);
  EXPECT_EQ(LastUnit(h, id)->mDone, 1);
  ASSERT_EQ(h.Set(id, "i2", 1.f), 0);
  out = RenderOutputs(h, id, 64);
  EXPECT_EQ(out[0][0], 2.f);
  EXPECT_EQ(out[0][7], 9.f);
  EXPECT_EQ(LastUnit(h, id)->mDone, 1);  // the end again, within the block
}

// Buffers of one and two frames: the cubic reader stays inside them and
// gives the model's values, at every position, looping or not.
TEST(PlayBuf, BuffersOfOneAndTwoFrames) {
  for (int32_t frames : {1, 2, 3}) {
    for (bool loop : {false, true}) {
      SCOPED_TRACE(std::to_string(frames) + (loop ? " frames, looping" : " frames"));
      RenderHarness h(64);
      const std::vector<float> data = Values(static_cast<size_t>(frames), 1.f, 2.f);
      BufFrames(h, 0, frames, 1, data);
      ASSERT_TRUE(
          Start(h, OneUnit("PlayBuf", Rate::Audio, {Ctl(0.f), Ctl(0.375f), Ctl(0.f), Ctl(0.f), Ctl(loop), Ctl(0.f)}, 1),
                kId));
      const Outputs out = RenderOutputs(h, kId, 64);
      double phase = 0.0;
      for (int k = 0; k < 64; ++k) {
        const double p = ModelFold(phase, frames, loop);
        ASSERT_EQ(out[0][static_cast<size_t>(k)], ModelRead(data, frames, 1, 0, p, loop, 4)) << k;
        phase = p + 0.375;
      }
    }
  }
}

// Warnings: once per buffer number, again for another number; playing goes
// on as far as the buffer's channels reach.
TEST(PlayBuf, WarningsOncePerNumber) {
  RenderHarness h(64);
  BufFrames(h, 0, 4, 2, {1.f, -1.f, 2.f, -2.f, 3.f, -3.f, 4.f, -4.f});
  BufFrames(h, 1, 4, 1, {5.f, 6.f, 7.f, 8.f});
  const std::string noData = "Buffer UGen: no buffer data\n";
  int32_t id = kId;

  ASSERT_TRUE(
      Start(h, OneUnit("PlayBuf", Rate::Audio, {Ctl(3.f), Ctl(1.f), Ctl(0.f), Ctl(0.f), Ctl(1.f), Ctl(0.f)}, 1), id));
  EXPECT_TRUE(Silent(RenderOutputs(h, id, 192)[0]));
  EXPECT_EQ(CountLines(h.TakeLog(), noData), 1);
  ASSERT_EQ(h.Set(id, "i0", 4.f), 0);
  RenderOutputs(h, id, 128);
  EXPECT_EQ(CountLines(h.TakeLog(), noData), 1);
  ASSERT_EQ(h.Free(id++), 0);

  // Two channels into one output: the first channel.
  ASSERT_TRUE(Start(
      h,
      OneUnit("PlayBuf", Rate::Audio, {Ctl(0.f), Ctl(1.f), Ctl(0.f), Ctl(0.f), Ctl(1.f), Ctl(0.f)}, 1, "two_into_one"),
      id));
  Outputs out = RenderOutputs(h, id, 128);
  EXPECT_EQ(std::vector<float>(out[0].begin(), out[0].begin() + 5), (std::vector<float>{1.f, 2.f, 3.f, 4.f, 1.f}));
  EXPECT_EQ(CountLines(h.TakeLog(), "Buffer UGen channel mismatch: expected 1, yet buffer has 2 channels\n"), 1);
  ASSERT_EQ(h.Free(id++), 0);

  // One channel into two outputs: output 1 stays 0.
  ASSERT_TRUE(Start(
      h,
      OneUnit("PlayBuf", Rate::Audio, {Ctl(1.f), Ctl(1.f), Ctl(0.f), Ctl(0.f), Ctl(1.f), Ctl(0.f)}, 2, "one_into_two"),
      id));
  out = RenderOutputs(h, id, 128);
  EXPECT_EQ(std::vector<float>(out[0].begin(), out[0].begin() + 5), (std::vector<float>{5.f, 6.f, 7.f, 8.f, 5.f}));
  EXPECT_TRUE(Silent(out[1]));
  EXPECT_EQ(CountLines(h.TakeLog(), "Buffer UGen channel mismatch: expected 2, yet buffer has 1 channels\n"), 1);
}

// ---------------------------------------------------------------------------
// BufRd

// A stereo buffer of 7 frames read at phases across both ends, looping or
// not, without, with linear and with cubic interpolation: the model's values.
// The constructor's sample is never interpolated.
TEST(BufRd, ReadsAsTheModelAtEveryPosition) {
  const int32_t frames = 7;
  const std::vector<float> data = Values(size_t{frames} * 2, 1.f);
  const std::vector<float> phases = {2.75f, -1.5f, -0.25f, 0.f,  0.25f, 0.5f, 1.f,   1.5f, 4.9f,  5.f,   5.25f, 5.5f,
                                     5.75f, 6.f,   6.25f,  6.5f, 6.99f, 7.f,  7.25f, 8.5f, 13.9f, 20.1f, -7.75f};
  for (int interp : {1, 2, 4}) {
    for (bool loop : {false, true}) {
      SCOPED_TRACE(std::string("interpolation ").append(std::to_string(interp)) + (loop ? ", looping" : ""));
      RenderHarness h(64);
      RegisterTestSeq();
      SeqTables()[1] = phases;
      BufFrames(h, 0, frames, 2, data);
      ASSERT_TRUE(Start(h, OneUnit("BufRd", Rate::Audio, {Ctl(0.f), Seq(1), Ctl(loop), Ctl(float(interp))}, 2), kId));
      Unit* unit = LastUnit(h, kId);
      const double first = ModelFold(phases[0], frames, loop);
      EXPECT_EQ(unit->mOutBuf[0][0], ModelRead(data, frames, 2, 0, first, loop, 1));
      const Outputs out = RenderOutputs(h, kId, 64);
      for (size_t k = 0; k < 64; ++k) {
        const double p = ModelFold(phases[k % phases.size()], frames, loop);
        for (int c = 0; c < 2; ++c)
          ASSERT_EQ(out[static_cast<size_t>(c)][k], ModelRead(data, frames, 2, c, p, loop, interp))
              << "phase " << phases[k % phases.size()] << " channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::test
