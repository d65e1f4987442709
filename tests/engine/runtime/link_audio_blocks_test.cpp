// Link Audio in the two block renderers, with a real engine runtime and a
// clock on the in-process backend: an input channel of another peer is
// rendered into the World's input buses before each block (where a synth
// reads it), and a user sink on the output buses publishes what the World
// played, stamped with each block's beat.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock/in_process_link_audio.h"
#include "clock/super_clock.h"
#include "engine/runtime/engine_audio_callback.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/headless_driver.h"
#include "engine/services/engine_runtime_state.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/test_values.h"
#include "test-tools/runtime_harness.h"
#include "test-tools/synthdef_writer.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::RuntimeHarness;

using ::orvane::test::kRate;
constexpr int32_t kBlock = 64;
// What the peer sends: a constant on each side, exact in 16 bits.
constexpr int16_t kLeft = 8192;     // 0.25
constexpr int16_t kRight = -16384;  // -0.5

EngineOptions TwoInTwoOut() {
  EngineOptions o = RuntimeHarness::SmallOptions();
  o.blockSize = kBlock;
  o.numInputs = 2;  // buses 2 and 3
  o.numOutputs = 2;
  return o;
}

// A clock on the in-process backend with a peer's channel subscribed into
// the World's input buses and a user sink on its output buses, and a synth
// playing the input buses to the output buses.
class LinkAudioEngine {
 public:
  LinkAudioEngine() : mHarness(TwoInTwoOut(), kRate) {
    auto backend = std::make_unique<InProcessLinkAudio>();
    mBackend = backend.get();
    SuperClock::Options options;
    options.linkAudio = std::move(backend);
    mClock = std::make_unique<SuperClock>(std::move(options));
    mClock->stopSessionWorker();
    mChannel = mBackend->addPeerChannel("Peer", "Tone");
  }

  bool ok() const { return mHarness.ok(); }
  SuperClock& clock() { return *mClock; }
  InProcessLinkAudio& backend() { return *mBackend; }

  void wire() {
    ASSERT_TRUE(mClock->addLinkAudioInput("Peer", "Tone", 2));
    ASSERT_TRUE(mClock->addLinkAudioSink("Engine out", 0, 2));
    test::SynthDefBuilder def("thru");
    const int in = def.addUnit("In", test::Rate::Audio, {def.constant(2.f)}, 2);
    def.addUnit("Out", test::Rate::Audio,
                {def.constant(0.f), test::SynthDefBuilder::output(in, 0), test::SynthDefBuilder::output(in, 1)}, 0);
    ASSERT_TRUE(mHarness.send(1, test::OscDefRecv(def)));
    ASSERT_TRUE(mHarness.send(1, test::OscSNew("thru", 1000)));
  }

  // The peer's audio from one beat before `linkMicros` on, `seconds` long.
  void deliverAround(LinkMicros linkMicros, double seconds) {
    std::vector<int16_t> samples(2 * 512);
    for (size_t i = 0; i < 512; ++i) {
      samples[2 * i] = kLeft;
      samples[2 * i + 1] = kRight;
    }
    LinkAudioReceived b;
    b.samples = samples.data();
    b.frames = 512;
    b.channels = 2;
    b.sampleRate = 48000;
    b.tempo = 120;
    b.sessionId = mBackend->sessionId();
    const double first = mClock->beatAtTime(linkMicros, 4.0) - 1.0;
    const int buffers = static_cast<int>(seconds * 48000 / 512);
    for (int m = 0; m < buffers; ++m) {
      b.count = static_cast<uint64_t>(m) + 1;
      b.beginBeat = first + m * 512 / 24000.0;
      mBackend->deliver(mChannel, b);
    }
  }

 private:
  RuntimeHarness mHarness;
  InProcessLinkAudio* mBackend = nullptr;
  std::unique_ptr<SuperClock> mClock;
  LinkAudioId mChannel{};
};

// The sink's commits from the first that carries the peer's audio on: every
// one must, interleaved.
void ExpectPeerAudioPublished(const std::vector<InProcessLinkAudio::Commit>& commits, size_t atLeast) {
  size_t first = 0;
  while (first < commits.size() && commits[first].samples.at(0) == 0) ++first;
  ASSERT_GE(commits.size() - first, atLeast) << "commits carrying the peer's audio";
  for (size_t c = first; c < commits.size(); ++c) {
    ASSERT_EQ(commits[c].sink, "Engine out");
    ASSERT_EQ(commits[c].frames, static_cast<size_t>(kBlock));
    ASSERT_EQ(commits[c].channels, 2u);
    ASSERT_EQ(commits[c].sampleRate, 48000u);
    for (size_t i = 0; i < commits[c].frames; ++i) {
      ASSERT_EQ(commits[c].samples[2 * i], kLeft) << "commit " << c << " frame " << i;
      ASSERT_EQ(commits[c].samples[2 * i + 1], kRight) << "commit " << c << " frame " << i;
    }
  }
}

TEST(LinkAudioBlocks, DeviceCallbackRendersInputsBeforeTheWorldAndPublishesAfter) {
  LinkAudioEngine engine;
  ASSERT_TRUE(engine.ok());
  EngineAudioCallback callback;
  // Configuring brings the World up afresh: the synth comes after.
  callback.configure(TwoInTwoOut(), kRate);
  callback.setClock(&engine.clock());
  engine.wire();

  constexpr uint64_t kT0 = 7'000'000'000;  // Link microseconds of the first buffer
  constexpr int32_t kFrames = 256;         // four engine blocks per device buffer
  engine.deliverAround(LinkMicros{static_cast<int64_t>(kT0)}, 1.0);
  std::vector<float> left, right;
  for (int cb = 0; cb < 40; ++cb) {
    // The device gives its host time: the blocks are stamped from it, one
    // block's duration apart.
    const uint64_t hostNs = (kT0 + static_cast<uint64_t>(cb) * kFrames * 1'000'000 / 48'000) * 1000;
    std::vector<float> out0(kFrames, 9.f), out1(kFrames, 9.f);
    float* outputs[] = {out0.data(), out1.data()};
    test::captureStderr();
    // No device input: only Link Audio feeds the input buses.
    callback.processDeviceBuffer(nullptr, 0, outputs, 2, kFrames, &hostNs);
    (void)test::capturedStderr();
    left.insert(left.end(), out0.begin(), out0.end());
    right.insert(right.end(), out1.begin(), out1.end());
  }

  // Silence through the warm-up and until the synth runs, then the peer's
  // audio on both sides, unbroken (the World read the input buses because
  // the render marked them written in that block).
  size_t start = 0;
  while (start < left.size() && left[start] == 0.f) ++start;
  ASSERT_LT(start, left.size() - 20 * kFrames);
  for (size_t i = start; i < left.size(); ++i) {
    ASSERT_EQ(left[i], 0.25f) << "frame " << i;
    ASSERT_EQ(right[i], -0.5f) << "frame " << i;
  }

  const std::vector<InProcessLinkAudio::Commit> commits = engine.backend().takeCommits();
  // One commit per engine block after the warm-up.
  ASSERT_EQ(commits.size(), static_cast<size_t>(36 * kFrames / kBlock));
  ExpectPeerAudioPublished(commits, 20 * kFrames / kBlock);
  // Block k of a callback is stamped k blocks after the callback's host time.
  for (size_t c = 0; c < commits.size(); ++c) {
    const double micros = static_cast<double>(kT0) + (4.0 * kFrames + c * kBlock) * 1e6 / 48000;
    EXPECT_NEAR(static_cast<double>(commits[c].stamp.hostTime), micros, 2.0) << c;  // both truncated
    EXPECT_EQ(commits[c].stamp.beat, engine.clock().beatAtTime(LinkMicros{commits[c].stamp.hostTime}, 4.0));
  }
  const std::vector<LinkAudioInputInfo> inputs = engine.clock().linkAudioInputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].state, kLinkAudioInputReceiving);
}

TEST(LinkAudioBlocks, HeadlessDriverFeedsLinkAudioAsTheDeviceWould) {
  LinkAudioEngine engine;
  ASSERT_TRUE(engine.ok());
  engine.wire();
  // The driver stamps its blocks with Link time now: the peer's audio
  // covers the next few seconds.
  engine.deliverAround(engine.clock().linkNowMicros(), 4.0);

  EngineAudioCallback counterOwner;
  HeadlessDriver driver;
  // Two input buses the driver silences each block, before Link Audio
  // renders into them.
  driver.configure(&counterOwner, kRate, kBlock, 2, 2);
  driver.setClock(&engine.clock());
  ASSERT_TRUE(driver.start());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counterOwner.processCounter().load() < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  driver.stop();
  ASSERT_GE(counterOwner.processCounter().load(), 200u);

  const std::vector<InProcessLinkAudio::Commit> commits = engine.backend().takeCommits();
  EXPECT_EQ(commits.size(), counterOwner.processCounter().load()) << "one commit per block";
  ExpectPeerAudioPublished(commits, 150);
  const float* out = engine_output_buffer();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[kBlock], -0.5f);
}

}  // namespace
}  // namespace orvane
