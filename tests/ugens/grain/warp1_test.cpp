// "Warp1": the schedule that overlaps and window size give, where the
// pointer places a grain, the envelope input, random grain sizes against a
// reference taus88, channels and buffers that do not fit, block sizes, and
// inputs that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/grain/grain_reference.h"
#include "ugens/grain/warp1.h"
#include "ugens/noise_render.h"

namespace orvane::test {
namespace {

using grain::Warp1State;

struct Warp1Params {
  float buffer = 0.f;
  float pointer = 0.f;
  float scale = 1.f;
  float window = 0.1f;
  float envelope = -1.f;
  float overlaps = 2.f;
  float ratio = 0.f;
  float interpolation = 1.f;
};

SynthDefBuilder Warp1Def(const Warp1Params& p, int outputs, const std::string& name = "warp1") {
  return OneUnit("Warp1", Rate::Audio,
                 {Ctl(p.buffer), Ctl(p.pointer), Ctl(p.scale), Ctl(p.window), Ctl(p.envelope), Ctl(p.overlaps),
                  Ctl(p.ratio), Ctl(p.interpolation)},
                 outputs, name);
}

const Warp1State* State(RenderHarness& h, int32_t id) { return static_cast<const Warp1State*>(LastUnit(h, id)); }

// Overlaps 2, a window of 0.1 s at 48 kHz: grains of 4800 samples every 2400,
// the first at sample 0; two sound at once and their windows add up to 1.
TEST(Warp1, OverlapsTwoAtATenthOfASecond) {
  RenderHarness h(64);
  BufFrames(h, 0, 4800, 1, std::vector<float>(4800, 1.f));
  ASSERT_TRUE(Start(h, Warp1Def(Warp1Params{}, 1), kId));
  std::vector<float> out = RenderOutputs(h, kId, 64)[0];
  const Warp1State* s = State(h, kId);
  EXPECT_EQ(s->numActive[0], 1);
  EXPECT_EQ(s->grains[0][0].counter, 4800 - 64);
  EXPECT_EQ(s->countdown[0], 2400 - 63);
  // Sample 2400 falls in the block that ends at 2431: two grains from there.
  std::vector<float> more = RenderOutputs(h, kId, 2432 - 64)[0];
  out.insert(out.end(), more.begin(), more.end());
  EXPECT_EQ(s->numActive[0], 2);
  more = RenderOutputs(h, kId, 9600 - 2432)[0];
  out.insert(out.end(), more.begin(), more.end());
  const std::vector<float> window = WindowAmplitudes(4800.0, 4800);
  for (size_t t = 0; t < out.size(); ++t) {
    double expected = 0.0;
    for (size_t start = 0; start <= t; start += 2400)
      if (t - start < 4800) expected += window[t - start];
    ASSERT_NEAR(out[t], expected, 1e-6) << t;
    if (t >= 2400) {
      ASSERT_NEAR(out[t], 1.0, 1e-5) << t;
    }
  }
}

// A window of 0 with overlaps 2: grains of 4 samples, one every 2 samples.
TEST(Warp1, WindowZeroGivesFourSampleGrainsEveryTwo) {
  RenderHarness h(64);
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 1.f));
  Warp1Params p;
  p.window = 0.f;
  ASSERT_TRUE(Start(h, Warp1Def(p, 1), kId));
  const std::vector<float> out = RenderOutputs(h, kId, 256)[0];
  EXPECT_EQ(out[0], WindowAmplitudes(4.0, 1)[0]);
  for (size_t t = 1; t < out.size(); ++t) ASSERT_NEAR(out[t], 1.0, 1e-6) << t;
  // At the block's end: the grain of sample 254 sounds (the one of 252 ended
  // with it), the next falls due at 256.
  EXPECT_EQ(State(h, kId)->numActive[0], 1);
  EXPECT_EQ(State(h, kId)->countdown[0], 1);
}

// With an envelope of ones the output is the buffer itself: a ramp shows
// the frame each grain starts at (pointer x frames, wrapped) and reads on.
TEST(Warp1, PointerPlacesEachGrain) {
  struct Case {
    float pointer;
    int32_t frame;
  };
  const Case cases[] = {{0.5f, 500}, {1.25f, 250}, {-0.25f, 750}, {0.f, 0}};
  RenderHarness h(64);
  std::vector<float> ramp(1000);
  for (size_t f = 0; f < ramp.size(); ++f) ramp[f] = static_cast<float>(f);
  BufFrames(h, 0, 1000, 1, ramp);
  BufTable(h, 1, {1.f, 1.f, 1.f, 1.f});
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    Warp1Params p;
    p.pointer = c.pointer;
    p.window = 0.001f;  // 48 samples
    p.overlaps = 1.f;
    p.envelope = 1.f;
    ASSERT_TRUE(Start(h, Warp1Def(p, 1, std::string("p").append(std::to_string(id))), id));
    const std::vector<float> out = RenderOutputs(h, id, 192)[0];
    for (size_t t = 0; t < out.size(); ++t)
      ASSERT_EQ(out[t], static_cast<float>(c.frame + static_cast<int32_t>(t % 48))) << t;
    ++id;
  }
}

// Grains read at the buffer's own rate: a buffer read from a sound file of
// another rate is read that much faster or slower. Each 48-sample grain
// (one overlap, an envelope of ones) reads from frame 0 at the scale times
// the buffer's rate over the server's, interpolated as asked.
TEST(Warp1, GrainsReadAtTheBuffersOwnRate) {
  struct Case {
    int32_t fileRate;
    float scale;
    float interpolation;
  };
  const Case cases[] = {{24000, 1.f, 2.f}, {96000, 1.f, 1.f}, {32000, 0.75f, 2.f}, {48000, 1.5f, 1.f}};
  const TempFolder folder("warp1");
  const std::string path = folder.file("rate.wav");
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileRate);
    RenderHarness h(64);
    WriteTestSoundFile(path, 300, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.fileRate);
    ASSERT_EQ(h.Perform(OscMessage("/b_allocRead", [&](auto& m) { m << 0 << path.c_str(); })), 0);
    ASSERT_NE(h.world()->mBuffers[0].mData, nullptr);
    ASSERT_EQ(h.world()->mBuffers[0].mSampleRate, double(c.fileRate));
    BufTable(h, 1, {1.f, 1.f, 1.f, 1.f});
    Warp1Params p;
    p.scale = c.scale;
    p.window = 0.001f;  // 48 samples
    p.overlaps = 1.f;
    p.envelope = 1.f;
    p.interpolation = c.interpolation;
    ASSERT_TRUE(Start(h, Warp1Def(p, 1, std::string("r").append(std::to_string(id))), id));
    const std::vector<float> out = RenderOutputs(h, id, 192)[0];
    const float rate = c.scale * (static_cast<float>(c.fileRate) * static_cast<float>(1.0 / 48000.0));
    double position = 0.0;
    for (size_t t = 0; t < out.size(); ++t) {
      if (t % 48 == 0) position = 0.0;
      const auto i = static_cast<int32_t>(position);
      const float x = static_cast<float>(position - i);
      const float s0 = TestFileValue(i % 300, 0), s1 = TestFileValue((i + 1) % 300, 0);
      const float want = c.interpolation >= 2.f ? s0 + x * (s1 - s0) : s0;
      ASSERT_NEAR(out[t], want, 1e-5) << t;
      position += rate;
    }
    ++id;
  }
}

// Overlaps that divide the grain size into intervals of exactly one sample
// start a grain at every sample: after the first grain's length, as many
// grains sound as the size; the output is the running sum of one window.
TEST(Warp1, AnIntervalOfOneSampleStartsAGrainAtEverySample) {
  struct Case {
    float window;    // seconds
    float overlaps;  // size / overlaps truncates to the interval
    int32_t size;
    int32_t interval;
  };
  const Case cases[] = {{0.f, 4.f, 4, 1}, {0.001f, 48.f, 48, 1}, {0.001f, 47.5f, 48, 1}, {0.001f, 24.f, 48, 2}};
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlaps);
    RenderHarness h(64);
    BufFrames(h, 0, 100, 1, std::vector<float>(100, 1.f));
    Warp1Params p;
    p.window = c.window;
    p.overlaps = c.overlaps;
    ASSERT_TRUE(Start(h, Warp1Def(p, 1, std::string("i").append(std::to_string(id))), id));
    const std::vector<float> out = RenderOutputs(h, id, 256)[0];
    const std::vector<float> window = WindowAmplitudes(double(c.size), c.size);
    for (size_t t = 0; t < out.size(); ++t) {
      double want = 0.0;
      for (size_t start = 0; start <= t; start += size_t(c.interval))
        if (t - start < size_t(c.size)) want += window[t - start];
      ASSERT_NEAR(out[t], want, 1e-5) << t;
    }
    // The grain that started a size before the block's end ended with it.
    EXPECT_EQ(State(h, id)->numActive[0], c.size / c.interval - 1);
    ++id;
  }
}

// The envelope input is truncated: -1.7 is -1 (the built-in window), 2.9 is
// buffer 2, -0.5 is 0 and selects buffer 0. 16 (the buffer count) is out of
// range: a message, and no grain.
TEST(Warp1, EnvelopeInputIsTruncated) {
  struct Case {
    float envelope;
    float choice;
    float first;  // the first output sample on a buffer of ones
    int messages;
  };
  const float builtIn = WindowAmplitudes(480.0, 1)[0];  // the window of 0.01 s, floored
  const Case cases[] = {{-1.7f, -1.f, builtIn, 0}, {2.9f, 2.f, 0.75f, 0}, {-0.5f, 0.f, 0.25f, 0}, {16.f, 0.f, 0.f, 1}};
  RenderHarness h(64);
  BufTable(h, 0, {0.25f, 0.25f});
  BufTable(h, 2, {0.75f, 0.75f});
  BufFrames(h, 3, 1000, 1, std::vector<float>(1000, 1.f));
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    Warp1Params p;
    p.buffer = 3.f;
    p.window = 0.01f;
    p.envelope = c.envelope;
    h.TakeLog();
    ASSERT_TRUE(Start(h, Warp1Def(p, 1, std::string("e").append(std::to_string(id))), id));
    const std::vector<float> out = RenderOutputs(h, id, 64)[0];
    EXPECT_EQ(out[0], c.first);
    EXPECT_EQ(CountLines(h.TakeLog(), "Envelope buffer out of range!\n"), c.messages);
    const Warp1State* s = State(h, id);
    if (c.messages == 0) {
      ASSERT_EQ(s->numActive[0], 1);
      EXPECT_EQ(s->grains[0][0].envelopeChoice, c.choice);
    } else {
      EXPECT_EQ(s->numActive[0], 0);
    }
    ++id;
  }
}

// Grain sizes vary by the window ratio with draws from the synth's
// generator: channel 0 draws first, then channel 1. With one overlap the next
// grain falls due when the last one ends, so a grain shorter than what is
// left of the block is followed by another within it, drawing again.
TEST(Warp1, RandomGrainSizes) {
  constexpr int32_t kBlock = 64;
  RenderHarness h(kBlock);
  BufFrames(h, 0, 1000, 2, std::vector<float>(2000, 1.f));
  Warp1Params p;
  p.window = 0.01f;  // 480 samples
  p.ratio = 1.f;
  p.overlaps = 1.f;
  const RGen before = h.world()->mRandomGenerators[0];
  ASSERT_TRUE(Start(h, Warp1Def(p, 2), kId));
  RenderOutputs(h, kId, kBlock);
  RefTaus ref(before);
  const Warp1State* s = State(h, kId);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    int32_t start = 0;
    int32_t samples = 0;
    while (true) {
      const double r = ref.Bipolar();
      double size = std::floor(480.0 + 1.0 * r * 480.0);
      if (size < 4.0) size = 4.0;
      samples = static_cast<int32_t>(static_cast<float>(size));
      if (samples > kBlock - start || start + samples >= kBlock) break;
      start += samples;
    }
    const bool sounding = samples > kBlock - start;
    ASSERT_EQ(s->numActive[c], sounding ? 1 : 0) << "last grain at " << start << ", " << samples << " samples";
    if (sounding) {
      EXPECT_EQ(s->grains[c][0].counter, samples - (kBlock - start));
    }
    EXPECT_EQ(s->countdown[c], samples - (kBlock - 1 - start));
  }
  EXPECT_TRUE(ref.Same(*h.Synth(kId)->mRGen));
}

// Channel c reads channel c of the buffer; a buffer with fewer channels than
// the unit has outputs makes it silent and done, as does more than 16
// outputs (at construction).
TEST(Warp1, ChannelsAndBuffers) {
  RenderHarness h(64);
  std::vector<float> stereo(2000);
  for (size_t k = 0; k < stereo.size(); ++k) stereo[k] = (k % 2) ? -2.f : 3.f;
  BufFrames(h, 0, 1000, 2, stereo);
  BufFrames(h, 1, 1000, 1, std::vector<float>(1000, 1.f));
  BufTable(h, 2, {1.f, 1.f});
  Warp1Params p;
  p.envelope = 2.f;
  ASSERT_TRUE(Start(h, Warp1Def(p, 2, "stereo"), kId));
  const Outputs out = RenderOutputs(h, kId, 64);
  for (size_t t = 0; t < 64; ++t) {
    ASSERT_EQ(out[0][t], 3.f) << t;
    ASSERT_EQ(out[1][t], -2.f) << t;
  }

  p.buffer = 1.f;
  ASSERT_TRUE(Start(h, Warp1Def(p, 2, "mono"), kId + 1));
  for (const auto& channel : RenderOutputs(h, kId + 1, 128)) EXPECT_TRUE(Silent(channel));
  EXPECT_EQ(LastUnit(h, kId + 1)->mDone, 1);

  h.TakeLog();
  p.buffer = 0.f;
  ASSERT_TRUE(Start(h, Warp1Def(p, 17, "seventeen"), kId + 2));
  EXPECT_EQ(LastUnit(h, kId + 2)->mDone, 1);
  for (const auto& channel : RenderOutputs(h, kId + 2, 128)) EXPECT_TRUE(Silent(channel));
  EXPECT_EQ(CountLines(h.TakeLog(), "Warp1_Ctor: more than 16 outputs\n"), 1);
}

// The local slot the synth would fill next (buffer 16 here: no local
// buffers yet) holds no data: silent and done. Numbers beyond it give world
// buffer 0.
TEST(Warp1, BufferNumbersPastTheWorldsBuffers) {
  RenderHarness h(64);
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 1.f));
  Warp1Params p;
  p.buffer = 16.f;
  ASSERT_TRUE(Start(h, Warp1Def(p, 1, "unfilled"), kId));
  EXPECT_TRUE(Silent(RenderOutputs(h, kId, 64)[0]));
  EXPECT_EQ(LastUnit(h, kId)->mDone, 1);
  p.buffer = 17.f;
  ASSERT_TRUE(Start(h, Warp1Def(p, 1, "beyond"), kId + 1));
  EXPECT_FALSE(Silent(RenderOutputs(h, kId + 1, 64)[0]));
  EXPECT_EQ(LastUnit(h, kId + 1)->mDone, 0);
}

// A buffer freed under sounding grains silences the unit and sets its done
// flag; an envelope buffer freed holds the grains where they are.
TEST(Warp1, BuffersFreedUnderGrains) {
  RenderHarness h(64);
  BufFrames(h, 0, 1000, 1, std::vector<float>(1000, 1.f));
  BufTable(h, 1, {0.5f, 0.5f});
  Warp1Params p;
  p.envelope = 1.f;
  ASSERT_TRUE(Start(h, Warp1Def(p, 1), kId));
  EXPECT_FALSE(Silent(RenderOutputs(h, kId, 64)[0]));
  const int32_t counter = State(h, kId)->grains[0][0].counter;
  ASSERT_EQ(BufFree(h, 1), 0);
  EXPECT_TRUE(Silent(RenderOutputs(h, kId, 128)[0]));
  EXPECT_EQ(State(h, kId)->grains[0][0].counter, counter);
  EXPECT_EQ(LastUnit(h, kId)->mDone, 0);
  ASSERT_EQ(BufFree(h, 0), 0);
  EXPECT_TRUE(Silent(RenderOutputs(h, kId, 128)[0]));
  EXPECT_EQ(LastUnit(h, kId)->mDone, 1);
}

// Overlaps that give no interval (0, negative, not a number, more than the
// grain's samples) start a grain every sample until 63 sound; the 64th is
// retried at the next block's first sample. Tiny overlaps give one grain.
TEST(Warp1, OverlapsWithoutAnInterval) {
  struct Case {
    float overlaps;
    int32_t sounding;
  };
  const Case cases[] = {{0.f, 63}, {-1.f, 63}, {kNaN, 63}, {1e9f, 63}, {-kInf, 63}, {kInf, 63}, {1e-30f, 1}};
  RenderHarness h(64);
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 1.f));
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlaps);
    Warp1Params p;
    p.overlaps = c.overlaps;
    ASSERT_TRUE(Start(h, Warp1Def(p, 1, std::string("o").append(std::to_string(id))), id));
    RenderOutputs(h, id, 128);
    EXPECT_EQ(State(h, id)->numActive[0], c.sounding);
    EXPECT_GE(State(h, id)->countdown[0], 1);
    ++id;
  }
}

// The same samples at every block length (steady inputs; with a random
// ratio on one channel, whose draws then come in the same order).
TEST(Warp1, BlockSizesAgree) {
  struct Case {
    const char* why;
    int outputs;
    float ratio;
  };
  const Case cases[] = {{"two channels", 2, 0.f}, {"one channel, random sizes", 1, 0.7f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Warp1Params p;
    p.pointer = 0.3f;
    p.scale = 0.8f;
    p.window = 0.005f;
    p.envelope = 1.f;
    p.overlaps = 3.f;
    p.ratio = c.ratio;
    p.interpolation = 4.f;
    ExpectBlockSizesAgree(
        [&](RenderHarness& h) {
          SineFrames(h, 0, 977, 2, 0.031f);
          BufTable(h, 1, {0.f, 0.5f, 1.f, 0.5f});
          return Start(h, Warp1Def(p, c.outputs), kId);
        },
        kId, 960, 1e-5f);
  }
}

// Inputs that are not numbers or out of any range: finite output, no read
// outside the buffer (the sanitizer build checks), no hang.
TEST(Warp1, InputsThatAreNotNumbers) {
  RenderHarness h(64);
  BufFrames(h, 0, 3, 2, {0.5f, -0.5f, 0.25f, 1.f, -1.f, 0.f});
  BufTable(h, 1, {1.f});
  const float awkward[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.f, -3.f};
  int32_t id = kId;
  for (float x : awkward) {
    SCOPED_TRACE(x);
    for (int input = 0; input < 8; ++input) {
      Warp1Params p;
      p.window = 0.002f;
      p.envelope = 1.f;
      float* fields[] = {&p.buffer,   &p.pointer,  &p.scale, &p.window,
                         &p.envelope, &p.overlaps, &p.ratio, &p.interpolation};
      *fields[input] = x;
      ASSERT_TRUE(Start(h, Warp1Def(p, 2, std::string("h").append(std::to_string(id))), id));
      for (const auto& channel : RenderOutputs(h, id, 256))
        for (float v : channel) ASSERT_TRUE(std::isfinite(v));
      ASSERT_EQ(h.Free(id), 0);
      ++id;
    }
  }
}

}  // namespace
}  // namespace orvane::test
