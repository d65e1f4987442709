// A recording whose disk falls behind, on a real engine: the buffers the
// audio thread could not queue are counted and told in the engine's drop
// line, and the stop says how many frames are missing, in its line and in
// its answer; the file holds every frame that was queued.
//
// The hold is certain by construction, not by the machine's speed: another
// client of the recording's time-slice thread blocks in its slice until the
// test lets it go, and the thread serves one client at a time, so the writer
// gets no slice meanwhile and its FIFO fills. The test's thread stands for
// the audio thread (the engine pumps no blocks itself here).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/orvane_engine.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/time_slice_thread.h"
#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "fixtures/temp_folder.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A client whose slice holds the time-slice thread until released (at most
// a minute, so a failing test still ends).
class HoldingSlice final : public TimeSliceClient {
 public:
  int useTimeSlice() override {
    std::unique_lock<std::mutex> lock(mMutex);
    mEntered = true;
    mChanged.notify_all();
    mChanged.wait_for(lock, 60s, [this] { return mReleased; });
    return 60 * 1000;
  }
  bool waitUntilHolding() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, 20s, [this] { return mEntered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mEntered = false;
  bool mReleased = false;
};

class RecordDropLine : public test::EngineTest {};

TEST_F(RecordDropLine, FramesDroppedWhileTheWriterThreadIsHeldAreToldInALineAndByTheStop) {
  constexpr int32_t kBlock = 64;
  constexpr int64_t kRefused = 10;
  test::TempFolder folder("recdrops");
  const std::string path = folder.file("held.wav");
  boot();
  ASSERT_TRUE(engine.startRecording(path, "wav", 16).ok);
  HoldingSlice holding;
  engine.recordThread().addClient(&holding);
  ASSERT_TRUE(holding.waitUntilHolding());

  // The writer gets no slice from here on: the FIFO (ten seconds of frames
  // at the engine's 48 kHz) fills, then every block is refused whole.
  constexpr int64_t kFits = 48000 * 10 / kBlock;
  test::captureStderr();
  std::vector<float> planar(2 * kBlock, 0.25f);
  for (int64_t b = 0; b < kFits + kRefused; ++b)
    engine.audioCallback().recordHeadlessBlock(planar.data(), 2, kBlock, 48000);
  holding.release();
  engine.recordThread().removeClient(&holding);
  const RecordingResult stopped = engine.stopRecording();
  const std::string lines = test::capturedStderr();

  const int64_t dropped = kRefused * kBlock;
  const std::string count = std::to_string(dropped) + " frames dropped: the disk fell behind";
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error, count + ": " + path);
  EXPECT_NE(lines.find("[orvane] recording fell behind the disk: " + std::to_string(dropped) + " frames dropped\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[recording] stopped: " + path + " (" + count + ")\n"), std::string::npos) << lines;

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_close(file);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.frames, kFits * kBlock) << "every block the FIFO took is in the file";
}

}  // namespace
}  // namespace orvane
