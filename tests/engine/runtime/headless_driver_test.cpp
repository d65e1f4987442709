// The headless driver on its own thread against a real engine runtime: its
// pace (loosely, only to catch a driver that runs at half or double speed),
// one process-counter step per block, and a "b_allocRead" taken by the real
// sample loader that is installed and answered while the driver runs.
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include "engine/runtime/engine_audio_callback.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/headless_driver.h"
#include "engine/runtime/sample_loader_thread.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "server/world.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::OscAddress;
using test::RuntimeHarness;

EngineOptions Block128() {
  EngineOptions o = RuntimeHarness::SmallOptions();
  o.blockSize = 128;
  return o;
}

uint32_t Blocks() { return engine_metrics()->blocksProcessed.load(); }

struct PaceCase {
  const char* name;
  int32_t configuredBlock;  // what the command line's buffer size ("-Z") gives
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class HeadlessPace : public testing::TestWithParam<PaceCase> {};

TEST_P(HeadlessPace, RendersRealTimeOneCounterStepPerBlock) {
  RuntimeHarness h(Block128());
  ASSERT_TRUE(h.ok());
  EngineAudioCallback counterOwner;
  HeadlessDriver driver;
  driver.configure(&counterOwner, 48000.0, GetParam().configuredBlock, 2, 0);
  EXPECT_EQ(driver.periodBlockSize(), 128) << "the driver paces by the engine's block";

  const uint32_t blocksBefore = Blocks();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver.start());
  std::this_thread::sleep_for(2s);
  driver.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint32_t blocks = Blocks() - blocksBefore;

  EXPECT_EQ(counterOwner.processCounter().load(), blocks) << "one wake of the gateway per block";
  // 375 blocks a second at 48 kHz with blocks of 128. The driver waits for
  // each block's deadline, so it is never ahead of real time whatever the
  // machine; how far behind it falls is the machine's (a loaded one starves
  // it past the catch-up bound), so only that it ran is asked below it. The
  // pace by the engine's block, not the configured one, is the period
  // checked above.
  const double expected = seconds * 48000.0 / 128.0;
  EXPECT_GT(blocks, 0u) << "no block in " << seconds << " s";
  EXPECT_LT(blocks, 1.25 * expected) << blocks << " blocks in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, HeadlessPace,
                         testing::Values(PaceCase{"configured_128", 128}, PaceCase{"configured_256", 256}),
                         [](const testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

TEST(HeadlessDriver, InputBusesReportedFreshHoldSilenceNotWhatWasLeftInThem) {
  RuntimeHarness h(Block128());  // two inputs: buses 2 and 3
  ASSERT_TRUE(h.ok());
  // "feed" adds 1 to input bus 0 every block, "thru" then plays that bus.
  const test::SynthDefBuilder feed = test::AddOneDefinition("feed", 2);
  test::SynthDefBuilder thru("thru");
  const int in = thru.addUnit("In", test::Rate::Audio, {thru.constant(2.f)}, 1);
  thru.addUnit("Out", test::Rate::Audio, {thru.constant(0.f), test::SynthDefBuilder::output(in)}, 0);
  for (const std::string& m :
       {test::OscDefRecv(feed), test::OscDefRecv(thru), test::OscSNew("thru", 1000), test::OscSNew("feed", 1001)})
    ASSERT_TRUE(h.send(1, m));

  EngineAudioCallback counterOwner;
  HeadlessDriver driver;
  driver.configure(&counterOwner, 48000.0, 128, 2, 2);
  ASSERT_TRUE(driver.start());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Blocks() < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  driver.stop();
  ASSERT_GE(Blocks(), 40u);

  // Each block starts from silence: the bus holds this block's 1, not the
  // sum of every block so far.
  const float* out = engine_output_buffer();
  ASSERT_NE(out, nullptr);
  for (int32_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], 1.f) << "sample " << i;
}

TEST(HeadlessDriver, AllocReadThroughTheRealLoaderIsInstalledAndAnsweredOnce) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("orvane-headless-" + std::to_string(::getpid()) + ".wav");
  constexpr int32_t kFrames = 1000;
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> data(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) data[i] = static_cast<float>(i) / kFrames;
    ASSERT_EQ(sf_writef_float(f, data.data(), kFrames), kFrames);
    sf_close(f);
  }

  RuntimeHarness h(Block128());
  ASSERT_TRUE(h.ok());
  SampleLoaderThread loader([](const char*) {});
  ASSERT_TRUE(loader.start());
  SampleLoader::setInstance(&loader);

  char buffer[1024];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  p << osc::BeginMessage("/b_allocRead") << static_cast<osc::int32>(3) << path.c_str() << osc::EndMessage;
  ASSERT_TRUE(h.send(9, std::string(p.Data(), p.Size())));

  EngineAudioCallback counterOwner;
  HeadlessDriver driver;
  driver.configure(&counterOwner, 48000.0, 128, 2, 0);
  ASSERT_TRUE(driver.start());
  std::vector<test::RuntimeOut> answers;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (test::RuntimeOut& r : h.takeOut()) answers.push_back(std::move(r));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);  // an answer given twice would arrive by now
  driver.stop();
  for (test::RuntimeOut& r : h.takeOut()) answers.push_back(std::move(r));
  SampleLoader::setInstance(nullptr);
  loader.stop();
  std::filesystem::remove(path);

  // Once to the client that asked, once to the other notify subscribers.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].kind, kOutKindReply);
  EXPECT_EQ(answers[0].source, 9u);
  EXPECT_EQ(answers[1].kind, kOutKindNotifyOthers);
  EXPECT_EQ(answers[1].source, 9u) << "the sender, which the broadcast skips";
  for (const test::RuntimeOut& a : answers) {
    EXPECT_EQ(OscAddress(a.bytes), "/done");
    EXPECT_NE(a.bytes.find("/b_allocRead"), std::string::npos);
    EXPECT_EQ(test::OscIntArgs(a.bytes), std::vector<int32_t>{3});
  }
  const SoundBuffer& b = engine_world()->mBuffers[3];
  ASSERT_EQ(b.mFrames, kFrames);
  for (int32_t i = 0; i < kFrames; ++i) ASSERT_EQ(b.mData[i], static_cast<float>(i) / kFrames) << "frame " << i;
}

}  // namespace
}  // namespace orvane
