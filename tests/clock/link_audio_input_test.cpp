// Link Audio inputs: one renderer fed buffers as Link's thread would and
// rendered block by block on a beat grid the test computes exactly, checked
// sample by sample against the plain rendering of link_audio_reference.h;
// the receive counters; what a renderer refuses to play.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "clock/in_process_link_audio.h"
#include "clock/link_audio_input_renderer.h"
#include "clock/link_audio_samples.h"
#include "link_audio_reference.h"

namespace orvane {
namespace {

// A sender of one channel: buffers of `frames` frames of noise whose beats
// advance by frames / beatRate x tempo / 60 per buffer, while each buffer
// claims `sampleRate` (a sender whose clock runs fast claims fewer frames
// per second than its beats carry).
class Sender {
 public:
  Sender(uint32_t sampleRate, double beatRate, size_t frames, uint32_t channels, double tempo, uint32_t seed)
      : mSampleRate(sampleRate),
        mBeatRate(beatRate),
        mFrames(frames),
        mChannels(channels),
        mTempo(tempo),
        mRandom(seed) {}

  double beginBeat(size_t m) const { return static_cast<double>(m * mFrames) / mBeatRate * mTempo / 60.0; }

  // Buffer m; its samples stay valid until the next call.
  LinkAudioReceived buffer(size_t m) {
    mSamples.resize(mFrames * mChannels);
    std::uniform_int_distribution<int> dist(-30000, 30000);
    for (int16_t& s : mSamples) s = static_cast<int16_t>(dist(mRandom));
    LinkAudioReceived b;
    b.samples = mSamples.data();
    b.frames = mFrames;
    b.channels = mChannels;
    b.sampleRate = mSampleRate;
    b.count = m + 1;
    b.beginBeat = beginBeat(m);
    b.tempo = mTempo;
    b.sessionId = 1;
    return b;
  }

  // What the renderer keeps of a buffer: at most 512 frames, the first
  // channel on the left, the second (or the first again) on the right.
  static test::ReferenceBuffer kept(const LinkAudioReceived& b) {
    test::ReferenceBuffer r;
    const size_t frames = std::min<size_t>(b.frames, 512);
    for (size_t i = 0; i < frames; ++i) {
      r.left.push_back(linkAudioSampleToDouble(b.samples[i * b.channels]));
      r.right.push_back(linkAudioSampleToDouble(b.samples[i * b.channels + (b.channels > 1 ? 1 : 0)]));
    }
    r.beginBeat = b.beginBeat;
    r.endBeat = b.beginBeat + static_cast<double>(frames) / b.sampleRate * b.tempo / 60.0;
    return r;
  }

 private:
  uint32_t mSampleRate;
  double mBeatRate;
  size_t mFrames;
  uint32_t mChannels;
  double mTempo;
  std::mt19937 mRandom;
  std::vector<int16_t> mSamples;
};

struct StreamCase {
  const char* name;
  uint32_t senderRate;    // what the buffers claim
  double senderBeatRate;  // frames per second the sender's beats carry
  size_t senderFrames;
  uint32_t senderChannels;
  double localRate;
  uint32_t block;
  double tempo;
  double latency;
  int latencyChangeBlock;  // from this block on the latency is latency2 (-1: never)
  double latency2;
  double expectedPpm;  // mean (step - 1) x 1e6 once running
};

TEST(LinkAudioInputRenderer, RendersTheBeatGridLikeTheReference) {
  const StreamCase cases[] = {
      {"same rate, fractional start", 48000, 48000, 512, 2, 48000, 128, 120, 0.05, -1, 0, 0},
      {"44.1k sender into 48k", 44100, 44100, 441, 2, 48000, 128, 97, 0.03, -1, 0, (44100.0 / 48000 - 1) * 1e6},
      {"48k sender into 44.1k, one channel", 48000, 48000, 256, 1, 44100, 64, 120, 0.05, -1, 0,
       (48000.0 / 44100 - 1) * 1e6},
      {"sender 0.3% more frames per beat", 48144, 48144, 300, 2, 48000, 128, 133, 0.04, -1, 0, 3000},
      {"latency raised mid-stream", 48000, 48000, 480, 2, 48000, 128, 120, 0.05, 60, 0.08, 0},
      {"sender clock 0.1% slow", 48000, 47952, 512, 2, 48000, 96, 128.5, 0.05, -1, 0, -1000},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessLinkAudio backend;
    LinkAudioInputRenderer renderer(backend);
    renderer.setLatency(c.latency);
    test::ReferenceInputRenderer reference;
    reference.latency = c.latency;
    Sender sender(c.senderRate, c.senderBeatRate, c.senderFrames, c.senderChannels, c.tempo, 7);

    std::vector<test::ReferenceBuffer> sent;
    std::vector<double> left(c.block), right(c.block), wantLeft, wantRight;
    const double beatsPerSecond = c.tempo / 60.0;
    const double beatOrigin = 3.25;  // the local grid's beat at block 0
    int rendered = 0;
    int compared = 0;
    double ppmSum = 0;
    int ppmBlocks = 0;
    for (int b = 0; b < 400; ++b) {
      if (b == c.latencyChangeBlock) {
        renderer.setLatency(c.latency2);
        reference.latency = c.latency2;
      }
      LinkAudioBlockTiming timing;
      timing.tempo = c.tempo;
      timing.beatAtStart = beatOrigin + b * c.block / c.localRate * beatsPerSecond;
      timing.beatAtEnd = beatOrigin + (b + 1) * c.block / c.localRate * beatsPerSecond;
      // Buffers arrive as their first beat comes due on the sender's side.
      while (sender.beginBeat(sent.size()) <= timing.beatAtEnd - beatOrigin + 0.01) {
        LinkAudioReceived buffer = sender.buffer(sent.size());
        buffer.beginBeat += beatOrigin;
        renderer.receive(buffer);
        sent.push_back(Sender::kept(buffer));
      }
      std::fill(left.begin(), left.end(), -9.0);
      const uint32_t got = renderer.render(left.data(), right.data(), c.block, timing);
      const uint32_t want = reference.render(sent, sent.size(), c.tempo, timing.beatAtStart, timing.beatAtEnd, c.block,
                                             &wantLeft, &wantRight);
      ASSERT_EQ(got, want) << "block " << b;
      if (got == 0) continue;
      ++rendered;
      for (uint32_t i = 0; i < c.block; ++i) {
        ASSERT_NEAR(left[i], wantLeft[i], 1e-9) << "block " << b << " frame " << i;
        ASSERT_NEAR(right[i], wantRight[i], 1e-9) << "block " << b << " frame " << i;
        ++compared;
      }
      if (b > 20 && b != c.latencyChangeBlock) {
        ppmSum += renderer.rateDeviationPpm();
        ++ppmBlocks;
      }
    }
    // Silent only until the latency's worth of audio had arrived (and for
    // as long again after the latency grew).
    const double silentBlocks = (c.latency + std::max(c.latency2 - c.latency, 0.0)) * c.localRate / c.block;
    EXPECT_GE(rendered, 400 - silentBlocks - 3);
    EXPECT_EQ(compared, rendered * static_cast<int>(c.block));
    // The read step follows the frames the sender's beats carry per second
    // of the local grid.
    EXPECT_NEAR(ppmSum / ppmBlocks, c.expectedPpm, 20.0);
    EXPECT_EQ(renderer.received(), sent.size());
    EXPECT_EQ(renderer.lost() + renderer.duplicates() + renderer.overflows(), 0u);
    // About the latency's worth of audio stays queued.
    EXPECT_NEAR(renderer.bufferedSeconds(),
                (c.latencyChangeBlock >= 0 ? c.latency2 : c.latency) + c.senderFrames / c.senderBeatRate, 0.03);
  }
}

// One buffer of `frames` frames at 48 kHz and 120 BPM whose left channel is
// a ramp (frame f holds f / 32768), beginning at `beat`.
struct Ramp {
  std::vector<int16_t> samples;
  LinkAudioReceived buffer(size_t first, size_t frames, double beat, uint64_t count = 1, uint64_t session = 1) {
    samples.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(first + i);
    LinkAudioReceived b;
    b.samples = samples.data();
    b.frames = frames;
    b.channels = 2;
    b.sampleRate = 48000;
    b.count = count;
    b.beginBeat = beat;
    b.tempo = 120;
    b.sessionId = session;
    return b;
  }
};

// Beats of a 48 kHz block at 120 BPM (24,000 frames per beat).
LinkAudioBlockTiming BlockAt(double beat, uint32_t frames) {
  LinkAudioBlockTiming t;
  t.tempo = 120;
  t.beatAtStart = beat;
  t.beatAtEnd = beat + frames / 24000.0;
  return t;
}

TEST(LinkAudioInputRenderer, PlaysOneTenthBeatBehindTheGridAt50MsAnd120Bpm) {
  // A linear ramp survives the spline unchanged, so every output frame
  // tells which source frame it plays: the frame at the block's beat less
  // 0.1 beat (2,400 frames), less the history's three frames.
  InProcessLinkAudio backend;
  LinkAudioInputRenderer renderer(backend);
  Ramp ramp;
  for (size_t m = 0; m < 40; ++m) renderer.receive(ramp.buffer(m * 500, 500, m * 500 / 24000.0, m + 1));
  std::vector<double> left(128), right(128);
  const double beat = 0.5;
  ASSERT_EQ(renderer.render(left.data(), right.data(), 128, BlockAt(beat, 128)), 128u);
  ASSERT_EQ(renderer.render(left.data(), right.data(), 128, BlockAt(beat + 128 / 24000.0, 128)), 128u);
  for (int i = 0; i < 128; ++i) {
    const double frame = (beat - 0.1) * 24000 + 128 + i - 3;
    ASSERT_NEAR(left[i] * 32768, frame, 1e-6) << i;
    ASSERT_NEAR(right[i] * 32768, frame, 1e-6) << i;
  }
  EXPECT_EQ(renderer.rateDeviationPpm(), 0);
}

TEST(LinkAudioInputRenderer, CountsWhatTheSenderNumbered) {
  struct Case {
    const char* name;
    std::vector<uint64_t> counts;
    uint64_t lost;
    uint64_t duplicates;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3, 4}, 0, 0},
      {"one gap of two", {1, 2, 5}, 2, 0},
      {"a repeat", {7, 7, 8}, 0, 1},
      {"going back is neither", {1, 10, 4}, 8, 0},
      {"a count of 0 compares nothing", {0, 0, 3, 3}, 0, 1},
      {"the largest count", {UINT64_MAX - 1, UINT64_MAX, UINT64_MAX}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessLinkAudio backend;
    LinkAudioInputRenderer renderer(backend);
    Ramp ramp;
    double beat = 0;
    for (uint64_t count : c.counts) {
      renderer.receive(ramp.buffer(0, 64, beat, count));
      beat += 1;
    }
    EXPECT_EQ(renderer.received(), c.counts.size());
    EXPECT_EQ(renderer.lost(), c.lost);
    EXPECT_EQ(renderer.duplicates(), c.duplicates);
    EXPECT_EQ(renderer.overflows(), 0u);
    EXPECT_EQ(renderer.sampleRate(), 48000u);
    EXPECT_EQ(renderer.channels(), 2u);
  }
}

TEST(LinkAudioInputRenderer, DropsTheNewestBufferWhenTheQueueIsFull) {
  InProcessLinkAudio backend;
  LinkAudioInputRenderer renderer(backend);
  Ramp ramp;
  for (uint64_t m = 0; m < LinkAudioInputRenderer::kQueueSlots + 3; ++m)
    renderer.receive(ramp.buffer(0, 16, m * 16 / 24000.0, m + 1));
  EXPECT_EQ(renderer.overflows(), 3u);
  EXPECT_EQ(renderer.received(), LinkAudioInputRenderer::kQueueSlots + 3);
  EXPECT_EQ(renderer.lost(), 0u);
  // Reading frees slots: the next buffer is queued again.
  std::vector<double> left(128), right(128);
  renderer.setLatency(0);
  ASSERT_EQ(renderer.render(left.data(), right.data(), 128, BlockAt(0.1, 128)), 128u);
  renderer.receive(ramp.buffer(0, 16, 100, LinkAudioInputRenderer::kQueueSlots + 4));
  EXPECT_EQ(renderer.overflows(), 3u);
}

TEST(LinkAudioInputRenderer, RefusesWhatItCannotPlace) {
  std::vector<double> left(64, 5.0), right(64, 5.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    LinkAudioReceived (*make)(Ramp&);
  };
  const Case cases[] = {
      {"another session", [](Ramp& r) { return r.buffer(0, 512, 0.0, 1, 2); }},
      {"no frames", [](Ramp& r) { return r.buffer(0, 0, 0.0); }},
      {"no sample rate",
       [](Ramp& r) {
         auto b = r.buffer(0, 512, 0.0);
         b.sampleRate = 0;
         return b;
       }},
      {"no channels",
       [](Ramp& r) {
         auto b = r.buffer(0, 512, 0.0);
         b.channels = 0;
         return b;
       }},
      {"no samples",
       [](Ramp& r) {
         auto b = r.buffer(0, 512, 0.0);
         b.samples = nullptr;
         return b;
       }},
      {"beat not a number",
       [](Ramp& r) {
         auto b = r.buffer(0, 512, 0.0);
         b.beginBeat = std::numeric_limits<double>::quiet_NaN();
         return b;
       }},
      {"tempo 0",
       [](Ramp& r) {
         auto b = r.buffer(0, 512, 0.0);
         b.tempo = 0;
         return b;
       }},
      {"infinite tempo",
       [](Ramp& r) {
         auto b = r.buffer(0, 512, 0.0);
         b.tempo = std::numeric_limits<double>::infinity();
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessLinkAudio backend;
    LinkAudioInputRenderer renderer(backend);
    renderer.setLatency(0);
    Ramp ramp;
    std::fill(left.begin(), left.end(), 5.0);
    renderer.receive(c.make(ramp));
    EXPECT_EQ(renderer.received(), 1u);
    EXPECT_EQ(renderer.render(left.data(), right.data(), 64, BlockAt(0.001, 64)), 0u);
    EXPECT_EQ(left[0], 5.0) << "a refused render leaves the arrays alone";
    EXPECT_FALSE(renderer.started());
    // Buffers of this session after it are played.
    renderer.receive(ramp.buffer(0, 512, 0.0, 2));
    EXPECT_EQ(renderer.render(left.data(), right.data(), 64, BlockAt(0.001, 64)), 64u);
  }
  // A grid that is not a number renders nothing.
  InProcessLinkAudio backend;
  LinkAudioInputRenderer renderer(backend);
  Ramp ramp;
  renderer.receive(ramp.buffer(0, 512, 0.0));
  LinkAudioBlockTiming bad = BlockAt(0.06, 64);
  bad.beatAtEnd = nan;
  EXPECT_EQ(renderer.render(left.data(), right.data(), 64, bad), 0u);
}

TEST(LinkAudioInputRenderer, KeepsAtMost512FramesOfABuffer) {
  // A buffer of 600 frames covers the beats of its first 512 only: a block
  // ending in frame 500 plays, one ending in frame 550 finds no audio.
  for (const auto& [endFrame, want] : {std::pair{500, 64u}, std::pair{550, 0u}}) {
    InProcessLinkAudio backend;
    LinkAudioInputRenderer renderer(backend);
    renderer.setLatency(0);
    Ramp ramp;
    renderer.receive(ramp.buffer(0, 600, 0.0));
    std::vector<double> left(64), right(64);
    const double end = endFrame / 24000.0;
    EXPECT_EQ(renderer.render(left.data(), right.data(), 64, BlockAt(end - 64 / 24000.0, 64)), want) << endFrame;
  }
}

TEST(LinkAudioInputRenderer, StopsWhenTheQueueRunsDryAndStartsAgainLater) {
  InProcessLinkAudio backend;
  LinkAudioInputRenderer renderer(backend);
  renderer.setLatency(0);
  Ramp ramp;
  renderer.receive(ramp.buffer(0, 256, 0.0, 1));
  std::vector<double> left(128), right(128);
  EXPECT_EQ(renderer.render(left.data(), right.data(), 128, BlockAt(0.0, 128)), 128u);
  EXPECT_TRUE(renderer.started());
  // The second block ends past the queued audio.
  EXPECT_EQ(renderer.render(left.data(), right.data(), 128, BlockAt(128 / 24000.0, 128)), 0u);
  EXPECT_FALSE(renderer.started());
  // Later audio starts it again; the stale buffer before it is dropped.
  renderer.receive(ramp.buffer(1000, 512, 1.0, 2));
  EXPECT_EQ(renderer.render(left.data(), right.data(), 128, BlockAt(1.0 + 10 / 24000.0, 128)), 128u);
  EXPECT_TRUE(renderer.started());
  EXPECT_NEAR(left[127] * 32768, 1000 + 10 + 127 - 3, 1e-6);
  EXPECT_NEAR(renderer.bufferedSeconds(), (512 - 10 - 128) / 48000.0, 1e-6);
}

TEST(LinkAudioInputRenderer, AnEndBeatBetweenTwoBuffersGoesOnPlaying) {
  // Senders stamp every buffer on its own, rounded, so the beats of two
  // buffers in a row need not meet: a block ending in the gap between them
  // plays on into the later buffer rather than stopping the stream.
  InProcessLinkAudio backend;
  LinkAudioInputRenderer renderer(backend);
  renderer.setLatency(0);
  Ramp ramp;
  const double endOfFirst = 512 / 24000.0;
  const double gap = 1e-5;
  renderer.receive(ramp.buffer(0, 512, 0.0, 1));
  renderer.receive(ramp.buffer(512, 512, endOfFirst + gap, 2));
  std::vector<double> left(64), right(64);
  LinkAudioBlockTiming inGap = BlockAt(endOfFirst + gap / 2 - 200 / 24000.0, 200);
  ASSERT_EQ(renderer.render(left.data(), right.data(), 64, BlockAt(inGap.beatAtStart - 64 / 24000.0, 64)), 64u);
  std::vector<double> gapLeft(200), gapRight(200);
  ASSERT_EQ(renderer.render(gapLeft.data(), gapRight.data(), 200, inGap), 200u);
  EXPECT_TRUE(renderer.started());
  // The block ended on the later buffer's first frame; the next one reads
  // on from there, about one frame per frame (the gap's fraction of a
  // frame absorbed by the step), with no jump.
  ASSERT_EQ(renderer.render(left.data(), right.data(), 64, BlockAt(inGap.beatAtEnd, 64)), 64u);
  EXPECT_NEAR(left[0] * 32768, 512 - 3, 1e-6);
  for (int i = 1; i < 64; ++i) EXPECT_NEAR((left[i] - left[i - 1]) * 32768, 1.0, 0.01) << i;
}

TEST(LinkAudioSamples, ConversionTable) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32768},
      {0.5f, 16384},
      {-0.5f, -16384},
      {0.0f, 0},
      {2.0f, 32767},
      {-7.0f, -32768},
      {kLinkAudioMaxSample, 32767},
      {0.5f / 32768, 1},  // half away from zero
      {-0.5f / 32768, -1},
      {0.49f / 32768, 0},
      {1.5f / 32768, 2},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(linkAudioSampleFromFloat(c.in), c.out) << c.in;
  EXPECT_EQ(linkAudioSampleToDouble(32767), 32767.0 / 32768);
  EXPECT_EQ(linkAudioSampleToDouble(-32768), -1.0);
  EXPECT_EQ(linkAudioSampleToDouble(16384), 0.5);
}

}  // namespace
}  // namespace orvane
