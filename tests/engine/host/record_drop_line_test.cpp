// A recording whose disk falls behind: the buffers the audio thread could
// not queue are counted, and the writer's own thread tells the count in the
// drop line the engine gives it (at once for the first drops, then at most a
// line a second).
//
// The hold is certain by construction, not by the machine's speed: another
// client of the writer's time-slice thread blocks in its slice until the
// test lets it go, and the thread serves one client at a time, so the writer
// gets no slice meanwhile and its FIFO fills.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/drop_count_log.h"
#include "engine/runtime/record_writer.h"
#include "engine/runtime/time_slice_thread.h"
#include "fixtures/captured_stderr.h"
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

TEST(RecordDropLine, BuffersDroppedWhileTheWriterThreadIsHeldAreToldInALine) {
  constexpr int32_t kBuffer = 256;
  constexpr int32_t kRefused = 10;
  test::TempFolder folder("recdrops");
  HoldingSlice holding;
  TimeSliceThread io("Orvane-RecordIO");
  DropCountLog drops(kRecordDropText);
  std::atomic<int64_t> told{0};
  RecordWriter writer(folder.file("held.wav").c_str(), "wav", 16, 48000, 1, &io, 1024, [&](int64_t frames) {
    told += frames;
    drops.report(static_cast<uint64_t>(frames));
    drops.flush();
  });
  ASSERT_TRUE(writer.isOpen()) << writer.openError();
  io.addClient(&holding);
  test::captureStderr();
  ASSERT_EQ(io.start(), "");
  ASSERT_TRUE(holding.waitUntilHolding());

  // The writer gets no slice from here on: the FIFO fills, then every buffer
  // is refused whole.
  std::vector<float> samples(kBuffer, 0.25f);
  const float* outputs[1] = {samples.data()};
  int64_t refused = 0;
  std::thread audio([&] {
    for (int32_t pushed = 0; refused < kRefused && pushed < 10000; ++pushed)
      if (!writer.push(outputs, 1, kBuffer)) ++refused;
  });
  audio.join();
  ASSERT_EQ(refused, kRefused);
  EXPECT_EQ(writer.framesDropped(), int64_t{kRefused} * kBuffer);

  holding.release();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (told.load() < writer.framesDropped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(told.load(), int64_t{kRefused} * kBuffer) << "the writer's next slice told the count";
  writer.finish();
  EXPECT_EQ(test::capturedStderr(), "[orvane] recording fell behind the disk: 2560 frames dropped\n");
  EXPECT_EQ(told.load(), int64_t{kRefused} * kBuffer) << "the stop told nothing twice";
}

}  // namespace
}  // namespace orvane
