// The engine's device callback driven by direct calls with synthetic device
// buffers: a real engine runtime and World with a synth that copies the input
// buses to the output buses, so that what the device plays can be checked
// sample by sample against what it recorded. The real-device path (JACK)
// is in tests/engine/runtime/juce/.
#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/engine_audio_callback.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/record_writer.h"
#include "engine/runtime/time_slice_thread.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/sample_loader.h"
#include "fixtures/captured_stderr.h"
#include "test-tools/runtime_harness.h"
#include "test-tools/synthdef_writer.h"

namespace orvane {
namespace {

using test::RuntimeHarness;

// Counts the polls the callback makes of the process-wide loader.
class CountingLoader : public SampleLoader {
 public:
  void pollCompleted() override { polls.fetch_add(1); }
  std::atomic<int> polls{0};

 protected:
  bool queueRequest(const LoadRequest&) override { return false; }
  bool queueSync(const ReplyRoute&, int32_t) override { return false; }
};

// A device with two inputs and two outputs whose first input carries a ramp
// (frame n of the run holds n + 1) and whose second carries its negative,
// playing into an engine whose one synth copies input buses 0 and 1 to
// output buses 0 and 1 ("thru").
class SyntheticDevice {
 public:
  static constexpr double kRate = 48000.0;

  explicit SyntheticDevice(int32_t block) : mHarness(Options(block), kRate) {
    mCallback.configure(Options(block), kRate);
    SampleLoader::setInstance(&mLoader);
  }
  ~SyntheticDevice() { SampleLoader::setInstance(nullptr); }

  static EngineOptions Options(int32_t block) {
    EngineOptions o = RuntimeHarness::SmallOptions();
    o.blockSize = static_cast<uint32_t>(block);
    o.numInputs = 2;
    o.numOutputs = 2;
    return o;
  }

  bool ok() const { return mHarness.ok(); }
  EngineAudioCallback& callback() { return mCallback; }
  RuntimeHarness& harness() { return mHarness; }
  int polls() const { return mLoader.polls.load(); }
  static uint32_t blocks() { return engine_metrics()->blocksProcessed.load(); }

  void start(int32_t bufferSize) {
    DeviceStartInfo info;
    info.sampleRate = kRate;
    info.bufferSize = bufferSize;
    info.activeInputs = 2;
    info.activeOutputs = 2;
    info.name = "synthetic";
    info.typeName = "test";
    info.outputChannels = {{"out 1", true}, {"out 2", true}};
    test::captureStderr();  // the device report
    mCallback.deviceAboutToStart(info);
    (void)test::capturedStderr();
  }

  // Sends the thru synth; it starts with the next block the callback renders.
  void playThru() {
    test::SynthDefBuilder def("thru");
    const int in = def.addUnit("In", test::Rate::Audio, {def.constant(2.f)}, 2);
    def.addUnit("Out", test::Rate::Audio,
                {def.constant(0.f), test::SynthDefBuilder::output(in, 0), test::SynthDefBuilder::output(in, 1)}, 0);
    ASSERT_TRUE(mHarness.send(1, test::OscDefRecv(def)));
    ASSERT_TRUE(mHarness.send(1, test::OscSNew("thru", 1000)));
  }

  // One callback of `frames` frames from deviceInputs of the two inputs;
  // the output channels are appended to
  // played[0] and played[1]. The input ramp advances only on callbacks that
  // feed the engine (warm-up callbacks leave it alone, as the device's input
  // is dropped then).
  void callback(int32_t frames, bool feedsEngine = true, int32_t deviceInputs = 2) {
    std::vector<float> in0(frames), in1(frames), out0(frames, 7.f), out1(frames, 7.f);
    for (int32_t i = 0; i < frames; ++i) {
      in0[i] = static_cast<float>(mRamp + i + 1);
      in1[i] = -in0[i];
    }
    if (feedsEngine) mRamp += frames;
    const float* inputs[] = {in0.data(), in1.data()};
    float* outputs[] = {out0.data(), out1.data()};
    test::captureStderr();  // the first-callback line
    mCallback.processDeviceBuffer(inputs, deviceInputs, outputs, 2, frames, nullptr);
    (void)test::capturedStderr();
    played[0].insert(played[0].end(), out0.begin(), out0.end());
    played[1].insert(played[1].end(), out1.begin(), out1.end());
  }

  std::vector<float> played[2];

 private:
  RuntimeHarness mHarness;
  EngineAudioCallback mCallback;
  CountingLoader mLoader;
  int64_t mRamp = 0;
};

bool AllZero(const std::vector<float>& v, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (v[i] != 0.f) return false;
  return true;
}

// The output is the input ramp, silent for a fixed lead of fewer frames than
// a block and then unbroken: every frame n from the lead holds n + 1 - lead
// (and its negative on the second channel). Returns the lead.
int64_t ExpectDelayedRamp(const std::vector<float> (&played)[2], int32_t block) {
  const std::vector<float>& out = played[0];
  size_t lead = 0;
  while (lead < out.size() && out[lead] == 0.f) ++lead;
  EXPECT_LT(lead, static_cast<size_t>(block)) << "input and output more than a block apart";
  for (size_t n = lead; n < out.size(); ++n) {
    const auto want = static_cast<float>(n + 1 - lead);
    if (out[n] != want || played[1][n] != -want) {
      ADD_FAILURE() << "frame " << n << ": " << out[n] << " / " << played[1][n] << ", want " << want;
      break;
    }
  }
  return static_cast<int64_t>(lead);
}

struct CuttingCase {
  const char* name;
  int32_t deviceFrames;
  int32_t block;
};

void PrintTo(const CuttingCase& c, std::ostream* os) { *os << c.name; }

class BlockCutting : public testing::TestWithParam<CuttingCase> {};

TEST_P(BlockCutting, EveryDeviceBufferSizeCarriesInputToOutputUnbroken) {
  const CuttingCase c = GetParam();
  SyntheticDevice device(c.block);
  ASSERT_TRUE(device.ok());
  ASSERT_EQ(device.callback().blockSize(), c.block);
  device.start(c.deviceFrames);
  device.playThru();
  for (uint32_t i = 0; i < EngineAudioCallback::kWarmUpCallbacks; ++i) device.callback(c.deviceFrames, false);
  const size_t warmUpFrames = device.played[0].size();
  device.played[0].clear();
  device.played[1].clear();
  ASSERT_GT(warmUpFrames, 0u);

  // About forty blocks, so that the carry-over goes through every value it
  // can take for this buffer size.
  const int32_t callbacks = (40 * c.block + c.deviceFrames - 1) / c.deviceFrames;
  for (int32_t i = 0; i < callbacks; ++i) device.callback(c.deviceFrames);

  ExpectDelayedRamp(device.played, c.block);
  const int64_t frames = int64_t{callbacks} * c.deviceFrames;
  EXPECT_EQ(SyntheticDevice::blocks(), static_cast<uint32_t>((frames + c.block - 1) / c.block))
      << "exactly the blocks the device asked for: none twice, none skipped";
  EXPECT_EQ(device.polls(), callbacks) << "finished loads are installed once per callback, not per block";
  EXPECT_EQ(device.callback().processCounter().load(), static_cast<uint32_t>(callbacks + 4));
}

INSTANTIATE_TEST_SUITE_P(DeviceBuffers, BlockCutting,
                         testing::Values(CuttingCase{"buffer_441_block_128", 441, 128},
                                         CuttingCase{"buffer_64_block_128", 64, 128},
                                         CuttingCase{"buffer_100_block_32", 100, 32},
                                         CuttingCase{"buffer_256_block_128", 256, 128}),
                         [](const testing::TestParamInfo<CuttingCase>& info) { return info.param.name; });

TEST(AudioCallback, WarmUpAndMuteAreSilentRunNothingAndStillWakeTheGateway) {
  SyntheticDevice device(128);
  ASSERT_TRUE(device.ok());
  device.start(256);
  device.playThru();

  // Four silent callbacks that leave the engine and the loader alone.
  for (int i = 0; i < 4; ++i) device.callback(256, false);
  EXPECT_TRUE(AllZero(device.played[0], 0, device.played[0].size()));
  EXPECT_TRUE(AllZero(device.played[1], 0, device.played[1].size()));
  EXPECT_EQ(SyntheticDevice::blocks(), 0u);
  EXPECT_EQ(device.polls(), 0);
  EXPECT_EQ(device.callback().processCounter().load(), 4u);

  // The fifth plays (a buffer of whole blocks has no lead).
  device.callback(256);
  EXPECT_EQ(device.played[0][1024], 1.f);
  EXPECT_EQ(SyntheticDevice::blocks(), 2u);

  // Muted: silence, nothing run, the counter still moves.
  device.callback().mute();
  const size_t before = device.played[0].size();
  device.callback(256, false);
  EXPECT_TRUE(AllZero(device.played[0], before, device.played[0].size()));
  EXPECT_EQ(SyntheticDevice::blocks(), 2u);
  EXPECT_EQ(device.callback().processCounter().load(), 6u);

  // A reset timeline unmutes and warms up again.
  device.callback().resetTimeline();
  EXPECT_FALSE(device.callback().isMuted());
  const size_t reset = device.played[0].size();
  for (int i = 0; i < 4; ++i) device.callback(256, false);
  EXPECT_TRUE(AllZero(device.played[0], reset, device.played[0].size()));
  EXPECT_EQ(SyntheticDevice::blocks(), 2u);
  device.callback(256);
  EXPECT_NE(device.played[0].back(), 0.f);
  EXPECT_EQ(SyntheticDevice::blocks(), 4u);
  EXPECT_EQ(device.callback().processCounter().load(), 11u);
  EXPECT_EQ(device.callback().callbackCount(), 5u);

  // The priority request is answered whether or not it was granted.
  int realtimeLines = 0;
  for (const std::string& line : device.harness().takeLog()) {
    if (line.rfind("[juce] audio thread realtime: status=", 0) != 0) continue;
    ++realtimeLines;
    int status = -1, policy = -1, prio = -1, err = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[juce] audio thread realtime: status=%d policy=%d prio=%d err=%d", &status,
                          &policy, &prio, &err),
              4)
        << line;
    EXPECT_TRUE((status == 0 && err == 0) || (status == 2 && policy == 0 && err != 0)) << line;
  }
  EXPECT_EQ(realtimeLines, 1) << "once per device start";
}

TEST(AudioCallback, InputBusesTheDeviceLeftUnfilledAreNotReportedFresh) {
  SyntheticDevice device(128);
  ASSERT_TRUE(device.ok());
  device.start(256);
  device.playThru();
  // Ahead of "thru", "feed" adds 1 to input bus 0 every block.
  ASSERT_TRUE(device.harness().send(1, test::OscDefRecv(test::AddOneDefinition("feed", 2))));
  ASSERT_TRUE(device.harness().send(1, test::OscSNew("feed", 1001)));
  // The device delivers no input channels this time.
  for (int i = 0; i < 14; ++i) device.callback(256, true, 0);
  ASSERT_EQ(SyntheticDevice::blocks(), 20u);
  // Each block the bus holds this block's 1, not the sum of every block so far.
  EXPECT_EQ(device.played[0].back(), 1.f);
  EXPECT_EQ(device.played[1].back(), 0.f);
}

TEST(AudioCallback, TheRecorderReceivesExactlyWhatTheDevicePlayed) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("orvane-callback-" + std::to_string(::getpid()) + ".wav");
  constexpr int32_t kFrames = 441;
  constexpr int32_t kCallbacks = 30;
  std::vector<float> played[2];
  {
    SyntheticDevice device(128);
    ASSERT_TRUE(device.ok());
    TimeSliceThread io("Orvane-RecordIO");
    ASSERT_EQ(io.start(), "");
    RecordOpening opening =
        RecordWriter::open(path.c_str(), "wav", 32, SyntheticDevice::kRate, 2, &io, kFrames * kCallbacks);
    ASSERT_TRUE(opening.writer) << opening.refusal.text;
    RecordWriter& writer = *opening.writer;
    device.callback().setRecorder(&writer);
    device.start(kFrames);
    device.playThru();
    for (int i = 0; i < 4; ++i) device.callback(kFrames, false);
    device.played[0].clear();
    device.played[1].clear();
    for (int i = 0; i < kCallbacks; ++i) device.callback(kFrames);
    device.callback().setRecorder(nullptr);
    played[0] = device.played[0];
    played[1] = device.played[1];
    ExpectDelayedRamp(played, 128);
  }  // the writer closes the file with everything pushed

  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, int64_t{kFrames} * kCallbacks) << "the warm-up callbacks are not recorded";
  EXPECT_EQ(info.channels, 2);
  std::vector<float> file(static_cast<size_t>(info.frames) * 2);
  EXPECT_EQ(sf_readf_float(f, file.data(), info.frames), info.frames);
  sf_close(f);
  std::filesystem::remove(path);
  ASSERT_EQ(played[0].size(), static_cast<size_t>(info.frames));
  for (size_t n = 0; n < played[0].size(); ++n) {
    ASSERT_EQ(file[2 * n], played[0][n]) << "frame " << n;
    ASSERT_EQ(file[2 * n + 1], played[1][n]) << "frame " << n;
  }
}

}  // namespace
}  // namespace orvane
